// "ChainStrip": full and stopped; live with a healing node (the node link's highlight pulses);
// compact; the two problem buttons; live across the smallest and the default window
// ("live-1180x820", "live-1500x1000"), where the chips give way. On D.ground, as the window shows
// it under the chrome bar.
// "FormatHero": with artwork; without; "discrete 9.1.6" with a wide node, over a window-sized
// D.ground.
#include <QHBoxLayout>

#include "appservices/Permissions.hpp"
#include "gallery/Gallery.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/TierBook.hpp"
#include "store/AppStore.hpp"
#include "support/nodes/NodeStatusResponder.hpp"
#include "support/ui/FixedPermissionProbe.hpp"
#include "support/store/RecordingEngine.hpp"
#include "support/store/ScriptedDiscovery.hpp"
#include "ui/chrome/ChainStrip.hpp"
#include "ui/chrome/FormatHero.hpp"
#include "ui/paint/FrameClock.hpp"

namespace {

// Puts the shared store back as the other entries expect it when the view goes.
class ChainStripRestore final : public QObject {
 public:
  ChainStripRestore(QObject* parent, AppStore& store) : QObject(parent), store_(store) {}
  ~ChainStripRestore() override {
    store_.showFormatHero.set(false);
    store_.live.set(false);
    store_.syncTracking.set(false);
    store_.speakers.set({});
    store_.nowTitle.set("");
    store_.nowArtist.set("");
    store_.nowArtwork.set(nullptr);
    NetNode::clearSentTiers();
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  }

 private:
  AppStore& store_;
};

SpeakerDevice chainSpeaker(const std::string& id, const std::string& name, const std::string& conn) {
  SpeakerDevice d;
  d.id = id;
  d.name = name;
  d.conn = conn;
  d.status = DeviceStatus::connected;
  d.chans = {ChannelState{1, RoleSet{Role::L}}, ChannelState{2, RoleSet{Role::R}}};
  return d;
}

// A routed node "Den" whose last two status replies show healed frames.
void healingNode(AppStore& store) {
  NodeStatusResponder responder;
  NetNode::setHostsOverride(
      std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", responder.statPort(), false)});
  store.speakers.set({chainSpeaker("b1", "Desk speakers", "Built-in"), chainSpeaker("net:den", "Den", "Wi-Fi node")});
  auto probe = NetNodeProbe::forNode("net:den");
  for (const char* reply : {"healed=0 concealed=0", "healed=40 concealed=40"}) {
    responder.setReply(reply);
    probe->kick();
    probe->waitForPolls();
  }
}

const GalleryRegistration chainStrip{GalleryEntry{
    "ChainStrip",
    {"full-stopped", "live-healing", "compact", "tap-missing", "microphone-off", "live-1180x820", "live-1500x1000"},
    [](const std::string& state) {
      if (state == "live-1180x820") return QSize(1180, 42 + 24);
      if (state == "live-1500x1000") return QSize(1500, 42 + 24);
      return QSize(state == "compact" ? 900 : 1240, 42 + 24);
    },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      if (auto discovery = std::dynamic_pointer_cast<ScriptedDiscovery>(store.discovery))
        discovery->tapIsPresent = state != "tap-missing";
      if (auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine))
        engine->script.sourceMode = state == "full-stopped" || state == "tap-missing" ? "stereo 2.0 \u2192 upmix"
                                                                                      : "discrete 7.1.4";
      const bool windowWide = state == "live-1180x820" || state == "live-1500x1000";
      if (state == "live-healing" || windowWide) healingNode(store);
      store.syncTracking.set(windowWide);
      store.live.set(state == "live-healing" || state == "compact" || windowWide);
      const auto mic = state == "microphone-off" ? PermissionProbe::MicAuthorization::denied
                                                 : PermissionProbe::MicAuthorization::authorized;
      auto ground = std::make_unique<Backdrop>(ctx, D::ground, QMargins(12, 12, 12, 12));
      new ChainStripRestore(ground.get(), store);
      auto* strip = ground->add(
          new ChainStrip(ctx, ChainStrip::Services{nullptr, nullptr, std::make_shared<FixedPermissionProbe>(mic)}));
      // Half-way through a healing pass, so the highlight shows in the picture.
      strip->frameClock().pin(820000000.0 + 0.55);
      return ground;
    },
}};

const GalleryRegistration formatHero{GalleryEntry{
    "FormatHero",
    {"artwork", "no-artwork", "discrete-wide-node"},
    [](const std::string&) { return QSize(760, 400); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine);
      auto ground = std::make_unique<Backdrop>(ctx, D::ground);
      new ChainStripRestore(ground.get(), store);
      ground->resize(760, 400);
      if (engine) engine->script.sourceMode = state == "discrete-wide-node" ? "discrete 9.1.6" : "stereo 2.0 \u2192 upmix";
      store.live.set(state != "no-artwork");
      store.showFormatHero.set(true);
      // The card's first now-playing poll is dropped: the picture shows the canned track below.
      store.nowPollGen.mutate([](int64_t& generation) { ++generation; });
      if (state == "artwork") {
        store.speakers.set({chainSpeaker("b1", "Desk speakers", "Built-in"), chainSpeaker("bt", "Boom", "Bluetooth")});
        store.nowTitle.set("Sample Song");
        store.nowArtist.set("Sample Artist");
        store.nowArtwork.set(AppStore::smokeArtwork());
      } else if (state == "discrete-wide-node") {
        store.speakers.set({chainSpeaker("b1", "Desk speakers", "Built-in"), chainSpeaker("net:den", "Den", "Wi-Fi node")});
        NetNode::setSentTier("net:den", NetNode::Tier{6, true, false});
      }
      new FormatHero(ctx, ground.get());
      return ground;
    },
}};

}  // namespace
