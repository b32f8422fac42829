/*
 * Builds the row of four cards once and then keeps pushing store and engine state into it. The
 * constructor creates the widgets and registers refresh() with the store signal; refresh() stores
 * live_ and discrete_, which the tap handler and the connectors read later, and hands texts,
 * levels and visibility to the children. Taps travel the other way: RailCard turns a press and
 * release into a callback, which flips the panel's flag and refreshes again. The lane bars and the
 * two counts are sampled against the clock, so their frame drivers run only while a value is still
 * moving.
 */
#include "ui/engineer/SignalPathRail.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/kit/KeyboardControls.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "uilogic/SignalPathRules.hpp"

namespace PathRules = SignalPathRules;

namespace {

constexpr double kConnectorWidth = 10;
constexpr double kLanePoints = 9.5;
constexpr double kExpandedCardWidth = 150;

// The lanes in order: voice, left, right.
constexpr std::array<const char*, 3> kLaneNames{"Voice", "Left", "Right"};
// Indexed like kLaneNames, so both arrays must keep the same lane order. Only the first lane gets
// the bright ink; the other two share one.
const std::array<const ColourToken*, 3> kLaneInks{&D::live, &D::ink3, &D::ink3};

QFont laneFont() { return kitFont(kLanePoints, FontWeight::regular, true); }

// One line of a card: shrinks to minScale of its size, then cut at the tail.
ElidedText* fitText(UiContext& context, QFont font, Shade colour, double minScale) {
  // Created without a parent: adding the line to a card's layout reparents it to the card, which
  // then owns it.
  auto* text = new ElidedText(context, std::move(font), colour);
  text->setMinimumScale(minScale);
  return text;
}

// A 10 × 1 line between two cards, in the colour its rail gives.
class RailConnector final : public QWidget {
 public:
  // The colour is a function, not a value, because it depends on the rail's live flag. It is asked
  // at each paint, so a change shows only after update() is called on the connector.
  RailConnector(std::function<QColor()> colour, QWidget* parent = nullptr) : QWidget(parent), colour_(std::move(colour)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(int(kConnectorWidth), 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRectF(rect()), colour_()); }

 private:
  std::function<QColor()> colour_;
};

}  // namespace

// ---- LaneBars ----

LaneBars::LaneBars(UiContext& context, QWidget* parent) : QWidget(parent), context_(context), frames_(this) {
  // Fills all three slots at zero without a glide, so that barWidths() can read indices 0 to 2
  // before the first show().
  shown_.set({0, 0, 0}, KitAnimation::now(), true);
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Sets new targets and lets the drawn values glide to them from where they stand. With reduced
// motion the glide is skipped.
void LaneBars::show(bool expanded, std::array<double, 3> levels) {
  const bool grew = expanded != expanded_;
  expanded_ = expanded;
  levels_ = levels;
  shown_.set({levels[0], levels[1], levels[2]}, KitAnimation::now(), context_.reduceMotion());
  // The size hint depends on the view and not on the levels, so a plain level tick causes no
  // relayout of the card.
  if (grew) updateGeometry();
  frames_.start([this] { return shown_.running(KitAnimation::now()); });
}

double LaneBars::rowHeight() const { return std::max(6.0, QFontMetricsF(laneFont()).height()); }

// Reserves the width of the widest percentage, so the track keeps its length while the digits
// change. At a width of 130 with "100%" taking 26, the track is 130 - 32 - 26 - 12 = 60. A widget
// too narrow for the name and percentage gets a track of 0 instead of a negative width.
double LaneBars::trackWidth() const {
  const double percent = QFontMetricsF(laneFont()).horizontalAdvance(QStringLiteral("100%"));
  return std::max(0.0, width() - kNameWidth - percent - 2 * kItemGap);
}

std::array<double, 3> LaneBars::barWidths() const {
  std::array<double, 3> widths{};
  // One time stamp for the three lanes, so they are sampled at the same moment of the glide.
  const double now = KitAnimation::now();
  for (std::size_t i = 0; i < 3; ++i) {
    const double level = shown_.value(i, now);
    widths[i] = expanded_ ? PathRules::expandedBarWidth(level, trackWidth()) : PathRules::collapsedBarWidth(level);
  }
  return widths;
}

std::array<QString, 3> LaneBars::percents() const {
  std::array<QString, 3> out;
  // Uses the target levels, not the gliding ones: the number jumps to the new value at once while
  // the bar is still on its way.
  for (std::size_t i = 0; i < 3; ++i) out[i] = q(PathRules::percentText(levels_[i]));
  return out;
}

QSize LaneBars::sizeHint() const {
  // The collapsed height is 3 + 4 = 7, which leaves 2 above and below the capsules. Expanded, rows
  // 12 high would give 3 * 12 + 2 * 4 = 44.
  if (!expanded_) return QSize(int(3 * PathRules::kCollapsedBarWidth + 2 * kCollapsedGap), int(kBarHeight) + 4);
  return QSize(120, int(std::ceil(3 * rowHeight() + 2 * kRowGap)));
}

QSize LaneBars::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void LaneBars::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto widths = barWidths();
  if (!expanded_) {
    double x = 0;
    const double y = (height() - kBarHeight) / 2;
    for (std::size_t i = 0; i < 3; ++i) {
      p.fillPath(capsule(QRectF(x, y, widths[i], kBarHeight)), context_.colour(*kLaneInks[i]));
      // Advances by the width just drawn, so the capsules stay 3 apart and a shorter one pulls its
      // neighbours to the left.
      x += widths[i] + kCollapsedGap;
    }
    return;
  }
  const double h = rowHeight();
  const double track = trackWidth();
  const QFont font = laneFont();
  p.setFont(font);
  const auto percents = this->percents();
  for (std::size_t i = 0; i < 3; ++i) {
    // With rows 12 high the tops are 0, 16 and 32, which matches the height sizeHint() asks for.
    const double top = i * (h + kRowGap);
    p.setPen(context_.colour(D::ink2));
    p.drawText(QRectF(0, top, kNameWidth, h), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine),
               QString::fromLatin1(kLaneNames[i]));
    const double x = kNameWidth + kItemGap;
    const double y = top + (h - kBarHeight) / 2;
    p.fillPath(capsule(QRectF(x, y, track, kBarHeight)), context_.colour(D::rail));
    p.fillPath(capsule(QRectF(x, y, widths[i], kBarHeight)), context_.colour(*kLaneInks[i]));
    p.setPen(context_.colour(D::ink2));
    p.drawText(QRectF(x + track + kItemGap, top, width() - x - track - kItemGap, h),
               int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), percents[i]);
  }
}

