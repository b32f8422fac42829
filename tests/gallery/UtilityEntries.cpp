// "UtilityButtons": plain; a scene watch with the badge; video mode on, on D.ground.
// "ScenesMenu": the menu with both waiting sections and "Delete Scene".
// "PairingSheet": with a LAN address, and without one, on the popover's D.surface.
#include <QMenu>
#include <sys/socket.h>

#include "gallery/Gallery.hpp"
#include "platform/net/InterfaceAddresses.hpp"
#include "remote/RemoteServer.hpp"
#include "store/AppStore.hpp"
#include "ui/chrome/RemotePairView.hpp"
#include "ui/chrome/UtilityButtons.hpp"

namespace {

SpeakerDevice utilitySpeaker(std::string id, std::string name, std::string conn = {}) {
  SpeakerDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.status = DeviceStatus::ready;
  d.conn = std::move(conn);
  d.chans.push_back(ChannelState{1, RoleSet{}, 0.0});
  return d;
}

// Two scenes, "Evening" set with a newcomer, and, with held, a Wi-Fi node waiting for budget.
void arrangeScenes(AppStore& store, bool watch, bool held) {
  store.speakers.set({utilitySpeaker("kitchen", "Kitchen"), utilitySpeaker("porch", "Porch", "Wi-Fi node")});
  AppStore::SceneDef evening;
  evening.id = "s1";
  evening.name = "Evening";
  AppStore::SceneDef rock;
  rock.id = "s2";
  rock.name = "Rock & Roll";
  store.scenes.set({evening, rock});
  if (watch) {
    AppStore::SceneWatch w;
    w.sceneID = "s1";
    w.name = "Evening";
    w.newcomers = {{"kitchen", {{"L"}}}};
    store.sceneWatch.set(w);
  } else {
    store.sceneWatch.set(std::nullopt);
  }
  store.linkHold.set(held ? AppStore::RoleCodesMap{{"porch", {{"R"}}}} : AppStore::RoleCodesMap{});
}

const GalleryRegistration utilityButtons{GalleryEntry{
    "UtilityButtons",
    {"plain", "watch-badge", "video-on"},
    [](const std::string&) { return QSize(160, 44); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      arrangeScenes(store, state == "watch-badge", false);
      store.task.set(std::nullopt);
      store.videoMode.set(state == "video-on");
      auto ground = std::make_unique<Backdrop>(ctx, D::ground, QMargins(12, 8, 12, 8));
      ground->add(new UtilityButtons(ctx));
      return ground;
    },
}};

const GalleryRegistration scenesMenu{GalleryEntry{
    "ScenesMenu",
    {"sections"},
    [](const std::string&) { return QSize(380, 330); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      arrangeScenes(*ctx.store, true, true);
      UtilityButtons row(ctx);
      std::unique_ptr<QMenu> menu = row.buildScenesMenu();
      return menu;
    },
}};

const GalleryRegistration pairingSheet{GalleryEntry{
    "PairingSheet",
    {"with-address", "no-address"},
    [](const std::string& state) { return QSize(292, state == "no-address" ? 300 : 720); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      std::vector<InterfaceAddresses::Entry> list;
      if (state == "with-address") {
        InterfaceAddresses::Entry e;
        e.name = "eth0";
        e.family = AF_INET;
        e.address = "192.168.1.20";
        e.up = true;
        e.defaultRoute = true;
        list.push_back(e);
      }
      InterfaceAddresses::setSource([list] { return std::optional(list); });
      // A server that is never started: its port is the design port, its token a fresh one.
      RemoteServer::Options o;
      o.bindAddress = "127.0.0.1";
      o.advertise = false;
      if (!store.remote) store.remote = RemoteServer::make(ctx.store, 41110, o);
      auto panel = std::make_unique<Backdrop>(ctx, D::surface);
      panel->add(new RemotePairView(ctx));
      panel->layout()->addStretch();
      return panel;
    },
}};

}  // namespace
