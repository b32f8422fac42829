/*
 * Shows a foldable group of cards, each drawing one DSP value as a fill across its width and
 * setting it by click, drag or double click. A card keeps no copy of the value: painting, text and
 * accessibility read it from the store, and gestures write it back there, so the store stays the
 * one source. The section remembers in the settings whether it is open. A click on its header
 * flips that flag, and the chevron's angle, the cards' fade and the footnote follow from it.
 */
#include "ui/tune/AdjustSection.hpp"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <string>

#include "ui/kit/KeyboardControls.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/TuneInspectorRules.hpp"

namespace TuneRules = TuneInspectorRules;

namespace {

constexpr double kCardCorner = 12;
constexpr double kAdjustInset = 12;
// Shared by the chevron's turn and, through settleTime(), the cards' fade, so changing it alters
// both.
const Spring kFoldSpring{0.32, 0.75};

QFont titleFont() { return kitFont(11); }
QFont adjustValueFont() { return kitFont(13, FontWeight::semibold, true); }

// The header's chevron, drawn at the section's angle.
class Chevron final : public QWidget {
 public:
  Chevron(UiContext& context, const AdjustSection& section) : context_(context), section_(section) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(10, 10);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The origin moves to the centre before the rotation, so the symbol turns in place; rotating
    // first would swing it around the widget's corner. QRectF gives (5, 5) for the 10 × 10 widget,
    // where QRect's integer centre would be (4, 4).
    p.translate(QRectF(rect()).center());
    p.rotate(section_.chevronAngle());
    Symbols::draw(p, "chevron.down", QPointF(0, 0), 8, FontWeight::semibold, context_.colour(D::ink3));
  }

 private:
  UiContext& context_;
  const AdjustSection& section_;
};

}  // namespace

// ---- FillCard ----

FillCard::FillCard(UiContext& context, DSPKey key, QWidget* parent) : QWidget(parent), context_(context), key_(key) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setToolTip(q(TuneRules::cardHelp(key_)));
  affordance_ = new ScrubAffordance(this, true, Shade{&D::rail});
  installPaintedAccessibility();
  if (context_.storeSignal) {
    context_.storeSignal->watch(this, storeChanges({StoreProp::speakers, StoreProp::selected}));
  }
}

// Empty means there is no single value to show: the card then prints kMixed in the paler ink and
// draws no fill.
std::optional<double> FillCard::value() const { return context_.store->linkedValue(key_); }

QString FillCard::valueText() const {
  const auto v = value();
  return v ? q(format(key_, *v)) : q(TuneRules::kMixed);
}

QColor FillCard::valueColour() const { return context_.colour(value() ? D::ink : D::ink3); }

std::optional<double> FillCard::fillWidth() const {
  const auto v = value();
  if (!v) return std::nullopt;
  return TuneRules::fillWidth(width(), TuneRules::fillFraction(key_, *v));
}

QColor FillCard::fillColour() const { return context_.colour(D::ink, dragging_ ? 0.12 : 0.08); }

std::vector<PaintedElement> FillCard::accessibleElements() const {
  const auto step = TuneRules::accessibleStep(key_, value());
  PaintedElement e;
  e.rect = QRectF(rect());
  e.name = q(TuneRules::cardFacts(key_).title);
  e.value = valueText();
  e.range = PaintedElement::Range{step.base, step.lo, step.hi, step.step};
  // The setter captures the card itself, so the element must not be used after the card is gone.
  e.setValue = [this](double v) { context_.store->setDSP(key_, v); };
  return {e};
}

void FillCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF card(rect());
  p.fillPath(roundedRect(card, kCardCorner), context_.colour(D::raised));
  const auto v = value();
  // Cleared first, so that a card painted without a value leaves no fraction from an earlier paint
  // for change() to pick up.
  drawnFraction_.reset();
  if (v) {
    drawnFraction_ = TuneRules::fillFraction(key_, *v);
    p.fillPath(roundedRect(QRectF(0, 0, TuneRules::fillWidth(card.width(), *drawnFraction_), card.height()), kCardCorner),
               fillColour());
  }
  const QFontMetricsF titleMetrics(titleFont());
  const QFontMetricsF valueMetrics(adjustValueFont());
  // Title, a gap of 2 and value are centred as one block: heights of 14 and 17 in a card 56 high
  // make 33, so the title starts at 11.5 and the value at 27.5.
  const double textHeight = titleMetrics.height() + 2 + valueMetrics.height();
  const double top = (card.height() - textHeight) / 2;
  // A card narrower than both insets (24) would give a negative width; it becomes 0.
  const double textWidth = std::max(0.0, card.width() - 2 * kAdjustInset);
  p.setFont(titleFont());
  p.setPen(context_.colour(D::ink2));
  p.drawText(QRectF(kAdjustInset, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
             q(TuneRules::cardFacts(key_).title));
  const QString text = valueText();
  const QRectF valueRect(kAdjustInset, top + titleMetrics.height() + 2, textWidth, valueMetrics.height());
  p.setFont(adjustValueFont());
  p.setPen(valueColour());
  p.drawText(valueRect, Qt::AlignLeft | Qt::AlignVCenter, text);
  affordance_->paint(p, QRectF(kAdjustInset, valueRect.top(), valueMetrics.horizontalAdvance(text), valueRect.height()),
                     context_);
}

