// "Stage": the room stage (always dark) in four states: empty while scanning; the sample
// speakers stopped; live in Tune mode with levels, a selection with a trim tag, a lost speaker,
// a zone, the hidden menu and the width scrubber; a drop highlight.
#include "gallery/Gallery.hpp"
#include "nodes/list/NodeList.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/listen/SoundstageView.hpp"

namespace {

// Arranges a made-up room in the gallery's shared store and builds the stage view over it. The
// builder sets the store's fields for every state before it makes the view, since the store keeps
// what an earlier picture left. Only the live state goes on changing the store afterwards: it
// turns live on, scripts the levels in the recording engine and raises the tick last. Each speaker
// gets one channel, and its connection label comes from its id: "net:patio" is a Wi-Fi node,
// "left" is built in.
SpeakerDevice stageSpeaker(const std::string& id, const std::string& name, double x, double y, RoleSet roles,
                      DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d;
  d.id = id;
  d.name = name;
  d.conn = id.starts_with("net:") ? "Wi-Fi node" : "Built-in";
  d.status = status;
  d.x = x;
  d.y = y;
  d.chans.push_back(ChannelState{1, roles, 0.0});
  return d;
}

// The builder refers to these ids: "centre" is selected and trimmed, "sub" is the drop target, and
// the levels are keyed by id. Rename them in both places. "rear" is lost and "laptop" has no role,
// and neither gets a level.
std::vector<SpeakerDevice> room() {
  return {
      stageSpeaker("left", "Bookshelf L", 0.22, 0.3, {Role::L}),
      stageSpeaker("centre", "Soundbar", 0.5, 0.24, {Role::C}),
      stageSpeaker("right", "Bookshelf R", 0.78, 0.3, {Role::R}),
      stageSpeaker("sub", "Subwoofer", 0.62, 0.5, {Role::SUB}),
      stageSpeaker("rear", "Kitchen Speaker", 0.2, 0.82, {Role::RL}, DeviceStatus::lost),
      stageSpeaker("net:patio", "Patio", 0.84, 0.8, {Role::RR}),
      stageSpeaker("laptop", "Built-in Audio", 0.4, 0.6, {}),
  };
}

const GalleryRegistration roomStage{GalleryEntry{
    "Stage",
    {"empty-scanning", "stopped", "live-tune", "drop-highlight"},
    [](const std::string&) { return QSize(1000, 700); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      // Null when the store runs on another kind of engine; the trim and the levels are then
      // skipped and the rest still works.
      auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine);
      NetNode::setHostsOverride(
          std::vector<NetNode::Entry>{NetNode::Entry("net:patio", "10.0.0.9", "Patio", NetNode::kDefaultNodePort, true)});
      const bool live = state == "live-tune";
      // Off even for "live-tune", which turns it on only once the stage exists.
      store.live.set(false);
      store.scanning.set(state == "empty-scanning");
      store.mode.set(live ? ConsoleMode::tune : ConsoleMode::listen);
      store.speakers.set(state == "empty-scanning" ? std::vector<SpeakerDevice>{}
                         : state == "stopped"      ? sampleSpeakers()
                                                   : room());
      store.selected.set(live ? AppStore::IdSet{"centre"} : AppStore::IdSet{});
      // Both ids are excluded but only "tv" has a name below, so "den" covers an excluded device
      // without a stored name.
      store.excludedDevices.set(live ? AppStore::IdSet{"tv", "den"} : AppStore::IdSet{});
      store.excludedNames.set({{"tv", "Living-room TV"}});
      store.listenerX.set(0.5);
      store.listenerY.set(0.68);
      store.roomWidthM.set(4.6);
      if (engine) {
        // The engine's script outlives a picture, so levels from an earlier "live-tune" would
        // otherwise remain.
        engine->script.channelRms.clear();
        engine->script.measurement["centre"].levelTrimDB = -1.5;
      }
      auto stage = std::make_unique<SoundstageView>(ctx);
      stage->resize(1000, 700);
      stage->radarClock()->pin(0.2);  // the sweep at one angle in every image
      if (live) {
        // Levels arrive with the first tick after the stage shows.
        store.live.set(true);
        if (engine) {
          const std::map<std::string, double> levels{{"left", 0.4}, {"centre", 0.55}, {"right", 0.35},
                                                     {"sub", 0.6}, {"net:patio", 0.2}};
          for (const auto& [id, rms] : levels) engine->script.channelRms[{id, 0}] = rms;
        }
        // Comes after the levels, so whoever reacts to the tick finds them in place. Adding one
        // makes the value differ from the one before, whatever that was.
        store.tick.set(store.tick.get() + 1);
      }
      if (state == "drop-highlight") stage->setDropTarget("sub");
      return stage;
    },
}};

}  // namespace
