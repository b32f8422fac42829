/*
 * Draws three read-only sections of the Engineer column: active folds, leveler and limiter
 * activity, and the latency of each routed speaker. Each constructor subscribes its refresh to
 * every store change and calls it once; refresh copies what it needs from the store and engine
 * into members, and painting works from those copies. A null store leaves the rows empty. The
 * heights come from sizeHint, so refresh calls updateGeometry whenever rows may have come or gone.
 * Row positions are computed separately for sizing, painting and hit testing, and those sums have
 * to change together.
 */
#include "ui/engineer/EngineerSections.hpp"
#include "ui/bridge/QtString.hpp"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/Sparkline.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "uilogic/DynamicsFoldsRules.hpp"

namespace {

// Every store change may move what these sections show (speakers, live, tick, histories).
StoreChanges anyChange() { return StoreChanges().set(); }

// Keeps the store's order, so the dynamics and latency sections list the speakers alike.
std::vector<SpeakerDevice> routedSpeakers(const AppStore& store) {
  std::vector<SpeakerDevice> out;
  for (const auto& speaker : store.speakers.get()) {
    if (speaker.isRouted()) out.push_back(speaker);
  }
  return out;
}

// Left is only the default; the number columns pass a right alignment. TextSingleLine turns line
// feeds in a name into spaces, so the text cannot spill into the next row.
void drawLeft(QPainter& p, const QRectF& rect, const QString& text, const QFont& font, const QColor& colour,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  p.setFont(font);
  p.setPen(colour);
  p.drawText(rect, int(align | Qt::TextSingleLine), text);
}

}  // namespace

// ---- Folds ----

EngineerFolds::EngineerFolds(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  // The fixed vertical policy makes the layout take the height from sizeHint exactly, which is why
  // a changed line count must be announced with updateGeometry.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (context_.storeSignal) context_.storeSignal->watch(this, anyChange(), [this] { refresh(); });
  refresh();
}

void EngineerFolds::refresh() {
  lines_.clear();
  if (context_.store) {
    live_ = context_.store->live.get();
    // No plan runs while the array is stopped; the engine may still hold the last one's folds.
    if (live_) lines_ = context_.store->engine->activeFolds();
  }
  updateGeometry();
  update();
}

double EngineerFolds::rowHeight() const { return kitTextHeight(kLinePoints) + 2 * kLinePadding; }

QSize EngineerFolds::sizeHint() const {
  // With no folds the height is that of the placeholder line, so the section never collapses to
  // nothing.
  const double h = lines_.empty() ? kitTextHeight(kPlaceholderPoints) : rowHeight() * double(lines_.size());
  return QSize(240, int(std::ceil(h)));
}

void EngineerFolds::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (lines_.empty()) {
    drawLeft(p, QRectF(0, 0, width(), kitTextHeight(kPlaceholderPoints)), q(DynamicsFoldsRules::foldsPlaceholder(live_)),
             kitFont(kPlaceholderPoints), context_.colour(D::ink3));
    return;
  }
  const double h = rowHeight();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const double top = h * double(i);
    // Each row draws the hairline at its own top edge, so the first line has one above it and the
    // last has none below.
    p.fillRect(QRectF(0, top, width(), 1), context_.colour(D::hair));
    drawLeft(p, QRectF(0, top + kLinePadding, width(), h - 2 * kLinePadding), q(lines_[i]), kitFont(kLinePoints),
             context_.colour(D::ink));
  }
}

// ---- Dynamics ----

EngineerDynamics::EngineerDynamics(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), plot_(new Sparkline(context, this)), frames_(new TransitionFrames(this)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  plot_->setToolTip(plainToolTip(q(DynamicsFoldsRules::kRideTooltip)));
  if (context_.storeSignal) context_.storeSignal->watch(this, anyChange(), [this] { refresh(); });
  refresh();
}

