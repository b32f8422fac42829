/*
 * Shows one speaker as a hand-painted card with two child plots. refresh() is the single entry for
 * new data: the constructor, the setters and the store signal all lead to it, and it rebuilds the
 * snapshot members before it places the plots and asks for a repaint. layout() turns that snapshot
 * into vertical offsets, and the size hint, the plot placement and the painting all use it, so a
 * change in a section's height belongs there and in the matching paint step. A click only calls
 * the owner's toggle; the card changes its state when the owner calls setExpanded().
 */
#include "ui/engineer/SpeakerFactCard.hpp"
#include "ui/bridge/QtString.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/text/LocaleTime.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/ResponseCurveView.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/Sparkline.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"

namespace {

// Label, a gap of 1, then the value. The cell painter in paintEvent() uses the same gap, so the
// two must change together.
double cellHeight() {
  return kitTextHeight(SpeakerFactCard::kLabelPoints, true) + 1 + kitTextHeight(SpeakerFactCard::kValuePoints, true);
}

constexpr double kSuggestionPoints = 9.5;
constexpr double kLevelFrame = 12;

}  // namespace

SpeakerFactCard::SpeakerFactCard(UiContext& context, SpeakerDevice device, bool expanded, std::function<void()> toggle,
                                 QWidget* parent)
    : QWidget(parent),
      context_(context),
      device_(std::move(device)),
      expanded_(expanded),
      toggle_(std::move(toggle)),
      syncPlot_(new Sparkline(context, this)),
      curve_(new ResponseCurveView(context, this)),
      frames_(new TransitionFrames(this)) {
  // The height is fixed to the size hint, so the card grows or shrinks only through
  // updateGeometry() in refresh().
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (context_.storeSignal) context_.storeSignal->watch(this, StoreChanges().set(), [this] { refresh(); });
  // Also hides the plots that have no data yet, so it must come after the children and the frame
  // driver exist.
  refresh();
}

void SpeakerFactCard::setDevice(SpeakerDevice device) {
  device_ = std::move(device);
  refresh();
}

void SpeakerFactCard::setExpanded(bool expanded) {
  if (expanded_ == expanded) return;
  expanded_ = expanded;
  refresh();
}

// Gives 0 for an index past the current levels, and falls back to the target level when the glide
// holds no value for that index.
double SpeakerFactCard::shownLevel(std::size_t i) const {
  if (i >= levels_.size()) return 0;
  return i < shownLevels_.size() ? shownLevels_.value(i, KitAnimation::now()) : levels_[i];
}

void SpeakerFactCard::refresh() {
  // Everything is cleared first, so a value that is no longer available disappears instead of
  // lingering from the previous read. Without a store the card is left with just its name, chevron
  // and the unmeasured line.
  measurement_ = {};
  limiting_ = false;
  levels_.clear();
  hasCapability_ = false;
  capabilityCells_.clear();
  suggestion_.reset();
  hasCurve_ = false;
  syncValues_ = 0;
  facts_.clear();
  if (context_.store) {
    AppStore& store = *context_.store;
    const bool live = store.live.get();
    // The store's own copy of the speaker decides mute, solo and presence.
    SpeakerDevice current = device_;
    for (const auto& speaker : store.speakers.get()) {
      // If the store does not list the id, the copy handed in by the owner stands in. device_
      // itself is not updated, so the painted name is still the owner's.
      if (speaker.id == device_.id) current = speaker;
    }
    measurement_ = store.engine->measurement(device_.id);
    if (live) limiting_ = store.engine->limiting(device_.id);
    // An inaudible speaker leaves levels_ empty, which removes the bars and gives their room to
    // the name.
    if (store.isAudible(current)) levels_ = store.meters(current);
    shownLevels_.set(levels_, KitAnimation::now(), context_.reduceMotion());
    frames_->start([this] { return shownLevels_.running(KitAnimation::now()); });
    // showsDetails() reads measurement_, so the measurement must be fetched first. It also
    // guarantees that calibratedAt holds a value for the dereference below.
    if (showsDetails()) {
      facts_ = SpeakerFactCardRules::factsGrid(measurement_, LocaleTime::shortTimeOfDay(*measurement_.calibratedAt));
      if (const auto capability = store.engine->capability(device_.id)) {
        hasCapability_ = true;
        capabilityCells_ = SpeakerFactCardRules::capabilityCells(*capability);
        // Asked for only when a capability exists, because the suggestion is drawn as the last
        // line of that block.
        suggestion_ = SpeakerFactCardRules::suggestionLine(store.suggestedRole(device_.id));
      }
      const auto& histories = store.syncTrimHistory.get();
      if (auto it = histories.find(device_.id); it != histories.end()) {
        // The count is kept even when it is too small for the row; showsSyncTrimRow() compares it
        // with the minimum.
        syncValues_ = it->second.size();
        // A fixed range, symmetric about zero, keeps the scale the same from one refresh to the
        // next however small the trims are.
        syncPlot_->setValues(it->second, -SpeakerFactCardRules::kSyncTrimRangeMs, SpeakerFactCardRules::kSyncTrimRangeMs);
      }
      if (const auto curve = store.engine->tuneCurve(device_.id)) {
        hasCurve_ = true;
        ResponseCurveView::Values values;
        values.freq = curve->freq;
        values.measured = curve->measured;
        values.correction = curve->correction;
        values.live = live;
        values.zeroColor = Shade{&D::ink, 0.10};
        values.rawColor = Shade{&D::ink, 0.32};
        curve_->setValues(std::move(values));
      }
    }
  }
  // Visibility and geometry follow from the snapshot, so they come after all reads.
  // updateGeometry() is needed because a section that appears or goes changes the card's height.
  syncPlot_->setVisible(showsSyncTrimRow());
  curve_->setVisible(showsResponsePlot());
  placeChildren();
  updateGeometry();
  update();
}

