// "NodeSections": the node link section over the zone section, as the Tune inspector stacks them
// on D.surface. States: "locked-holes" (a deadline-locked wide node asking for signed packets,
// with a delivery hole and healed frames); "zone-wholehome" (a light zone set to 650 ms, which
// the receiver's ring holds to 440 ms, with whole-home on); "primary" (the Pi node, not
// answering: the empty status, the primary texts instead of the forget chip and zone choice).
#include "gallery/Gallery.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "store/AppStore.hpp"
#include "support/nodes/NodeStatusResponder.hpp"
#include "ui/tune/NodeLinkSection.hpp"

namespace {

// Puts the shared store and the node list back as the other entries expect them.
class RestoreNodes final : public QObject {
 public:
  RestoreNodes(QObject* parent, AppStore& store) : QObject(parent), store_(store) {}
  ~RestoreNodes() override {
    store_.speakers.set({});
    store_.wholeHome.initialise(false);
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  }

 private:
  AppStore& store_;
};

SpeakerDevice nodeSpeaker(const std::string& id, const std::string& name) {
  SpeakerDevice d;
  d.id = id;
  d.name = name;
  d.conn = "Wi-Fi node";
  d.status = DeviceStatus::connected;
  d.chans = {ChannelState{1, RoleSet{Role::L}}, ChannelState{2, RoleSet{Role::R}}};
  return d;
}

// Lists the node and feeds its probe the replies in order.
void answeringNode(AppStore& store, NetNode::Entry entry, const std::vector<std::string>& replies) {
  NodeStatusResponder responder;
  entry.port = responder.statPort();
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{entry});
  store.speakers.set({nodeSpeaker(entry.uid, entry.name)});
  NetNodeProbe::rebind(entry.uid);
  auto probe = NetNodeProbe::forNode(entry.uid);
  for (const auto& reply : replies) {
    responder.setReply(reply);
    probe->kick();
    probe->waitForPolls();
  }
}

const GalleryRegistration nodeSections{GalleryEntry{
    "NodeSections",
    {"locked-holes", "zone-wholehome", "primary"},
    [](const std::string&) { return QSize(420, 600); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      std::string uid = "net:study";
      if (state == "locked-holes") {
        answeringNode(store, NetNode::Entry("net:study", "127.0.0.1", "Study"),
                      {"mode=2 derr_us=-120 fill_ms=38 ch=2 fmt=s32 wide=1 dup=1 auth=1 drops=0 healed=0",
                       "mode=2 derr_us=-120 fill_ms=38 ch=2 fmt=s32 wide=1 dup=1 auth=1 drops=4800 underruns=3 "
                       "healed=96"});
      } else if (state == "zone-wholehome") {
        NetNode::Entry zone("net:attic", "127.0.0.1", "Attic", NetNode::kDefaultNodePort, true, 650, false);
        uid = zone.uid;
        answeringNode(store, zone, {"mode=1 fill_ms=640 ch=2 fmt=s16"});
        store.wholeHome.initialise(true);
      } else {
        const auto pi = NetNode::optInPiEntry();
        uid = pi.uid;
        answeringNode(store, pi, {"mode=2 derr_us=40 fill_ms=30 ch=2 fmt=s16"});
      }
      auto view = std::make_unique<Backdrop>(ctx, D::surface, QMargins(16, 16, 16, 16));
      view->add(new NodeLinkSection(ctx, uid));
      view->layout()->addSpacing(18);
      view->add(new ZoneSection(ctx, uid));
      view->layout()->addStretch(1);
      new RestoreNodes(view.get(), store);
      return view;
    }}};

}  // namespace