// ---- RailCard ----

RailCard::RailCard(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  // The Ignored width policy with an equal stretch makes the cards divide the rail without regard
  // to how long their texts are. Only a minimum width set from outside can shift that balance.
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHorizontalStretch(1);
  setSizePolicy(policy);
  setMinimumHeight(56);
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(10, 8, 10, 8);
  content_->setSpacing(3);
}

void RailCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(context_.colour(D::raised));
  p.drawRoundedRect(QRectF(rect()), 12, 12);
}

void RailCard::mousePressEvent(QMouseEvent* event) { pressed_ = event->button() == Qt::LeftButton; }

void RailCard::mouseReleaseEvent(QMouseEvent* event) {
  // A tap needs a left press on this card and a release inside it; dragging out before releasing
  // cancels it.
  const bool click = pressed_ && rect().contains(event->position().toPoint());
  // Cleared before the callback runs, so the callback finds the card already back at rest.
  pressed_ = false;
  if (click && onTap_) onTap_();
}

// ---- SignalPathRail ----

SignalPathRail::SignalPathRail(UiContext& context, Binding<bool> extractOpen, QWidget* parent)
    : QWidget(parent), context_(context), extractOpen_(std::move(extractOpen)) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  const QFont big = kitFont(20, FontWeight::semibold, true);
  const QFont head = kitFont(12.5, FontWeight::semibold);
  const QFont line = kitFont(10.5);
  const QFont mono = kitFont(10.5, FontWeight::regular, true);
  // Connectors have stretch 0 and a fixed width, so the space left over goes to the cards. Each is
  // also kept in connectors_ because refresh() has to repaint them by hand.
  const auto connector = [&](std::size_t i) {
    auto* c = new RailConnector([this] { return connectorColour(); });
    connectors_[i] = c;
    h->addWidget(c, 0, Qt::AlignVCenter);
  };

  auto* source = new RailCard(context_);
  auto* title = new QHBoxLayout;
  title->setSpacing(6);
  sourceTitle_ = fitText(context_, big, Shade{&D::ink}, 0.55);
  dot_ = new StateDot(context_, Shade{&D::live}, 5);
  // Pinned to its own size so that the title beside it takes the rest of the row.
  dot_->setFixedSize(dot_->sizeHint());
  title->addWidget(sourceTitle_, 1);
  title->addWidget(dot_, 0, Qt::AlignVCenter);
  source->content()->addLayout(title);
  format_ = fitText(context_, line, Shade{&D::ink2}, 0.7);
  source->content()->addWidget(format_);
  source->content()->addStretch(1);
  h->addWidget(source, 1);
  connector(0);

  extract_ = new RailCard(context_);
  action_ = fitText(context_, head, Shade{&D::ink}, 0.6);
  detail_ = fitText(context_, mono, Shade{&D::ink2}, 1.0);
  bars_ = new LaneBars(context_);
  extract_->content()->addWidget(action_);
  extract_->content()->addWidget(detail_);
  extract_->content()->addWidget(bars_);
  extract_->setOnTap([this] {
    // Only while live with a stereo source; the flag keeps its value otherwise.
    if (!PathRules::extractTappable(live_, discrete_)) return;
    // The flag belongs to the panel and the rail reads it only in refresh(), so the refresh must
    // follow the write for the card to change at once.
    extractOpen_.set(!extractOpen_.get());
    refresh();
  });
  extract_->content()->addStretch(1);
  h->addWidget(extract_, 1);
  connector(1);

  auto* lanes = new RailCard(context_);
  laneCount_ = fitText(context_, big, Shade{&D::ink}, 1.0);
  letters_ = fitText(context_, mono, Shade{&D::ink}, 0.6);
  lanes->content()->addWidget(laneCount_);
  lanes->content()->addWidget(letters_);
  lanes->content()->addStretch(1);
  h->addWidget(lanes, 1);
  connector(2);

  auto* room = new RailCard(context_);
  room_ = fitText(context_, head, Shade{&D::ink}, 0.6);
  rate_ = fitText(context_, mono, Shade{&D::ink2}, 0.5);
  countFrames_ = new TransitionFrames(this);
  room->content()->addWidget(room_);
  room->content()->addWidget(rate_);
  room->content()->addStretch(1);
  h->addWidget(room, 1);

  if (context_.storeSignal) context_.storeSignal->watch(this, StoreChanges().set(), [this] { refresh(); });
  // Fills the cards now; otherwise they would stay blank until the first delivery.
  refresh();
}