// While the array is stopped, the ride and all reductions read 0 instead of asking the engine. The
// rows and the history plot stay, so the section keeps its height when playback stops.
void EngineerDynamics::refresh() {
  rows_.clear();
  ride_ = 0;
  std::vector<double> history;
  if (context_.store) {
    AppStore& store = *context_.store;
    const bool live = store.live.get();
    if (live) ride_ = store.engine->levelerRideDB();
    history = store.levelerHistory.get();
    for (const auto& speaker : routedSpeakers(store)) {
      rows_.push_back({speaker.id, speaker.name, live ? store.engine->limiterReductionDB(speaker.id) : 0.0});
    }
  }
  plot_->setValues(std::move(history), DynamicsFoldsRules::kRideLower, DynamicsFoldsRules::kRideUpper);
  // Each row's bar glides from where it stood; a new row starts at its value.
  std::map<std::string, AnimatedValue> shown;
  for (const LimiterRow& row : rows_) {
    auto it = shown_.find(row.id);
    // Copying the existing value carries over a glide in progress, so a new reading bends the
    // bar's course instead of restarting it. A speaker seen for the first time starts at its
    // reading and has nothing to glide from.
    AnimatedValue v = it != shown_.end() ? it->second : AnimatedValue(Curve{Curve::Easing::linear, kGlide}, row.reductionDB);
    context_.animate(v, row.reductionDB);
    shown.emplace(row.id, v);
  }
  // The rebuilt map holds current rows only. A speaker that leaves and returns therefore counts as
  // new and does not glide from its old reading.
  shown_ = std::move(shown);
  updateGeometry();
  // Asks for frames as long as at least one bar is still moving. The test reads shown_ through
  // this, so it follows the values of later refreshes as well.
  frames_->start([this] {
    const double now = KitAnimation::now();
    for (const auto& [id, v] : shown_) {
      if (v.running(now)) return true;
    }
    return false;
  });
}

// Gives the value the bar shows at this moment, which during a glide differs from the row's own
// reductionDB. A row index past the end gives 0.
double EngineerDynamics::shownReductionDB(std::size_t row) const {
  if (row >= rows_.size()) return 0;
  auto it = shown_.find(rows_[row].id);
  return it == shown_.end() ? rows_[row].reductionDB : it->second.value(KitAnimation::now());
}

double EngineerDynamics::rowHeight() const { return std::max(kitTextHeight(kTextPoints), kPlotHeight); }

QRectF EngineerDynamics::barTrack(std::size_t row) const {
  const double h = rowHeight();
  // The leveler's line takes the first slot, so limiter row n sits in slot n + 1. With a row
  // height of 20 and a spacing of 6, limiter row 0 starts at 26 and row 1 at 52.
  const double top = (h + kSpacing) * double(row + 1);
  const double x = width() - kNumberWidth - kItemGap - kPlotWidth;
  return QRectF(x, top + (h - kCapsuleHeight) / 2, kPlotWidth, kCapsuleHeight);
}

QSize EngineerDynamics::sizeHint() const {
  // One slot for the leveler plus one per speaker, then the footer: two speakers make three slots.
  // paintEvent places the footer with the same product.
  const double h = (rowHeight() + kSpacing) * double(rows_.size() + 1) + kitTextHeight(kFooterPoints, true);
  return QSize(320, int(std::ceil(h)));
}

void EngineerDynamics::resizeEvent(QResizeEvent*) {
  const double h = rowHeight();
  // The plot has the same left edge and width as barTrack, so the limiter bars line up beneath it.
  // Only the width moves it, hence its place in resizeEvent.
  plot_->setGeometry(QRectF(width() - kNumberWidth - kItemGap - kPlotWidth, (h - kPlotHeight) / 2, kPlotWidth,
                            kPlotHeight)
                         .toRect());
}

