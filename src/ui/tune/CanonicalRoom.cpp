/*
 * Paints a room in perspective for one device and answers clicks, tooltips and accessibility from
 * the same seat geometry. Painting, the tooltip regions and the accessibility elements each take
 * fresh facts() from the store and turn them into one mark per seat through CanonicalRoomRules.
 * Seat positions depend on the current width, so they are projected on demand, and resizeEvent()
 * must rebuild the stored regions. A followed store change rebuilds the regions and repaints, but
 * the device itself is a copy that only setDevice() replaces.
 */
#include "ui/tune/CanonicalRoom.hpp"
#include "ui/bridge/QtString.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/bridge/StoreSignal.hpp"

namespace RoomRules = CanonicalRoomRules;

namespace {

constexpr double kRoomSpacing = 8;
constexpr double kLegendGlyph = 8;
constexpr double kLegendItemSpacing = 12;
constexpr double kLegendGap = 5;
constexpr double kCornerRadius = 3;


QFont roomLegendFont() { return kitFont(8.5, FontWeight::regular, true); }
QFont captionFont() { return kitFont(10.5); }
QFont seatFont() { return kitFont(8.5, FontWeight::medium, true, 0.8); }
QFont youFont() { return kitFont(8, FontWeight::regular, true, 1.5); }

QPointF qp(const RoomRules::Point& p) { return QPointF(p.x, p.y); }

QPen pen(const QColor& colour, double width, QVector<qreal> dashes = {}) {
  QPen p(colour, width);
  if (!dashes.isEmpty()) p.setDashPattern(dashes);
  return p;
}

}  // namespace

CanonicalRoom::CanonicalRoom(UiContext& context, SpeakerDevice device, QWidget* parent)
    : QWidget(parent), context_(context), device_(std::move(device)), tips_(new RegionToolTips(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(sizeHint().height());
  if (context_.storeSignal) {
    using P = StoreProp;
    // The tooltip texts come from the same facts as the picture, so both are renewed together; a
    // repaint alone would leave old help on the seats.
    context_.storeSignal->watch(this, storeChanges({P::tick, P::live, P::speakers, P::auditionTarget}), [this] {
      updateRegions();
      update();
    });
  }
  updateRegions();
}

void CanonicalRoom::setDevice(SpeakerDevice device) {
  // The lit seats and the name come from this copy. A speakers change in the store renews the
  // coverage but not these, so the owner has to hand in the newer device.
  device_ = std::move(device);
  updateRegions();
  update();
}

CanonicalRoom::Facts CanonicalRoom::facts() const {
  const AppStore& store = *context_.store;
  (void)store.tick.get();  // the source mode follows the engine on every tick
  Facts f;
  f.lit = RoomRules::lit(device_);
  f.covered = store.audibleRoleCoverage();
  // Without an engine the mode is empty, so the source does not count as discrete and paintEvent()
  // draws no fold curves. The height flag is read only for those curves.
  const std::string mode = store.engine ? store.engine->sourceMode() : std::string();
  f.discrete = mode.starts_with("discrete");
  f.heights = AppStore::hasHeights(RoomRules::layoutName(mode));
  f.live = store.live.get();
  return f;
}

QRectF CanonicalRoom::canvasRect() const { return QRectF(0, 0, width(), RoomRules::kCanvasHeight); }

QPointF CanonicalRoom::seatPoint(Role role) const { return qp(RoomRules::project(RoomRules::seat(role), width(), RoomRules::kCanvasHeight)); }

// Adds up the same parts that paintEvent() stacks, so a change to one needs the other. With a
// canvas of 205, a legend 11 high and caption lines of 13, the height is 205 + 8 + 11 + 8 + 26 =
// 258. Rounding up keeps a fraction of the last line from being cut off.
QSize CanonicalRoom::sizeHint() const {
  const double h = RoomRules::kCanvasHeight + kRoomSpacing + QFontMetricsF(roomLegendFont()).height() + kRoomSpacing +
                   2 * QFontMetricsF(captionFont()).lineSpacing();
  return QSize(320, int(std::ceil(h)));
}

std::optional<Role> CanonicalRoom::seatAt(QPointF point) const {
  std::optional<Role> found;
  for (const auto& s : RoomRules::seats()) {
    const QPointF d = point - seatPoint(s.role);
    // The click area is a circle that includes its edge, while the tooltip region is the square
    // around it. A point in a corner of the square therefore shows help but hits no seat.
    if (std::hypot(d.x(), d.y()) <= RoomRules::kHitDiameter / 2) found = s.role;  // the last drawn wins
  }
  return found;
}

void CanonicalRoom::updateRegions() {
  const Facts f = facts();
  std::vector<RegionToolTips::Region> regions;
  for (const auto& s : RoomRules::seats()) {
    const QPointF c = seatPoint(s.role);
    const double r = RoomRules::kHitDiameter / 2;
    regions.push_back({QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r),
                       q(RoomRules::help(RoomRules::mark(s.role, f.lit, f.covered), s.role, device_.name, f.discrete))});
  }
  tips_->setRegions(std::move(regions));
}

