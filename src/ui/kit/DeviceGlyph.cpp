/*
 * Strokes the marks that DeviceGlyphGeometry lays out for a kind and width, and registers an
 * accessibility factory that gives each glyph a hidden interface. The size hint and the drawing
 * both derive from width_, so the canvas and the marks stay in proportion.
 */
#include "ui/kit/DeviceGlyph.hpp"

#include <QAccessibleWidget>
#include <QPainter>
#include <cmath>

#include "ui/kit/KitShapes.hpp"
#include "uilogic/DeviceGlyphGeometry.hpp"

namespace G = DeviceGlyphGeometry;

namespace {

// The glyph's accessible side: invisible and without a role, so assistive technology skips it.
class HiddenAccessible final : public QAccessibleWidget {
 public:
  explicit HiddenAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::NoRole) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    return s;
  }
  QString text(QAccessible::Text) const override { return QString(); }
};

// Returning null for other objects lets Qt go on to its other factories.
QAccessibleInterface* glyphFactory(const QString&, QObject* object) {
  if (auto* glyph = dynamic_cast<DeviceGlyph*>(object)) return new HiddenAccessible(glyph);
  return nullptr;
}

}  // namespace

DeviceGlyph::DeviceGlyph(UiContext& context, DeviceKind kind, double width, Shade tint, QWidget* parent)
    : QWidget(parent), context_(context), kind_(kind), width_(width), tint_(tint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  // A function-local static runs its initialiser once, so the first glyph installs the factory for
  // all of them. The comma gives the void call a value to store.
  static const bool installed = (QAccessible::installFactory(glyphFactory), true);
  (void)installed;
}

// Rounds up so a fractional canvas is not cut off: a width of 20 gives a height of 9.2, hence 20
// by 10.
QSize DeviceGlyph::sizeHint() const {
  return QSize(int(std::ceil(width_)), int(std::ceil(width_ * G::kHeightRatio)));
}

void DeviceGlyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPen pen(tint_.resolve(context_.currentAppearance()), G::kStrokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setMiterLimit(10);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  for (const G::Mark& m : G::glyph(kind_, width_).marks) {
    // Marks are already scaled to width_, so they are drawn in widget coordinates without a
    // transform.
    const QRectF r(m.rect.x, m.rect.y, m.rect.width, m.rect.height);
    switch (m.shape) {
      case G::Mark::Shape::roundedRect:
        p.drawPath(roundedRect(r, m.corner));
        break;
      case G::Mark::Shape::circle:
      case G::Mark::Shape::ellipse:
        p.drawEllipse(r);
        break;
      case G::Mark::Shape::line:
        p.drawLine(QPointF(m.x1, m.y1), QPointF(m.x2, m.y2));
        break;
    }
  }
}