void EngineerDynamics::paintEvent(QPaintEvent*) {
  using namespace DynamicsFoldsRules;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double h = rowHeight();
  const double numberX = width() - kNumberWidth;
  const QFont sans = kitFont(kTextPoints);
  const QFont mono = kitFont(kTextPoints, FontWeight::regular, true);

  // The label's width ends one kItemGap before the plot, which is a child widget and would cover
  // anything drawn under it.
  drawLeft(p, QRectF(0, 0, numberX - 2 * kItemGap - kPlotWidth, h), q(kRideLabel), sans, context_.colour(D::ink2));
  drawLeft(p, QRectF(numberX, 0, kNumberWidth, h), q(rideText(ride_)), mono, context_.colour(rideInk(ride_)),
           Qt::AlignRight | Qt::AlignVCenter);

  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const LimiterRow& row = rows_[i];
    const double top = (h + kSpacing) * double(i + 1);
    const QRectF track = barTrack(i);
    // The name gets what is left of the bar less the gap; the floor at 0 covers a section too
    // narrow to leave any room.
    const QString name = QFontMetricsF(sans).elidedText(q(row.name), Qt::ElideRight, std::max(0.0, track.left() - kItemGap));
    drawLeft(p, QRectF(0, top, track.left() - kItemGap, h), name, sans, context_.colour(D::ink2));
    p.fillPath(capsule(track), context_.colour(D::rail, 0.5));
    // The bar and its colour follow the gliding value, while the number beside it shows the latest
    // reading at once. The two may differ briefly after a change.
    const double shown = shownReductionDB(i);
    const double w = limiterBarWidth(shown, track.width());
    if (w > 0) p.fillPath(capsule(QRectF(track.left(), track.top(), w, track.height())), context_.colour(limiterBarInk(shown)));
    drawLeft(p, QRectF(numberX, top, kNumberWidth, h), q(limiterText(row.reductionDB)), mono,
             context_.colour(limiterTextInk(row.reductionDB)), Qt::AlignRight | Qt::AlignVCenter);
  }
  const double footerTop = (h + kSpacing) * double(rows_.size() + 1);
  drawLeft(p, QRectF(0, footerTop, width(), kitTextHeight(kFooterPoints, true)), q(kFooter),
           kitFont(kFooterPoints, FontWeight::regular, true), context_.colour(D::ink3));
}

// ---- Latency budget ----

LatencyBudget::LatencyBudget(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMouseTracking(true);
  if (context_.storeSignal) context_.storeSignal->watch(this, anyChange(), [this] { refresh(); });
  refresh();
}

void LatencyBudget::refresh() {
  rows_.clear();
  if (context_.store) {
    AppStore& store = *context_.store;
    for (const auto& speaker : routedSpeakers(store)) {
      // The row combines the speaker's own settings with the engine's measurement for its id;
      // makeRow decides what is shown, and this class only lays it out.
      rows_.push_back(LatencyBudgetRules::makeRow(speaker, store.engine->measurement(speaker.id)));
    }
  }
  updateGeometry();
  update();
}

double LatencyBudget::lineHeight(double points) const { return kitTextHeight(points); }

// Rows differ in height: one with a lip-sync mark is taller by a small text line and its gap. The
// mark depends on the whole list, so a change to one speaker can alter another's height.
double LatencyBudget::rowHeight(std::size_t index) const {
  double h = lineHeight(kNamePoints) + kLineGap + kBarHeight;
  if (LatencyBudgetRules::lipSyncMark(rows_, index)) h += kitTextHeight(kSmallPoints, true) + kLineGap;
  return h;
}

std::optional<std::size_t> LatencyBudget::rowAt(QPointF point) const {
  double top = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const double h = rowHeight(i);
    // The bounds are half open and the spacing belongs to no row. With rows 30 high and a spacing
    // of 8, y from 30 up to 38 finds nothing and row 1 begins at 38.
    if (point.y() >= top && point.y() < top + h && point.x() >= 0 && point.x() < width()) return i;
    top += h + kSpacing;
  }
  return std::nullopt;
}

QString LatencyBudget::toolTipAt(QPointF point) const {
  const auto row = rowAt(point);
  return row ? q(LatencyBudgetRules::tooltip(rows_[*row])) : QString();
}

bool LatencyBudget::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    const QString text = toolTipAt(help->pos());
    // Over a gap or below the rows the text is empty, and a tip left from another row is taken
    // down.
    if (text.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(help->globalPos(), plainToolTip(text), this);
    }
    // Reports the event as handled in both cases, so an empty spot does not bring up a tip from a
    // parent widget.
    return true;
  }
  return QWidget::event(e);
}

QSize LatencyBudget::sizeHint() const {
  double h = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) h += rowHeight(i) + kSpacing;
  h += kitTextHeight(kSmallPoints, true) * 2 + kLineGap;
  return QSize(320, int(std::ceil(h)));
}

