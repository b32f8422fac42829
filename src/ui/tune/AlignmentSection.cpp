/*
 * Builds and refreshes the list of speakers with a suggested delay beside the delay in force. A
 * watched store change runs AlignmentSection::refresh(), which asks the store for its placement
 * suggestions, matches each to a row by uid and passes it down through AlignRow::setSuggestion().
 * Edits take the opposite path: the scrubber and the button write only to the store, and the
 * widgets hold no delay of their own except the mini bar's last drawn pair. The scrubber reads its
 * value from the store through closures, so a row has only to ask it to repaint.
 */
#include "ui/tune/AlignmentSection.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/KeyedRows.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/TuneInspectorRules.hpp"

namespace TuneRules = TuneInspectorRules;

namespace {

QFont buttonFont() { return kitFont(11, FontWeight::semibold); }
QFont tagFont() { return kitFont(8, FontWeight::bold, false, 0.8); }

// Searches the speakers in order for the id. An id that is no longer in the store reads as 0 ms,
// so a scrubber can outlive its speaker without failing.
double delayOf(const AppStore& store, const std::string& id) {
  for (const auto& d : store.speakers.get()) {
    if (d.id == id) return d.dsp.delay;
  }
  return 0;
}

// The closures hold their own copies of the store pointer and the device id, so they depend
// neither on the context nor on the caller's string once this returns. They look the speaker up
// again at every call and keep no reference into the speaker list.
ReadoutScrubberSetup delaySetup(UiContext& context, const std::string& device) {
  ReadoutScrubberSetup setup;
  setup.fontPoints = 10.5;
  setup.rate = TuneRules::kDelayStepMs;
  setup.fineRate = TuneRules::kDelayFineStepMs;
  setup.resetValue = 0;
  setup.accessibleStep = TuneRules::kDelayAccessibleStep;
  setup.help = q(TuneRules::kDelayHelp);
  auto store = context.store;
  setup.value = [store, device] { return delayOf(*store, device); };
  setup.set = [store, device](double ms) { store->setDelay(device, ms); };
  setup.display = [](double ms) { return q(TuneRules::delayDisplay(ms)); };
  setup.accessibleName = [] { return q(TuneRules::kDelayAccessibleLabel); };
  setup.accessibleValue = [](double ms) { return q(TuneRules::delayAccessibleValue(ms)); };
  return setup;
}

}  // namespace

// ---- CapsuleTextButton ----

CapsuleTextButton::CapsuleTextButton(UiContext& context, QString label, QString help, std::function<void()> action,
                                     QWidget* parent)
    : ClickArea(std::move(action), parent), context_(context), label_(std::move(label)) {
  setToolTip(help);
  setAccessibleName(label_);
  // sizeHint() measures label_, which the initialiser list has already set. The label has no
  // setter, so the size fixed here stays right.
  setFixedSize(sizeHint());
  installPaintedAccessibility();
}

QSize CapsuleTextButton::sizeHint() const {
  // Leaves 10 at each side of the centred label and rounds up so that the text is not cut: an
  // advance of 83.4 gives 103.4, hence 104 wide.
  return QSize(int(std::ceil(QFontMetricsF(buttonFont()).horizontalAdvance(label_) + 20)), 24);
}

std::vector<PaintedElement> CapsuleTextButton::accessibleElements() const {
  PaintedElement e;
  e.rect = QRectF(rect());
  e.name = label_;
  e.role = PaintedElement::Role::button;
  e.press = [this] { click(); };
  return {e};
}

void CapsuleTextButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(QRectF(rect())), context_.colour(D::ink));
  p.setFont(buttonFont());
  p.setPen(context_.colour(D::ground));
  p.drawText(QRectF(rect()), Qt::AlignCenter, label_);
}

// Tests the same path that paintEvent() fills, so the corners of the rectangle outside the rounded
// ends do not count as the button.
bool CapsuleTextButton::hits(QPointF point) const { return capsule(QRectF(rect())).contains(point); }

// ---- DelayScrubber ----

DelayScrubber::DelayScrubber(UiContext& context, std::string device, QWidget* parent)
    : ReadoutScrubber(context, delaySetup(context, device), parent) {}

// ---- ProvenanceTag ----

ProvenanceTag::ProvenanceTag(UiContext& context, std::string uid, QWidget* parent)
    : QWidget(parent), context_(context), uid_(std::move(uid)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  refresh();
}

void ProvenanceTag::refresh() {
  AppStore& store = *context_.store;
  const std::string word = store.engine->latencyProvenance(uid_);
  // The tooltip is set before the early return because it also depends on the calibration source
  // in the settings, which can change while the word stays the same.
  setToolTip(q(TuneRules::provenanceHelp(word, AppStore::calSource(Settings::standard()))));
  if (q(word) == word_) return;
  word_ = q(word);
  // The size hint follows the word and the size policy is fixed, so the layout must be told before
  // the new word can get its width.
  updateGeometry();
  update();
}

QColor ProvenanceTag::textColour() const {
  return context_.colour(TuneRules::provenanceIsMic(word_.toStdString()) ? D::ink2 : D::position);
}

QSize ProvenanceTag::sizeHint() const {
  QFontMetricsF m(tagFont());
  return QSize(int(std::ceil(m.horizontalAdvance(word_) + 10)), int(std::ceil(m.height() + 4)));
}

void ProvenanceTag::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(roundedRect(QRectF(rect()), 4), context_.colour(D::ink, 0.06));
  p.setFont(tagFont());
  p.setPen(textColour());
  p.drawText(QRectF(rect()), Qt::AlignCenter, word_);
}

