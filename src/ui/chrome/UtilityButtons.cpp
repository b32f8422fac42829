/*
 * Draws a row of four glyph buttons and keeps their look in step with the AppStore. Clicks on the
 * activity, phone and video buttons flip a store flag, while the scenes button opens a menu built
 * from the store at that moment. Changes come back through storeSignal to refresh(), which pushes
 * symbol, highlight, badge and enabled state into the buttons. A click therefore does not touch a
 * button's look directly; it changes the store and the look follows.
 */
#include "ui/chrome/UtilityButtons.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/bridge/QtString.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "ui/chrome/ActivityPopover.hpp"
#include "ui/kit/KitMenu.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/Popover.hpp"
#include "ui/chrome/RemotePairView.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"
#include "uilogic/ChromeBarRules.hpp"

namespace U = UtilityButtonRules;

namespace {

constexpr int kButtonRowSpacing = 4;
constexpr double kBadgeSize = 7;
constexpr double kBadgeRing = 1.5;
constexpr double kBadgeLeft = 5;
constexpr double kBadgeDown = 3;
constexpr double kBadgeHidden = 0.00001;
const Spring kBadgeSpring{0.3, 0.7};


}  // namespace

// The badge spring starts at 0, so a new button shows no badge until setBadge(true).
GlyphButton::GlyphButton(UiContext& context, QString symbol, std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      context_(context),
      symbol_(std::move(symbol)),
      action_(std::move(action)),
      badge_(kBadgeSpring, 0),
      frames_(new TransitionFrames(this)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
}

// Like the other setters, returns early when nothing changes, so refresh() can call them all on
// every store change without needless repaints.
void GlyphButton::setSymbol(const QString& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
}

void GlyphButton::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  update();
}

void GlyphButton::setBadge(bool shown) {
  // Compares with the target, not the value on screen, so repeating the same request in
  // mid-animation does not restart the spring.
  if ((badge_.target() > 0.5) == shown) return;
  badge_.setTarget(shown ? 1 : 0, KitAnimation::now());
  frames_->start([this] { return badge_.running(KitAnimation::now()); });
}

// Affects painting only; the button still takes clicks unless it is also disabled.
void GlyphButton::setOpacity(double opacity) {
  if (opacity == opacity_) return;
  opacity_ = opacity;
  update();
}

void GlyphButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setOpacity(opacity_);
  const QRectF r(0, 0, kWidth, kHeight);
  if (on_) p.fillPath(capsule(r), context_.colour(D::raised));
  Symbols::draw(p, symbol_.toStdString(), r.center(), 12, FontWeight::medium, context_.colour(on_ ? D::ink : D::ink2));
  const double shown = badge_.value(KitAnimation::now());
  if (shown > 0.001) {
    // Centred 5 points in from the trailing edge and 3 down from the top, scaled and faded.
    const double scale = std::max(kBadgeHidden, shown);
    const QPointF centre(kWidth - kBadgeLeft, kBadgeDown);
    const double size = kBadgeSize * scale;
    const QRectF outer(centre.x() - size / 2, centre.y() - size / 2, size, size);
    p.save();
    // QPainter::setOpacity() replaces the earlier value, so the button's own opacity is multiplied
    // in again. Only the opacity is clamped: a spring value of 1.05 draws a dot 7.35 points wide
    // at no more than opacity_.
    p.setOpacity(opacity_ * std::clamp(shown, 0.0, 1.0));
    p.setPen(Qt::NoPen);
    p.setBrush(context_.colour(D::ink));
    p.drawEllipse(outer);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(context_.colour(D::raised), kBadgeRing * scale));
    // Half the pen width, so the ring's outer edge meets the dot's edge. At full size a 1.5 ring
    // on a 7-point dot leaves 4 points of ink showing.
    const double inset = kBadgeRing * scale / 2;
    p.drawEllipse(outer.adjusted(inset, inset, -inset, -inset));
    p.restore();
  }
}

void GlyphButton::mousePressEvent(QMouseEvent* event) { click_.press(*event); }

void GlyphButton::mouseReleaseEvent(QMouseEvent* event) {
  // The capsule is the click area, so the corners outside its curve do not count. release() is
  // called first so that the gesture sees the event even when there is no action.
  if (click_.release(*event, capsule(QRectF(rect()))) && action_) action_();
}