void LatencyBudget::paintEvent(QPaintEvent*) {
  using namespace LatencyBudgetRules;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double W = width();
  const QFont sans = kitFont(kNamePoints);
  const QFont mono = kitFont(kNamePoints, FontWeight::regular, true);
  const QFont small = kitFont(kSmallPoints, FontWeight::regular, true);
  const double smallH = kitTextHeight(kSmallPoints, true);
  double top = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    const double lineH = lineHeight(kNamePoints);
    // Header: name (middle-truncated), total, the "claimed" tag.
    const QString total = q(totalText(row));
    // The header is laid out from the right, each part taking its width and a gap of 6. With W
    // 320, a tag of 40 and a total of 60, right goes from 320 to 274 to 208, and the name is
    // elided to 208.
    double right = W;
    if (row.claimed) {
      const double tagW = QFontMetricsF(small).horizontalAdvance(q(kClaimedTag));
      drawLeft(p, QRectF(right - tagW, top, tagW, lineH), q(kClaimedTag), small, context_.colour(D::ink3));
      right -= tagW + 6;
    }
    const double totalW = QFontMetricsF(mono).horizontalAdvance(total);
    drawLeft(p, QRectF(right - totalW, top, totalW, lineH), total, mono, context_.colour(row.claimed ? D::ink2 : D::ink));
    right -= totalW + 6;
    drawLeft(p, QRectF(0, top, std::max(0.0, right), lineH),
             QFontMetricsF(sans).elidedText(q(row.name), Qt::ElideMiddle, std::max(0.0, right)), sans, context_.colour(D::ink));
    top += lineH + kLineGap;
    if (const auto mark = lipSyncMark(rows_, i)) {
      drawLeft(p, QRectF(0, top, W, smallH), q(*mark), small, context_.colour(D::ink3));
      top += smallH + kLineGap;
    }
    // The bar: path, applied delay, sync trim.
    double x = 0;
    // Draws one stretch of the bar at x and moves x on for the next, so the calls below must stay
    // in the order path, delay, trim. A stretch of zero width paints nothing but still advances x
    // by the gap.
    const auto segment = [&](double value, double alpha, bool hollow) {
      const double w = segmentWidth(value, W);
      const QRectF r(x, top, w, kBarHeight);
      if (w > 0) {
        if (hollow) {
          p.setBrush(Qt::NoBrush);
          p.setPen(QPen(context_.colour(D::ink, alpha), 1));
          p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
        } else {
          p.fillPath(capsule(r), context_.colour(D::ink, alpha));
        }
      }
      x += w + kSegmentGap;
    };
    // A claimed path is drawn as an outline in its own alpha, which sets it apart from the filled
    // bar of the other rows.
    segment(row.pathMs, row.claimed ? kClaimedPathAlpha : kPathAlpha, row.claimed);
    segment(row.delayMs, kDelayAlpha, false);
    // The trim can be negative and a width cannot, so the bar shows its size alone: -12 and 12 ms
    // look the same here.
    segment(std::fabs(row.syncTrimMs), kTrimAlpha, false);
    top += kBarHeight + kSpacing;
  }
  // Legend.
  double x = 0;
  // The swatches use the same alpha constants as the segments above, so a changed shade shows in
  // both. Each entry is a swatch of 12, a gap of 4, the label and a gap of 10: with a label 30
  // wide the next swatch starts at 56.
  for (const auto& [alpha, label] : {std::pair{kPathAlpha, kLegendPath}, std::pair{kDelayAlpha, kLegendDelay},
                                     std::pair{kTrimAlpha, kLegendTrim}}) {
    p.fillPath(capsule(QRectF(x, top + (smallH - 4) / 2, 12, 4)), context_.colour(D::ink, alpha));
    x += 12 + 4;
    const double w = QFontMetricsF(small).horizontalAdvance(q(label));
    drawLeft(p, QRectF(x, top, w + 1, smallH), q(label), small, context_.colour(D::ink3));
    x += w + 10;
  }
  top += smallH + kLineGap;
  p.setFont(small);
  p.setPen(context_.colour(D::ink3));
  p.drawText(QRectF(0, top, W, smallH * 2), int(Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap), q(kCaption));
}