// ---- AlignMiniBar ----

AlignMiniBar::AlignMiniBar(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedHeight(10);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AlignMiniBar::setValues(double suggestedMs, double appliedMs) {
  // A refresh passes values to every row, changed or not; the exact comparison spares the repaint
  // when both are as before.
  if (suggestedMs == suggested_ && appliedMs == applied_) return;
  suggested_ = suggestedMs;
  applied_ = appliedMs;
  update();
}

void AlignMiniBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The geometry is worked out from the current width at each paint, so a resize needs no extra
  // step. The order of drawing matters: track, then delay, then the tick on top. At the fixed
  // height of 10, mid is 5, the bars run from 3 to 7 and the tick from 0.5 to 9.5.
  const double w = width();
  const double mid = height() / 2.0;
  const auto bar = TuneRules::miniBar(w, suggested_, applied_);
  p.fillPath(capsule(QRectF(0, mid - 2, w, 4)), context_.colour(D::rail, 0.5));
  p.fillPath(capsule(QRectF(0, mid - 2, bar.delayWidth, 4)), context_.colour(D::ink, 0.55));
  p.fillRect(QRectF(bar.tickX, mid - 4.5, 1.5, 9), context_.colour(D::ink));
}

// ---- AlignRow ----

AlignRow::AlignRow(UiContext& context, const std::string& uid, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(3);
  auto* line = new QHBoxLayout;
  line->setSpacing(6);
  name_ = new ElidedText(context, kitFont(11.5), Shade{&D::ink2});
  line->addWidget(name_, 1);
  line->addSpacing(6);
  tag_ = new ProvenanceTag(context, uid);
  line->addWidget(tag_);
  distance_ = new KitText(context, QString(), kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2});
  line->addWidget(distance_);
  scrubber_ = new DelayScrubber(context, uid);
  line->addWidget(scrubber_);
  column->addLayout(line);
  bar_ = new AlignMiniBar(context);
  column->addWidget(bar_);
}

void AlignRow::setSuggestion(const AppStoreRules::PlacementSuggestion& row, bool selected) {
  name_->setText(q(row.name));
  name_->setColour(selected ? Shade{&D::ink} : Shade{&D::ink2});
  // The suggestion carries neither the provenance word nor the scrubber's value: the tag asks the
  // engine again, and the scrubber rereads the store when it repaints.
  tag_->refresh();
  distance_->setText(q(TuneRules::distanceText(row.distanceM)));
  scrubber_->update();
  bar_->setValues(row.suggestedDelayMs, row.appliedMs);
}

// ---- AlignmentSection ----

AlignmentSection::AlignmentSection(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* heading = new QHBoxLayout;
  heading->addWidget(new SectionLabel(context_, QStringLiteral("Alignment"), Shade{&D::ink2}));
  heading->addSpacing(8);
  heading->addStretch(1);
  button_ = new CapsuleTextButton(context_, q(TuneRules::kAlignButton), q(TuneRules::kAlignHelp),
                                  [this] { context_.store->applyPlacementAlignment(); });
  heading->addWidget(button_);
  column->addLayout(heading);

  empty_ = new WrappingText(context_, kitFont(11.5), Shade{&D::ink3});
  empty_->setText(q(TuneRules::kAlignEmpty));
  column->addWidget(empty_);

  rowsBox_ = new QWidget;
  rowsBox_->setAttribute(Qt::WA_TranslucentBackground);
  auto* rowsLayout = new QVBoxLayout(rowsBox_);
  rowsLayout->setContentsMargins(0, 0, 0, 0);
  rowsLayout->setSpacing(8);
  rows_ = std::make_unique<KeyedRows<AlignRow>>(rowsLayout);
  column->addWidget(rowsBox_);

  footnote_ = new WrappingText(context_, kitFont(9.5, FontWeight::regular, true), Shade{&D::ink3});
  column->addWidget(footnote_);

  // Without a store signal the section shows what the refresh() below has read until someone calls
  // refresh() again.
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(
        this, storeChanges({P::speakers, P::selected, P::roomWidthM, P::listenerX, P::listenerY, P::task}),
        [this] { refresh(); });
  }
  // Must come last, since refresh() uses the button, both texts, the rows' box and the keyed rows.
  refresh();
}

void AlignmentSection::refresh() {
  AppStore& store = *context_.store;
  const auto suggestions = store.placementSuggestions();
  const bool mic = store.micAlignmentActive();
  const auto& selected = store.selected.get();

  // The button has its own rule, while the empty text and the rows with their footnote exclude
  // each other: exactly one of the two sides is shown.
  button_->setVisible(TuneRules::showAlignButton(suggestions, mic));
  empty_->setVisible(suggestions.empty());
  rowsBox_->setVisible(!suggestions.empty());
  footnote_->setVisible(!suggestions.empty());
  if (!suggestions.empty()) footnote_->setText(q(TuneRules::alignFootnote(mic, store.roomWidthM)));

  rows_->begin();
  for (const auto& s : suggestions) {
    // A new row is made only for a uid that has none yet. The lambda captures the loop's
    // suggestion by reference, so it is good only for the duration of this call.
    AlignRow* row = rows_->take(s.uid, [&] { return new AlignRow(context_, s.uid); });
    row->setSuggestion(s, selected.count(s.uid) > 0);
  }
  rows_->end();  // drops the rows of speakers no longer routed
}