// Sets the value from the pointer's position in the card, not from the distance moved, so a press
// alone already changes it.
void FillCard::change(QMouseEvent* event) {
  dragging_ = true;
  const auto v = value();
  // The fine law needs the fill as drawn; before the first paint that is the value's own.
  std::optional<double> drawn;
  // drawnFraction_ changes only in paintEvent, so moves that arrive between two paints are given
  // the same fraction. Without a value, drawn stays empty.
  if (v) drawn = drawnFraction_ ? *drawnFraction_ : TuneRules::fillFraction(key_, *v);
  context_.store->setDSP(key_, TuneRules::dragValue(key_, event->position().x(), width(), drawn,
                                            isOptionHeld(event->modifiers())));
  update();
}

void FillCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Presses in the cut-off corners are ignored: (1, 1) lies about 15.6 from the corner's centre at
  // (12, 12), beyond the radius of 12.
  if (!roundedRect(QRectF(rect()), kCardCorner).contains(event->position())) return;
  pressed_ = true;
  change(event);
}

void FillCard::mouseMoveEvent(QMouseEvent* event) {
  // Qt keeps sending moves to the pressed widget when the pointer leaves it, so x may be below 0
  // or above the width; it goes to dragValue as it is.
  if (pressed_) change(event);
}

void FillCard::mouseReleaseEvent(QMouseEvent*) {
  pressed_ = false;
  dragging_ = false;
  // Repaints because fillColour() falls back from 0.12 to 0.08 once the drag ends.
  update();
}

// The first click of the pair has already set the value under the pointer; this replaces it with
// the default. QWidget's own handler would call mousePressEvent and start a drag, so it is not
// called.
void FillCard::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) context_.store->setDSP(key_, TuneRules::cardFacts(key_).defaultValue);
}

// ---- AdjustSection ----

AdjustSection::AdjustSection(UiContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      open_(TuneRules::adjustStartsOpen(Settings::standard().boolValue(std::string(TuneRules::kAdjustOpenKey)))),
      angle_(kFoldSpring, open_ ? 180 : 0) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* header = new ClickArea([this] { toggle(); });
  header->setAccessibleName(QStringLiteral("Adjust"));
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(6);
  headerRow->addWidget(new SectionLabel(context_, QStringLiteral("Adjust"), Shade{&D::ink2}));
  chevron_ = new Chevron(context_, *this);
  headerRow->addWidget(chevron_);
  headerRow->addStretch(1);
  header_ = header;
  chevronFrames_ = new TransitionFrames(chevron_);
  column->addWidget(header_);

  grid_ = new QWidget;
  grid_->setAttribute(Qt::WA_TranslucentBackground);
  auto* grid = new QGridLayout(grid_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  int index = 0;
  for (DSPKey key : TuneRules::kVoicingKeys) {
    auto* card = new FillCard(context_, key);
    cards_.push_back(card);
    // Fills two columns row by row: index 2 goes to row 1, column 0, and index 3 to row 1, column
    // 1.
    grid->addWidget(card, index / 2, index % 2);
    ++index;
  }
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  column->addWidget(grid_);
  fade_ = new OpacityFade(grid_, kFoldSpring.settleTime(), open_);

  footnote_ = new WrappingText(context_, kitFont(9.5, FontWeight::regular, true), Shade{&D::ink3});
  footnote_->setText(q(TuneRules::kAdjustFootnote));
  // The footnote appears and disappears at once; only the grid fades.
  footnote_->setVisible(open_);
  column->addWidget(footnote_);
}

void AdjustSection::toggle() {
  // Flipped before anything else, since each later step reads the new state.
  open_ = !open_;
  Settings::standard().setBool(std::string(TuneRules::kAdjustOpenKey), open_);
  // The target is set before the frames start, because their condition asks whether the angle is
  // still running.
  angle_.setTarget(open_ ? 180 : 0, KitAnimation::now());
  chevronFrames_->start([this] { return angle_.running(KitAnimation::now()); });
  fade_->setShown(open_);
  footnote_->setVisible(open_);
}

// Worked out for the moment of the call, so the chevron shows a new angle only when it is painted
// again.
double AdjustSection::chevronAngle() const { return angle_.value(KitAnimation::now()); }

FillCard* AdjustSection::card(DSPKey key) const {
  for (FillCard* c : cards_) {
    if (c->key() == key) return c;
  }
  // Keys outside kVoicingKeys have no card, so callers must expect null.
  return nullptr;
}