// Three cases: an uncalibrated speaker shows the unmeasured text whether expanded or not, a
// calibrated collapsed one shows the summary, and a calibrated expanded one shows no line because
// the grid takes over.
std::optional<std::string> SpeakerFactCard::statusLine() const {
  if (!measurement_.calibratedAt) return std::string(SpeakerFactCardRules::kUnmeasured);
  if (!expanded_) return SpeakerFactCardRules::summaryLine(measurement_);
  return std::nullopt;
}

bool SpeakerFactCard::showsSyncTrimRow() const { return showsDetails() && syncValues_ >= SpeakerFactCardRules::kSyncTrimRowMinValues; }
bool SpeakerFactCard::showsResponsePlot() const { return showsDetails() && hasCurve_; }

SpeakerFactCard::Layout SpeakerFactCard::layout() const {
  Layout l;
  double y = kPadding;
  l.header = y;
  y += std::max(kitTextHeight(kNamePoints, false, FontWeight::semibold), kLevelFrame);
  if (statusLine()) {
    y += kSpacing;
    l.status = y;
    y += kitTextHeight(kStatusPoints, true);
  }
  if (showsDetails()) {
    y += kSpacing;
    l.grid = y;
    // Room for four rows is reserved whatever the number of facts: cells 26 high take 4 * 26 + 3 *
    // 5 = 119.
    y += 4 * cellHeight() + 3 * kGridRowGap;
    if (hasCapability_) {
      y += kSpacing + 2;
      l.capability = y;
      // Two rows of cells with 3 between them, then the suggestion 3 below. paintEvent() adds
      // those two gaps as one offset of 6.
      y += 2 * cellHeight() + 3;
      if (suggestion_) y += 3 + kitTextHeight(kSuggestionPoints, true);
    }
    if (showsSyncTrimRow()) {
      y += kSpacing;
      l.sync = y;
      y += std::max(kSyncPlotHeight, kitTextHeight(kLabelPoints, true));
    }
    if (showsResponsePlot()) {
      y += kSpacing;
      l.curve = y;
      y += kCurveHeight;
    }
  }
  l.bottom = y + kPadding;
  return l;
}

// Rounded up so that a fractional height does not cut the bottom edge.
QSize SpeakerFactCard::sizeHint() const { return QSize(300, int(std::ceil(layout().bottom))); }

// The plots' widths depend on the card's width, which refresh() alone would not follow.
void SpeakerFactCard::resizeEvent(QResizeEvent*) { placeChildren(); }