void CanonicalRoom::resizeEvent(QResizeEvent*) { updateRegions(); }

std::vector<PaintedElement> CanonicalRoom::accessibleElements() const {
  const Facts f = facts();
  std::vector<PaintedElement> out;
  for (const auto& s : RoomRules::seats()) {
    const RoomRules::Mark m = RoomRules::mark(s.role, f.lit, f.covered);
    const QPointF c = seatPoint(s.role);
    const double r = RoomRules::kHitDiameter / 2;
    PaintedElement e;
    e.rect = QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r);
    e.name = q(RoomRules::accessibleName(s.role));
    e.value = q(RoomRules::accessibleValue(m));
    e.description = q(RoomRules::accessibleHint(m, context_.store && context_.store->live.get()));
    // Only a lit seat becomes a button, the same condition that mouseReleaseEvent() sets for a
    // click. The other seats are described but cannot be pressed.
    if (m == RoomRules::Mark::lit) {
      e.role = PaintedElement::Role::button;
      // Captures its own copies of the id and role and not the widget, so a later setDevice() does
      // not redirect an element already handed out.
      e.press = [store = context_.store, id = device_.id, role = s.role] { store->auditionSeat(id, role); };
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The position at release decides the seat. A release between seats, or on a seat this device does
// not fill, does nothing.
void CanonicalRoom::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const auto role = seatAt(event->position());
  if (!role || !RoomRules::lit(device_).contains(*role)) return;
  context_.store->auditionSeat(device_.id, *role);
}

void CanonicalRoom::paintEvent(QPaintEvent*) {
  const Facts f = facts();
  const double w = width();
  const double h = RoomRules::kCanvasHeight;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Room coordinates run from -1 to 1 in x and y, with z at 0 on the floor and 1 at the ceiling.
  auto at = [&](double x, double y, double z) { return qp(RoomRules::project(x, y, z, w, h)); };
  // The order goes around the square, so joining neighbours gives an outline; swapping two corners
  // would make the floor and ceiling cross themselves.
  const std::array<std::pair<double, double>, 4> corners{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};

  // The room: floor, vertical edges, dashed ceiling.
  QPainterPath floor, ceiling;
  for (size_t i = 0; i < corners.size(); ++i) {
    const auto [x, y] = corners[i];
    if (i == 0) {
      floor.moveTo(at(x, y, 0));
      ceiling.moveTo(at(x, y, 1));
    } else {
      floor.lineTo(at(x, y, 0));
      ceiling.lineTo(at(x, y, 1));
    }
  }
  floor.closeSubpath();
  ceiling.closeSubpath();
  p.setBrush(Qt::NoBrush);
  p.setPen(pen(context_.colour(D::ink, 0.16), 1));
  p.drawPath(floor);
  p.setPen(pen(context_.colour(D::ink, 0.09), 1));
  for (const auto& [x, y] : corners) p.drawLine(at(x, y, 0), at(x, y, 1));
  p.setPen(pen(context_.colour(D::ink, 0.12), 1, {3, 4}));
  p.drawPath(ceiling);

  // The fold curves, for a discrete source.
  if (f.discrete) {
    p.setPen(pen(context_.colour(D::ink, 0.22), 1, {2, 3}));
    // Drawn before the listener and the seats, so their marks lie on top of the curves.
    for (const auto& fold : RoomRules::folds(f.covered, f.heights, w, h)) {
      QPainterPath curve(qp(fold.start));
      curve.quadTo(qp(fold.control), qp(fold.end));
      p.drawPath(curve);
    }
  }

  // The listener.
  const QPointF you = qp(RoomRules::listener(w, h));
  p.setPen(Qt::NoPen);
  p.setBrush(context_.colour(D::ink, 0.55));
  p.drawEllipse(you, 3.5, 3.5);
  p.setFont(youFont());
  p.setPen(context_.colour(D::ink3));
  // The box is 20 high and starts 3 points below the dot's centre, which puts the middle of the
  // word 13 points below it.
  p.drawText(QRectF(you.x() - 40, you.y() + 13 - 10, 80, 20), Qt::AlignCenter, QStringLiteral("YOU"));

  // The seats.
  const auto& audition = context_.store->auditionTarget.get();
  for (const auto& s : RoomRules::seats()) {
    const RoomRules::Mark m = RoomRules::mark(s.role, f.lit, f.covered);
    const QPointF c = seatPoint(s.role);
    if (m == RoomRules::Mark::lit) {
      const QRectF box(c.x() - 5.5, c.y() - 5.5, 11, 11);
      p.setPen(Qt::NoPen);
      p.setBrush(context_.colour(D::ink));
      p.drawPath(roundedRect(box, kCornerRadius));
      // Both the device and the role must match, because the audition may run on another device
      // with the same role.
      if (audition && audition->uid == device_.id && audition->role == s.role) {
        p.setBrush(Qt::NoBrush);
        p.setPen(pen(context_.colour(D::live), 1.5));
        // The inset is half the pen width, so the 1.5 stroke stays inside the 11-point box. The
        // outlines below follow the same rule: 0.7 for a pen of 1.4 and 0.6 for 1.2.
        p.drawPath(roundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), kCornerRadius));
      }
    } else {
      const QRectF box(c.x() - 5, c.y() - 5, 10, 10);
      p.setBrush(Qt::NoBrush);
      if (m == RoomRules::Mark::coveredElsewhere) {
        p.setPen(pen(context_.colour(D::ink, 0.4), 1.4));
        p.drawPath(roundedRect(box.adjusted(0.7, 0.7, -0.7, -0.7), kCornerRadius));
      } else {
        p.setPen(pen(context_.colour(D::ink, 0.28), 1.2, {2, 2}));
        p.drawPath(roundedRect(box.adjusted(0.6, 0.6, -0.6, -0.6), kCornerRadius));
      }
    }
    p.setFont(seatFont());
    p.setPen(context_.colour(RoomRules::labelColour(m)));
    // The text is centred kLabelRise above the seat. Its length is passed along, so the role name
    // need not end in a null character.
    p.drawText(QRectF(c.x() - 30, c.y() - RoomRules::kLabelRise - 10, 60, 20), Qt::AlignCenter,
               QString::fromUtf8(toRaw(s.role).data(), qsizetype(toRaw(s.role).size())));
  }

  // The legend, centred under the canvas.
  QFontMetricsF lm(roomLegendFont());
  const QString labels[] = {QStringLiteral("this speaker"), QStringLiteral("covered elsewhere"),
                            q(RoomRules::legendThird(f.discrete))};
  // Three items have two gaps between them. With labels 60, 85 and 50 wide the sum is 24 + 3 * (8
  // + 5) + 195 = 258, so in a width of 320 the row starts at x = 31.
  double legendWidth = 2 * kLegendItemSpacing;
  for (const auto& label : labels) legendWidth += kLegendGlyph + kLegendGap + lm.horizontalAdvance(label);
  double x = (w - legendWidth) / 2;
  const double rowTop = h + kRoomSpacing;
  const double mid = rowTop + lm.height() / 2;
  for (int i = 0; i < 3; ++i) {
    const QRectF glyph(x, mid - kLegendGlyph / 2, kLegendGlyph, kLegendGlyph);
    if (i == 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(context_.colour(D::ink));
      p.drawPath(roundedRect(glyph, 2));
    } else {
      p.setBrush(Qt::NoBrush);
      // The glyphs repeat the seat marks in small: filled, solid outline, dashed outline. A change
      // to the seat styles above has to be made here too, or the legend no longer explains them.
      p.setPen(i == 1 ? pen(context_.colour(D::ink, 0.4), 1.2) : pen(context_.colour(D::ink, 0.28), 1, {2, 2}));
      p.drawPath(roundedRect(glyph.adjusted(0.5, 0.5, -0.5, -0.5), 2));
    }
    x += kLegendGlyph + kLegendGap;
    p.setFont(roomLegendFont());
    p.setPen(context_.colour(D::ink3));
    // drawText() at a point takes the baseline, not the middle. With an ascent of 8 and a descent
    // of 2 the baseline goes 3 points below the middle, which centres the text beside its glyph.
    p.drawText(QPointF(x, mid + (lm.ascent() - lm.descent()) / 2), labels[i]);
    x += lm.horizontalAdvance(labels[i]) + kLegendItemSpacing;
  }

  // The caption, centred, at most two lines.
  QFontMetricsF cm(captionFont());
  const QRectF captionRect(0, rowTop + lm.height() + kRoomSpacing, w, 2 * cm.lineSpacing());
  p.setFont(captionFont());
  p.setPen(context_.colour(D::ink3));
  p.drawText(captionRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, q(RoomRules::caption(f.live, device_.name)));
}
