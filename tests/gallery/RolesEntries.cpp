// "RolesSection": one speaker expanded and one diverged among the summary lines; a linked group
// of two. "ArrangePopover": the arrange popover opened on "Voice anchor". On D.surface, as the
// inspector shows them.
#include <QPainter>

#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"
#include "ui/tune/ArrangeControl.hpp"
#include "ui/tune/RoleRow.hpp"
#include "ui/tune/RolesSection.hpp"

namespace {

// Shows the roles section and the arrange popover over one set of four speakers in the shared
// store. Each make function calls setUpRoles before it constructs its view, which replaces the
// speakers and selection of the entry before it. The section is an ordinary child of its ground,
// whereas the popover is a separate window, so PopoverShot keeps the control hidden and paints the
// popover's contents into itself.
constexpr int kRolesMargin = 14;

SpeakerDevice rolesSpeaker(const std::string& id, const std::string& name, std::vector<RoleSet> channels) {
  SpeakerDevice d;
  d.id = id;
  d.name = name;
  d.status = DeviceStatus::ready;
  int channel = 1;
  for (RoleSet roles : channels) d.chans.push_back(ChannelState{channel++, roles, 0.0});
  return d;
}

// The den's two channels share the SUB role but differ in trim (1.2 against 0), and the loft's
// single channel has no role. The old selection is dropped before the list changes and the new one
// set after, so it never refers to a speaker that is not listed.
void setUpRoles(AppStore& store, std::set<std::string> selected) {
  auto bar = rolesSpeaker("bar", "Living Room Bar", {RoleSet{Role::L}, RoleSet{Role::C}, RoleSet{Role::R}});
  bar.chans[1].trim = -3.5;
  auto den = rolesSpeaker("den", "Den Speaker", {RoleSet{Role::SUB}, RoleSet{Role::SUB}});
  den.chans[0].trim = 1.2;
  auto kitchen = rolesSpeaker("kitchen", "Kitchen", {RoleSet{Role::RL}});
  auto loft = rolesSpeaker("loft", "Loft", {RoleSet{}});
  store.live.set(false);
  store.selected.set({});
  store.speakers.set({bar, den, kitchen, loft});
  store.selected.set(std::move(selected));
}

const GalleryRegistration section{GalleryEntry{
    "RolesSection",
    {"expanded-and-diverged", "linked"},
    [](const std::string& state) { return QSize(380, state == "linked" ? 420 : 560); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      if (state == "linked") {
        setUpRoles(store, {"den", "kitchen"});
      } else {
        setUpRoles(store, {"bar", "den"});
      }
      auto ground = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kRolesMargin, kRolesMargin, kRolesMargin, kRolesMargin));
      auto* view = ground->add(new RolesSection(ctx));
      ground->layout()->addStretch(1);
      // The row is looked up by id and used without a check, so "den" must have a row in this
      // state.
      if (state != "linked") view->roleRow("den")->toggleExpanded();
      return ground;
    },
}};

// Draws the arrange control's popover, which is a window of its own.
class PopoverShot final : public QWidget {
 public:
  explicit PopoverShot(UiContext& ctx) : control_(new ArrangeControl(ctx, this)) {
    // A visible child would be painted over the shot; hidden, the control leaves only the popover
    // in the picture.
    control_->hide();
    control_->setLayout(ArrangeControl::Layout::anchor);
    control_->setOpen(true);
    control_->popover()->hide();
    control_->setOpen(true);  // the proposal, without showing a window
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The popover is in no layout here, so it is fitted to its contents before each drawing.
    control_->popover()->adjustSize();
    // Drawing only the children leaves out the window background, so the ground shows through. The
    // offset supplies the margin, which is why the Backdrop below has none.
    control_->popover()->render(&p, QPoint(kRolesMargin, kRolesMargin), QRegion(), QWidget::DrawChildren);
  }

 private:
  ArrangeControl* control_;
};

const GalleryRegistration arrange{GalleryEntry{
    "ArrangePopover",
    {"anchor"},
    [](const std::string&) { return QSize(300, 260); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      setUpRoles(*ctx.store, {});
      auto ground = std::make_unique<Backdrop>(ctx, D::ground);
      ground->add(new PopoverShot(ctx));
      return ground;
    },
}};

}  // namespace
