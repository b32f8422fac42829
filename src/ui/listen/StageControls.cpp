#include "ui/listen/StageControls.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/bridge/QtString.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/ShapedText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "uilogic/StageRules.hpp"

namespace {


QFont faceFont() { return kitFont(12, FontWeight::semibold); }
QFont scrubberFont() { return kitFont(10, FontWeight::regular, true); }

const Curve kHoverFade{Curve::Easing::easeInOut, 0.15};

// The scrubber reads as one element: "Room width" with its value in metres.
class ScrubberAccessible final : public QAccessibleWidget {
 public:
  explicit ScrubberAccessible(RoomWidthScrubber* w) : QAccessibleWidget(w, QAccessible::Slider) {}
  QString text(QAccessible::Text t) const override {
    auto* w = static_cast<RoomWidthScrubber*>(widget());
    if (t == QAccessible::Name) return q(StageRules::kRoomWidthName);
    if (t == QAccessible::Value) {
      return w->text().isEmpty() ? QString() : QString::fromStdString(StageRules::roomWidthValue(roomWidth(w)));
    }
    return QAccessibleWidget::text(t);
  }
  static double roomWidth(RoomWidthScrubber* w) { return w->property("roomWidthM").toDouble(); }
};

QAccessibleInterface* stageControlsFactory(const QString&, QObject* object) {
  if (auto* s = dynamic_cast<RoomWidthScrubber*>(object)) return new ScrubberAccessible(s);
  return nullptr;
}

}  // namespace

// ---- StageButtonLabel ----

QSize StageButtonLabel::size(const QString& text) {
  QFontMetricsF m(faceFont());
  return QSizeF(std::ceil(m.horizontalAdvance(text) + 2 * kPadding), kHeight).toSize();
}

void StageButtonLabel::paint(QPainter& p, const QRectF& rect, const QString& text, bool tinted, double fillOpacity,
                             const UiContext& context) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(rect), context.colour(D::stageInk, fillOpacity));
  p.setFont(faceFont());
  p.setPen(context.colour(tinted ? D::stageInk : D::stageInk2));
  ShapedText::draw(p, rect, Qt::AlignCenter | Qt::TextSingleLine, text);
  p.restore();
}

// ---- StageButton ----

StageButton::StageButton(UiContext& context, QString label, std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      context_(context),
      label_(std::move(label)),
      action_(std::move(action)),
      fill_(kHoverFade, StageButtonLabel::kRestFill),
      frames_(new TransitionFrames(this)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(label_);
  setFixedSize(sizeHint());
}

void StageButton::setLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  setAccessibleName(label_);
  setFixedSize(sizeHint());
  update();
}

QSize StageButton::sizeHint() const { return StageButtonLabel::size(label_); }

void StageButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (pressed_) p.setOpacity(kPressedOpacity);
  StageButtonLabel::paint(p, QRectF(rect()), label_, false, fill_.value(KitAnimation::now()), context_);
}

void StageButton::setHovering(bool hovering) {
  if (hovering == hovering_) return;
  hovering_ = hovering;
  const double target = hovering ? StageButtonLabel::kHoverFill : StageButtonLabel::kRestFill;
  if (KitAnimation::instant()) {
    fill_ = AnimatedValue(kHoverFade, target);
    update();
    return;
  }
  fill_.setTarget(target, KitAnimation::now());
  frames_->start([this] { return fill_.running(KitAnimation::now()); });
}

void StageButton::enterEvent(QEnterEvent*) { setHovering(true); }
void StageButton::leaveEvent(QEvent*) { setHovering(false); }

void StageButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  update();
}

void StageButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  update();
  // The whole capsule takes clicks.
  if (capsule(QRectF(rect())).contains(event->position()) && action_) action_();
}

// ---- HiddenSpeakersMenu ----

HiddenSpeakersMenu::HiddenSpeakersMenu(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), menu_(new QMenu(this)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setToolTip(q(StageRules::kHiddenHelp));
  refresh();
}

void HiddenSpeakersMenu::refresh() {
  const AppStore& store = *context_.store;
  face_ = QString::fromStdString(StageRules::hiddenFace(store.excludedDevices.get().size()));
  setAccessibleName(face_);
  menu_->clear();
  for (const auto& item : StageRules::hiddenItems(store.excludedDevices.get(), store.excludedNames.get())) {
    QAction* action = menu_->addAction(menuTitle(QString::fromStdString(item.title)));
    std::weak_ptr<AppStore> weak = context_.store;
    QObject::connect(action, &QAction::triggered, menu_, [weak, id = item.id] {
      if (auto s = weak.lock()) s->restoreDevice(id);
    });
  }
  setFixedSize(sizeHint());
  update();
}

QSize HiddenSpeakersMenu::sizeHint() const { return StageButtonLabel::size(face_); }

void HiddenSpeakersMenu::paintEvent(QPaintEvent*) {
  QPainter p(this);
  StageButtonLabel::paint(p, QRectF(rect()), face_, true, StageButtonLabel::kRestFill, context_);
}

void HiddenSpeakersMenu::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  menu_->popup(mapToGlobal(rect().bottomLeft()));
}

// ---- RoomWidthScrubber ----

RoomWidthScrubber::RoomWidthScrubber(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), affordance_(new ScrubAffordance(this, true, Shade{&D::stageInk3})) {
  static const bool installed = [] {
    QAccessible::installFactory(stageControlsFactory);
    return true;
  }();
  (void)installed;
  setAttribute(Qt::WA_TranslucentBackground);
  setToolTip(q(StageRules::kRoomWidthHelp));
  setAccessibleName(q(StageRules::kRoomWidthName));
  refresh();
}

QString RoomWidthScrubber::text() const {
  return QString::fromStdString(StageRules::roomWidthText(context_.store->roomWidthM.get()));
}

void RoomWidthScrubber::refresh() {
  setProperty("roomWidthM", context_.store->roomWidthM.get());
  setFixedSize(sizeHint());
  update();
}

QSize RoomWidthScrubber::sizeHint() const {
  QFontMetricsF m(scrubberFont());
  return QSizeF(std::ceil(m.horizontalAdvance(text())), kHeight).toSize();
}

void RoomWidthScrubber::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(scrubberFont());
  p.setPen(context_.colour(D::stageInk2));
  QFontMetricsF m(scrubberFont());
  const QRectF content(0, (height() - m.height()) / 2, m.horizontalAdvance(text()), m.height());
  p.drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  affordance_->paint(p, content, context_);
}

void RoomWidthScrubber::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  press_ = event->position();
  scrubbing_ = false;
}

void RoomWidthScrubber::mouseMoveEvent(QMouseEvent* event) {
  if (!press_) return;
  const QPointF d = event->position() - *press_;
  if (!scrubbing_ && std::hypot(d.x(), d.y()) < 1) return;  // a drag begins after 1 point
  scrubbing_ = true;
  AppStore& store = *context_.store;
  if (!base_) base_ = store.roomWidthM.get();
  store.roomWidthM.set(StageRules::scrubbedRoomWidth(base_, d.x()));
  refresh();
}

void RoomWidthScrubber::mouseReleaseEvent(QMouseEvent*) {
  press_.reset();
  base_.reset();
  scrubbing_ = false;
}