void SpeakerFactCard::placeChildren() {
  const Layout l = layout();
  const double inner = std::max(0.0, width() - 2 * kPadding);
  if (showsSyncTrimRow()) {
    const double captionW =
        QFontMetricsF(kitFont(kLabelPoints, FontWeight::regular, true)).horizontalAdvance(q(SpeakerFactCardRules::kSyncTrimCaption));
    // The plot starts after the caption and ends at the right padding. At a width of 300 with a
    // caption of 60, x is 12 + 60 + 8 = 80 and the plot is 288 - 80 = 208 wide; a card too narrow
    // for it gives 0.
    const double x = kPadding + captionW + kSpacing;
    const double rowH = std::max(kSyncPlotHeight, kitTextHeight(kLabelPoints, true));
    syncPlot_->setGeometry(QRectF(x, l.sync + (rowH - kSyncPlotHeight) / 2, std::max(0.0, kPadding + inner - x),
                                  kSyncPlotHeight)
                               .toRect());
  }
  if (showsResponsePlot()) curve_->setGeometry(QRectF(kPadding, l.curve, inner, kCurveHeight).toRect());
}

void SpeakerFactCard::mouseReleaseEvent(QMouseEvent* event) {
  // Tests the rounded outline and not the bare rectangle, so a click in the cut-off corners does
  // nothing.
  if (event->button() == Qt::LeftButton && roundedRect(QRectF(rect()), kCorner).contains(event->position()) && toggle_) {
    toggle_();
  }
}

void SpeakerFactCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(roundedRect(QRectF(rect()), kCorner), context_.colour(D::raised, 0.5));
  const Layout l = layout();
  const double right = width() - kPadding;
  // Must be the same expression as in layout(), or the header would drift from the sections below
  // it.
  const double headerH = std::max(kitTextHeight(kNamePoints, false, FontWeight::semibold), kLevelFrame);
  const double midY = l.header + headerH / 2;

  // Header, right to left: chevron, level bars, then the name and the badge from the left.
  const double chevronSize = 9;
  p.save();
  // The origin is moved to the chevron's centre before rotating, so it turns in place instead of
  // swinging around the card's corner.
  p.translate(right - chevronSize / 2, midY);
  p.rotate(chevronAngle());
  Symbols::draw(p, "chevron.down", QPointF(0, 0), chevronSize, FontWeight::semibold, context_.colour(D::ink3));
  p.restore();
  double x = right - chevronSize - kSpacing;
  if (!levels_.empty()) {
    // The last bar has no gap after it: three bars take 3 * 4 - 2 = 10. An empty list would give
    // -2, hence the check above.
    const double barsW = double(levels_.size()) * (kBarWidth + kBarGap) - kBarGap;
    double bx = x - barsW;
    // The bars share a baseline at the foot of the 12-high frame and grow upwards from it.
    const double bottom = midY + kLevelFrame / 2;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const double h = SpeakerFactCardRules::levelBarHeight(shownLevel(i));
      p.fillPath(roundedRect(QRectF(bx, bottom - h, kBarWidth, h), kBarWidth / 2), context_.colour(D::live));
      bx += kBarWidth + kBarGap;
    }
    x -= barsW + kSpacing;
  }
  const QFont nameFont = kitFont(kNamePoints, FontWeight::semibold);
  const QFont badgeFont = kitFont(kStatusPoints, FontWeight::regular, true);
  // The badge's room is taken off before the name is cut, so a long name gives way to it: dot 5,
  // gap 4, the text, and the spacing before the badge.
  const double badgeW = limiting_ ? 5 + 4 + QFontMetricsF(badgeFont).horizontalAdvance(q(SpeakerFactCardRules::kLimiting)) + kSpacing : 0;
  // Without bars or badge, a card 300 wide has x = 288 - 9 - 8 = 271 and leaves the name 271 - 6 -
  // 12 = 253.
  const double nameRoom = std::max(0.0, x - 6 - kPadding - badgeW);
  const QString name = QFontMetricsF(nameFont).elidedText(q(device_.name), Qt::ElideRight, nameRoom);
  p.setFont(nameFont);
  p.setPen(context_.colour(D::ink));
  p.drawText(QRectF(kPadding, l.header, nameRoom, headerH), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), name);
  if (limiting_) {
    // Measured from the name as cut, so the badge follows a short name closely instead of sitting
    // at the far end of its room.
    double bx = kPadding + QFontMetricsF(nameFont).horizontalAdvance(name) + kSpacing;
    p.setPen(Qt::NoPen);
    p.setBrush(context_.colour(D::alert));
    p.drawEllipse(QRectF(bx, midY - 2.5, 5, 5));
    bx += 5 + 4;
    p.setFont(badgeFont);
    p.setPen(context_.colour(D::alert));
    p.drawText(QRectF(bx, l.header, width(), headerH), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), q(SpeakerFactCardRules::kLimiting));
  }

  if (const auto status = statusLine()) {
    const QFont font = kitFont(kStatusPoints, FontWeight::regular, true);
    p.setFont(font);
    p.setPen(context_.colour(measurement_.calibratedAt ? D::ink2 : D::ink3));
    p.drawText(QRectF(kPadding, l.status, right - kPadding, kitTextHeight(kStatusPoints, true)),
               int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine),
               QFontMetricsF(font).elidedText(q(*status), Qt::ElideRight, right - kPadding));
  }
  // The sections below have offsets and data only in the detailed view.
  if (!showsDetails()) return;

  const QFont labelFont = kitFont(kLabelPoints, FontWeight::regular, true);
  const QFont valueFont = kitFont(kValuePoints, FontWeight::regular, true);
  const double labelH = kitTextHeight(kLabelPoints, true);
  const double valueH = kitTextHeight(kValuePoints, true);
  const auto cell = [&](const SpeakerFactCardRules::FactCell& c, double cx, double cy, double w) {
    p.setFont(labelFont);
    p.setPen(context_.colour(D::ink3));
    p.drawText(QRectF(cx, cy, w, labelH), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), q(c.label));
    p.setFont(valueFont);
    p.setPen(context_.colour(c.dim ? D::ink3 : D::ink));
    p.drawText(QRectF(cx, cy + labelH + 1, w, valueH), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), q(c.value));
  };
  // Facts grid: two columns, four rows; the last row's right cell is empty.
  double colW = kCellWidth;
  // Both columns take the width of the widest label or value, at least 90. If that is 110, the
  // second column starts at 12 + 110 + 14 = 136.
  for (const auto& c : facts_) {
    colW = std::max({colW, QFontMetricsF(valueFont).horizontalAdvance(q(c.value)),
                     QFontMetricsF(labelFont).horizontalAdvance(q(c.label))});
  }
  for (std::size_t i = 0; i < facts_.size(); ++i) {
    // Cells fill row by row: index 5 lands in the second column of the third row.
    const double cx = kPadding + double(i % 2) * (colW + kColumnGap);
    const double cy = l.grid + double(i / 2) * (cellHeight() + kGridRowGap);
    cell(facts_[i], cx, cy, colW);
  }
  if (hasCapability_) {
    double capW = kCellWidth;
    for (const auto& c : capabilityCells_) capW = std::max(capW, QFontMetricsF(valueFont).horizontalAdvance(q(c.value)));
    for (std::size_t i = 0; i < capabilityCells_.size(); ++i) {
      // Three columns here: index 4 is the middle cell of the second row. layout() reserves two
      // rows, so a seventh cell would run into what follows.
      const double cx = kPadding + double(i % 3) * (capW + kColumnGap);
      const double cy = l.capability + double(i / 3) * (cellHeight() + 3);
      cell(capabilityCells_[i], cx, cy, capW);
    }
    if (suggestion_) {
      p.setFont(kitFont(kSuggestionPoints, FontWeight::regular, true));
      p.setPen(context_.colour(D::ink3));
      p.drawText(QRectF(kPadding, l.capability + 2 * cellHeight() + 6, right - kPadding, kitTextHeight(kSuggestionPoints, true)),
                 int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), q(*suggestion_));
    }
  }
  if (showsSyncTrimRow()) {
    // The caption is centred in the same row height that placeChildren() uses for the plot, which
    // keeps the two on one line. The curve itself is drawn by the child widget.
    const double rowH = std::max(kSyncPlotHeight, labelH);
    p.setFont(labelFont);
    p.setPen(context_.colour(D::ink3));
    p.drawText(QRectF(kPadding, l.sync, right - kPadding, rowH), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine),
               q(SpeakerFactCardRules::kSyncTrimCaption));
  }
}