QColor SignalPathRail::connectorColour() const { return live_ ? context_.colour(D::live, 0.25) : context_.colour(D::hair); }

void SignalPathRail::refresh() {
  // Without a store the cards keep what they last showed.
  if (!context_.store) return;
  AppStore& store = *context_.store;
  AudioEngine& engine = *store.engine;
  // Set before anything below is derived from them. They also outlive this call, since the tap
  // handler and connectorColour() use them between refreshes.
  live_ = store.live.get();
  const std::string sourceMode = engine.sourceMode();
  discrete_ = PathRules::isDiscrete(sourceMode);

  titleCount_.set(context_, q(PathRules::sourceTitle(sourceMode)));
  dot_->setVisible(live_ && store.discovery->tapPresent());
  format_->setText(q(store.formatDetail()));

  action_->setText(q(store.engineAction()));
  const bool expanded = PathRules::extractExpanded(extractOpen_.get(), live_, discrete_);
  // Stays at zero when not live, so stopping sends the bars gliding down to empty.
  std::array<double, 3> levels{};
  if (live_) {
    const BusLevels bus = engine.busLevels();
    levels = {bus.voice, bus.left, bus.right};
  }
  // With the flag closed, a live source that is not discrete shows the collapsed bars, while an
  // idle or discrete one shows the detail line. Bars and detail are never visible together.
  const bool bars = expanded || (live_ && !discrete_);
  bars_->setVisible(bars);
  bars_->show(expanded, levels);
  detail_->setVisible(!bars);
  if (discrete_) {
    detail_->setText(q(PathRules::kDirect));
    detail_->setColour(Shade{&D::ink3});
  } else {
    detail_->setText(q(store.engineDetail()));
    detail_->setColour(Shade{&D::ink2});
  }
  // The expanded rows take the place of the action line as well.
  action_->setVisible(!expanded);
  // The lanes need room for their names, bars and percentages; the other cards give it.
  extract_->setMinimumWidth(expanded ? int(kExpandedCardWidth) : 0);

  laneCountUp_.set(context_, QString::number(store.routedCount()));
  const auto showCounts = [this] {
    sourceTitle_->setText(titleCount_.text());
    laneCount_->setText(laneCountUp_.text());
  };
  // One driver serves both counts and runs until neither is moving, handing the current texts to
  // the labels on the way.
  countFrames_->start([this] { return titleCount_.running() || laneCountUp_.running(); }, showCounts);
  letters_->setText(q(PathRules::laneLetters(store.roleCoverage())));
  room_->setText(q(store.roomSummary()));
  rate_->setText(q(PathRules::rateLine(engine.sampleRateKHz(), engine.engineLatency())));
  for (QWidget* c : connectors_) c->update();
  // The cards share the rail evenly, but none is narrower than its shrinking lines at their
  // smallest size: those lines shrink rather than being cut.
  for (QObject* child : children()) {
    // The children also include the layout, the connectors and the frame driver, so the cards are
    // filtered out by type. RailCard declares no Q_OBJECT, which rules out qobject_cast here.
    auto* card = dynamic_cast<RailCard*>(child);
    if (!card) continue;
    int widest = 0;
    for (QWidget* w : card->findChildren<QWidget*>()) {
      if (auto* text = dynamic_cast<ElidedText*>(w)) widest = std::max(widest, text->shrunkWidth());
    }
    // The content margins lie inside the card and must be added: a widest line of 60 gives 60 + 10
    // + 10 = 80.
    const QMargins m = card->content()->contentsMargins();
    card->setMinimumWidth(widest > 0 ? widest + m.left() + m.right() : 0);
  }
}
