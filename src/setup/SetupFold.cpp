#include "setup/SetupFold.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "ui/kit/KeyboardControls.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/Symbols.hpp"

namespace {

constexpr double kChevronPoints = 9.5;
constexpr double kSpacing = 7;
constexpr double kPadY = 6;

QFont labelFont() { return kitFont(11, FontWeight::semibold); }

class FoldAccessible final : public PressableAccessible {
 public:
  explicit FoldAccessible(SetupFold* fold) : PressableAccessible(fold, QAccessible::Button, fold->label()) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return static_cast<SetupFold*>(widget())->accessibleValue();
    if (t == QAccessible::Name) return static_cast<SetupFold*>(widget())->label();
    // Qt 6.4's bridge does not publish the value text: the description carries it.
    if (t == QAccessible::Description) return static_cast<SetupFold*>(widget())->accessibleValue();
    return PressableAccessible::text(t);
  }
};

QAccessibleInterface* foldFactory(const QString&, QObject* object) {
  if (auto* fold = dynamic_cast<SetupFold*>(object)) return new FoldAccessible(fold);
  return nullptr;
}

}  // namespace

SetupFold::SetupFold(UiContext& context, QString label, std::function<void()> onPress, QWidget* parent)
    : ClickArea(std::move(onPress), parent),
      context_(context),
      label_(std::move(label)),
      turn_(Curve{Curve::Easing::easeInOut, kTurnSeconds}, 0),
      frames_(this) {
  static const bool installed = (QAccessible::installFactory(foldFactory), true);
  (void)installed;
  setAccessibleName(label_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SetupFold::setOpen(bool open) {
  if (open == open_) return;
  open_ = open;
  turn_.setTarget(open ? 90 : 0, KitAnimation::now());
  frames_.start([this] { return turn_.running(KitAnimation::now()); });
  QAccessibleValueChangeEvent changed(this, accessibleValue());
  QAccessible::updateAccessibility(&changed);
}

QString SetupFold::accessibleValue() const { return open_ ? QStringLiteral("expanded") : QStringLiteral("collapsed"); }

double SetupFold::chevronDegrees() const {
  return KitAnimation::instant() ? turn_.target() : turn_.value(KitAnimation::now());
}

QSize SetupFold::sizeHint() const {
  QFontMetricsF m(labelFont());
  return QSize(int(std::ceil(kChevronPoints + kSpacing + m.horizontalAdvance(label_))),
               int(std::ceil(m.height() + 2 * kPadY)));
}

void SetupFold::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double mid = height() / 2.0;
  p.save();
  p.translate(kChevronPoints / 2, mid);
  p.rotate(chevronDegrees());
  Symbols::draw(p, "chevron.right", QPointF(0, 0), kChevronPoints, FontWeight::bold, context_.colour(D::ink3));
  p.restore();
  p.setFont(labelFont());
  p.setPen(context_.colour(D::ink2));
  p.drawText(QRectF(kChevronPoints + kSpacing, 0, width() - kChevronPoints - kSpacing, height()),
             Qt::AlignLeft | Qt::AlignVCenter, label_);
}