UtilityButtons::UtilityButtons(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The click handlers keep this bare pointer, so the store must outlive the buttons.
  AppStore* store = context_.store.get();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kButtonRowSpacing);

  activity_ = new GlyphButton(context_, q(U::kActivitySymbol), [store] { store->showActivity.set(!store->showActivity.get()); });
  activity_->setToolTip(q(U::kActivityHelp));
  activity_->setAccessibleName("Activity");
  scenes_ = new GlyphButton(context_, q(U::kScenesSymbol), [this] { openScenesMenu(); });
  scenes_->setAccessibleName("Scenes");
  phone_ = new GlyphButton(context_, q(U::kPhoneSymbol), [store] { store->showRemote.set(!store->showRemote.get()); });
  phone_->setToolTip(q(U::kPhoneHelp));
  phone_->setAccessibleName("Phone remote");
  video_ = new GlyphButton(context_, q(U::videoSymbol(false)), [store] { store->videoMode.set(!store->videoMode.get()); });
  video_->setToolTip(q(U::kVideoHelp));
  video_->setAccessibleName("Video mode");
  for (GlyphButton* b : {activity_, scenes_, phone_, video_}) row->addWidget(b, 0, Qt::AlignVCenter);

  using P = StoreProp;
  // The popover is tied to the same flag that the button flips, so the two share one open or
  // closed state.
  activityPopover_ = new Popover(context_, activity_, Popover::storeFlag(*store, &AppStore::showActivity),
                                 new ActivityPopover(context_), storeChanges({P::showActivity}));
  phonePopover_ = new Popover(context_, phone_, Popover::storeFlag(*store, &AppStore::showRemote),
                              new RemotePairView(context_), storeChanges({P::showRemote}));
  // This list has to cover whatever refresh() reads; a property missing here would leave a button
  // showing an old state. showActivity is absent because refresh() does not use it.
  context_.storeSignal->watch(this, storeChanges({P::sceneWatch, P::speakers, P::linkHold, P::showRemote, P::videoMode, P::task}),
                              [this] { refresh(); });
  refresh();
}

UtilityButtons::~UtilityButtons() = default;

void UtilityButtons::refresh() {
  const AppStore& s = *context_.store;
  const bool newcomers = !s.sceneNewcomerIDs().empty();
  const bool held = !s.linkHeldIDs().empty();
  // An empty value means no scene is being watched: the button is not highlighted and the help
  // text gets no name.
  const auto& watch = s.sceneWatch.get();
  scenes_->setOn(watch.has_value());
  scenes_->setBadge(U::badgeShown(newcomers, held));
  scenes_->setToolTip(QString::fromStdString(
      U::scenesHelp(held, newcomers, watch ? std::optional<std::string>(watch->name) : std::nullopt)));
  phone_->setOn(s.showRemote.get());
  const bool video = s.videoMode.get();
  video_->setSymbol(q(U::videoSymbol(video)));
  video_->setOn(video);
  video_->setAccessibleDescription(q(U::videoAccessibleValue(video)));
  const bool taskRuns = s.task.get().has_value();
  // Disabling stops the clicks but does not change the look, as paintEvent() ignores the enabled
  // state; the opacity does the dimming.
  video_->setEnabled(!taskRuns);
  video_->setOpacity(taskRuns ? ChromeBarRules::kDisabledOpacity : 1.0);
}

namespace {

// Adds the items in order and calls itself for submenus, so nesting can go to any depth.
void addItems(QMenu& menu, const std::vector<U::MenuItem>& items, AppStore* store) {
  using Kind = U::MenuItem::Kind;
  for (const auto& item : items) {
    switch (item.kind) {
      case Kind::separator: menu.addSeparator(); break;
      case Kind::inert: menu.addAction(menuTitle(QString::fromStdString(item.title)))->setEnabled(false); break;
      case Kind::submenu: {
        QMenu* sub = menu.addMenu(menuTitle(QString::fromStdString(item.title)));
        // A submenu is a QMenu of its own, so the look is set on it separately.
        setKitMenuLook(*sub);
        addItems(*sub, item.children, store);
        break;
      }
      case Kind::action: {
        QAction* a = menu.addAction(menuTitle(QString::fromStdString(item.title)));
        // Unchecked items are not made checkable, so they are plain actions.
        if (item.checked) {
          a->setCheckable(true);
          a->setChecked(true);
        }
        if (item.destructive) markDestructive(*a);
        // The handler keeps its own copy, so it does not depend on the item list lasting until the
        // click. With the menu as context object, the connection ends when that menu is destroyed.
        U::MenuAction action = item.action;
        QObject::connect(a, &QAction::triggered, &menu, [store, action] { U::perform(*store, action); });
        break;
      }
    }
  }
}

}  // namespace

// Builds the menu without showing it; the caller owns the result.
std::unique_ptr<QMenu> UtilityButtons::buildScenesMenu() {
  auto menu = std::make_unique<QMenu>();
  setKitMenuLook(*menu);
  addItems(*menu, U::scenesMenu(*context_.store), context_.store.get());
  return menu;
}

void UtilityButtons::openScenesMenu() {
  // popup() returns at once, so menu_ has to keep the menu alive while it is open. The next
  // opening replaces it and deletes the old one.
  menu_ = buildScenesMenu();
  menu_->popup(scenes_->mapToGlobal(QPoint(0, scenes_->height())));
}
