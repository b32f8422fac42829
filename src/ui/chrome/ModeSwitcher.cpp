/*
 * Draws a row of segments on a track and slides a highlight capsule to the selected one. A click
 * on a segment reaches the switcher's choose(), which writes the binding and calls sync(); sync()
 * compares the bound mode with the highlight's target and starts the spring when they differ. The
 * segments ask the switcher for the bound mode as they paint. The parent paints the track and the
 * capsule, and its child segments draw symbol and title on top.
 */
#include "ui/chrome/ModeSwitcher.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/bridge/QtString.hpp"

#include <QAccessible>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/Symbols.hpp"
#include "uilogic/ModeSwitcherRules.hpp"

namespace M = ModeSwitcherRules;

namespace {

constexpr double kSymbolSize = 11;
constexpr double kTitleSize = 12.5;
const Spring kHighlightSpring{0.3, 0.8};


// The enum's number is used as an index into segments_, so the modes must count from 0 in the
// order of M::kSegments, or the capsule stops at the wrong segment.
int indexOf(ConsoleMode mode) { return int(mode); }

}  // namespace

// The highlight starts at the bound mode's index, so nothing slides on first show. Its initial
// value reads mode_, which therefore has to stay declared before it.
ModeSwitcher::ModeSwitcher(UiContext& context, Binding<ConsoleMode> mode, QWidget* parent)
    : QWidget(parent),
      context_(context),
      mode_(std::move(mode)),
      highlight_(kHighlightSpring, indexOf(mode_.get())),
      frames_(this) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(int(M::kTrackPadding), int(M::kTrackPadding), int(M::kTrackPadding), int(M::kTrackPadding));
  row->setSpacing(int(M::kSegmentSpacing));
  for (const auto& segment : M::kSegments) {
    auto* view = new ModeSegment(context_, *this, segment.mode, q(segment.symbol), q(segment.title));
    segments_.push_back(view);
    row->addWidget(view, 0, Qt::AlignVCenter);
  }
  // Comes after the loop because the size hint is the layout's, which needs the segments.
  setFixedSize(sizeHint());
}

double ModeSwitcher::highlightPosition() const { return highlight_.value(KitAnimation::now()); }

void ModeSwitcher::sync() {
  const double now = KitAnimation::now();
  // Compares with the target and not the current position, so a call during the slide does not
  // start it again.
  if (highlight_.target() != indexOf(mode_.get())) {
    highlight_.setTarget(indexOf(mode_.get()), now);
    frames_.start([this] { return highlight_.running(KitAnimation::now()); });
    // A screen reader hears which mode is selected now.
    QAccessible::State selected;
    selected.selected = true;
    // The event says only that the selected state changed, and one segment loses it while another
    // gains it, so each is told.
    for (auto* segment : segments_) {
      QAccessibleStateChangeEvent changed(segment, selected);
      QAccessible::updateAccessibility(&changed);
    }
  }
  // Runs even when the target is unchanged, since the segments read their colours from the bound
  // mode at paint time.
  for (auto* segment : segments_) segment->update();
}

void ModeSwitcher::choose(ConsoleMode mode) {
  if (mode_.get() == mode) return;
  mode_.set(mode);
  sync();
}

void ModeSwitcher::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(QRectF(rect())), context_.colour(D::ink, M::kTrackOpacity));
  // The selected capsule, between two segments while it moves.
  const double at = std::clamp(highlightPosition(), 0.0, double(segments_.size() - 1));
  // Position 1.25 gives segments 1 and 2 with f = 0.25, so the left edge and the width are a
  // quarter of the way from one to the other. At the last index upper equals lower and f is 0.
  const int lower = int(std::floor(at));
  const int upper = std::min(lower + 1, int(segments_.size()) - 1);
  const double f = at - lower;
  const QRectF a = QRectF(segments_[lower]->geometry());
  const QRectF b = QRectF(segments_[upper]->geometry());
  const QRectF r(a.x() + (b.x() - a.x()) * f, a.y(), a.width() + (b.width() - a.width()) * f, a.height());
  p.fillPath(capsule(r), context_.colour(D::raised));
}

ModeSegment::ModeSegment(UiContext& context, ModeSwitcher& owner, ConsoleMode mode, QString symbol, QString title)
    : context_(context), owner_(owner), mode_(mode), symbol_(std::move(symbol)), title_(std::move(title)) {
  makePressable(this, PressRole::tab, [this] { return selected(); });
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(title_);
  setFixedSize(sizeHint());
}

QSize ModeSegment::sizeHint() const {
  // Measured in the font used for painting, which is the same selected or not, so a selection
  // never changes a segment's width.
  QFontMetricsF m(kitFont(kTitleSize, FontWeight::semibold));
  const double w = M::kSegmentPadding * 2 + kSymbolSize + M::kLabelSpacing + m.horizontalAdvance(title_);
  return QSize(int(std::ceil(w)), int(M::kSegmentHeight));
}

void ModeSegment::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const bool on = selected();
  const double mid = height() / 2.0;
  Symbols::draw(p, symbol_.toStdString(), QPointF(M::kSegmentPadding + kSymbolSize / 2, mid), kSymbolSize,
                FontWeight::semibold, context_.colour(on ? D::ink : D::ink3));
  p.setFont(kitFont(kTitleSize, FontWeight::semibold));
  p.setPen(context_.colour(on ? D::ink : D::ink2));
  const double x = M::kSegmentPadding + kSymbolSize + M::kLabelSpacing;
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, title_);
}

void ModeSegment::mousePressEvent(QMouseEvent* event) { click_.press(*event); }

void ModeSegment::mouseReleaseEvent(QMouseEvent* event) {
  // The release is tested against the capsule, so the corners outside its round ends do not count.
  if (click_.release(*event, capsule(QRectF(rect())))) owner_.choose(mode_);
}
