// The web remote's state document over the store fixture: key counts, the stopped and live
// readings, the per-key rules and the stable text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LinkStoreFixture.hpp"
#include "model/EventLog.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/TierBook.hpp"
#include "store/RemoteStateWords.hpp"
#include "support/TempDir.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

using json = nlohmann::json;

namespace {

// Builds a role set from a plain list; the empty list gives a channel without roles, which the
// tests below treat as unrouted.
RoleSet roles(std::initializer_list<Role> list) {
  RoleSet set;
  for (Role r : list) set.insert(r);
  return set;
}

class RemoteState : public LinkStoreFixture {
 protected:
  // The hosts override is static and outlives a test, so it is dropped here. That comes before the
  // base TearDown, which destroys the responders whose ports the override lists.
  void TearDown() override {
    NetNode::setHostsOverride(std::nullopt);
    LinkStoreFixture::TearDown();
  }
};

// A node on one channel; routed when `routed` is true.
SpeakerDevice nodeOn(const std::string& uid, bool routed) {
  SpeakerDevice d = netNode(uid, routed ? RoleSet{Role::L} : RoleSet{});
  // The status follows the routing, the same pairing nodeSpeaker uses. A test that wants another
  // state, such as lost, overwrites it afterwards.
  d.status = routed ? DeviceStatus::connected : DeviceStatus::ready;
  return d;
}

// The entry of the node with that uid.
json nodeEntry(const json& doc, const std::string& uid) {
  for (const json& n : doc["nodes"])
    if (n["id"] == uid) return n;
  // A missing uid is recorded as a failure without stopping the test. The empty object returned
  // lets a caller's lookup yield null, so its own expectation fails as well and names the uid or
  // case.
  ADD_FAILURE() << "no node entry " << uid;
  return json::object();
}

// The document keys that must be present and null while there is neither a layout status nor a
// glide report. A new layout key belongs here as well as in the key counts 63 and 65.
const std::vector<std::string> kLayoutAndGlideKeys = {
    "layout_cover",      "layout_gate_open", "layout_gate_held",        "layout_canonical",
    "layout_canonical_held", "layout_additive", "layout_engaged_plan",  "layout_engaged",
    "layout_active",     "layout_gate",      "layout_glide_e",          "layout_glide_from",
    "layout_glide_to",   "layout_glide_start_block", "layout_glide_samples"};

}  // namespace

// Pins the shape of the document with no speakers, no nodes and nothing running. The counts are
// exact, so adding or dropping a key means changing them here and in the live test.
TEST_F(RemoteState, EmptyStoppedDocumentHasEveryKey) {
  auto store = makeStore();
  setSpeakers(*store, {});
  json doc = store->remoteSnapshot(false);
  // The keys of the design, and "simulated" (whether the speakers are the simulated audio system's).
  EXPECT_EQ(doc.size(), 63u);
  EXPECT_TRUE(doc.contains("simulated"));
  // The true argument adds two keys to the 63. One is "scene", which is written as null here and
  // not left out.
  EXPECT_EQ(store->remoteSnapshot(true).size(), 65u);
  EXPECT_TRUE(store->remoteSnapshot(true).contains("scene"));
  EXPECT_TRUE(store->remoteSnapshot(true)["scene"].is_null());
  EXPECT_EQ(doc["speakers"], json::array());
  EXPECT_EQ(doc["nodes"], json::array());
  EXPECT_EQ(doc["sender"].size(), 13u);
  EXPECT_EQ(doc["link"]["budget_mbps"], 30.0);
  // The JSON comparison treats 30 and 30.0 as equal, so the number's type needs a check of its
  // own. The same holds for the other is_number checks in these tests.
  EXPECT_TRUE(doc["link"]["budget_mbps"].is_number_float());
  // Not live: no engine reading; the dimmed Start's reason in the window's words.
  EXPECT_EQ(doc["sync"], "");
  EXPECT_FALSE(doc["canStart"].get<bool>());
  EXPECT_EQ(doc["startHelp"], store->startBlockedReason());
  EXPECT_EQ(doc["startFailure"], "");
  // The comparison with startBlockedReason would also pass with two empty strings; this makes sure
  // that a reason is given.
  EXPECT_FALSE(doc["startHelp"].get<std::string>().empty());
  // No source read yet: nothing to send transport commands to.
  EXPECT_FALSE(doc["controllable"].get<bool>());
  EXPECT_EQ(doc["folds"], json::array());
  EXPECT_EQ(doc["front"], json::object());
  EXPECT_EQ(doc["bus"], (json{{"voice", 0.0}, {"left", 0.0}, {"right", 0.0}}));
  EXPECT_TRUE(doc["b31_outside_loop_live"].is_null());
  EXPECT_TRUE(doc["layout_render_live"].is_null());
  for (const auto& key : kLayoutAndGlideKeys) {
    // This check has to come first and stop the test: indexing a non-const JSON object with an
    // absent key inserts a null, so the null check alone would pass for a key the document never
    // had.
    ASSERT_TRUE(doc.contains(key)) << key;
    EXPECT_TRUE(doc[key].is_null()) << key;
  }
  EXPECT_FALSE(doc["has_art"].get<bool>());
  EXPECT_EQ(doc["art_v"], 0);
  EXPECT_TRUE(doc["age"].is_number_integer());
}

TEST_F(RemoteState, StoppedSpeakerEntries) {
  auto store = makeStore();
  auto routed = makeSpeaker("a", {roles({Role::R, Role::C}), roles({})});
  // -1.25 is exact in binary, so rounding to one decimal meets a true tie: away from zero gives
  // -1.3, where half to even would give -1.2. The channel's own entry keeps -1.25 unrounded.
  routed.chans[0].trim = -1.25;
  auto unrouted = makeSpeaker("b", {roles({}), roles({})});
  auto lost = makeSpeaker("c", {roles({Role::L})}, DeviceKind::portable, DeviceStatus::lost);
  setSpeakers(*store, {routed, unrouted, lost});
  json doc = store->remoteSnapshot(false);
  ASSERT_EQ(doc["speakers"].size(), 2u);  // the lost device is left out
  const json& a = doc["speakers"][0];
  const json& b = doc["speakers"][1];
  EXPECT_EQ(a.size(), 23u);
  EXPECT_EQ(a["id"], "a");
  EXPECT_TRUE(a["routed"].get<bool>());
  EXPECT_EQ(a["trim"], -1.3);  // mean of the routed channels, 1 decimal, half away from zero
  ASSERT_EQ(a["chans"].size(), 2u);
  EXPECT_EQ(a["chans"][0].size(), 4u);
  // The set was built as R, C, yet the words come out as C, R, so the order in the document does
  // not depend on the order of assignment.
  EXPECT_EQ(a["chans"][0]["roles"], (json{"C", "R"}));
  EXPECT_EQ(a["chans"][0]["trim"], -1.25);
  // Without a level the document holds the integer 0; a measured level is a float. The live test
  // checks the other side of this rule.
  EXPECT_TRUE(a["rms"].is_number_integer());
  EXPECT_EQ(a["rms"], 0);
  EXPECT_TRUE(a["chans"][0]["rms"].is_number_integer());
  EXPECT_FALSE(a["limiting"].get<bool>());
  EXPECT_EQ(a["truth"], json::array());
  EXPECT_TRUE(a["azimuth_deg"].is_null());
  EXPECT_TRUE(a["azimuth_source"].is_null());
  EXPECT_EQ(a["status"], "ready");
  EXPECT_FALSE(b["routed"].get<bool>());
  // No channel of this speaker is routed, so there is nothing to average; the result is 0.0 and
  // not a division by zero.
  EXPECT_EQ(b["trim"], 0.0);
  EXPECT_EQ(b["chans"].size(), 2u);
}

// Fills the scripted engine with readings that have more digits than the document keeps, then
// checks the rounding, the words and the nulls. The second half changes only the glide report and
// the layout switch, to show which keys depend on each.
TEST_F(RemoteState, LiveDocumentReadsTheEngine) {
  auto speaker = makeSpeaker("a", {roles({Role::L}), roles({})});
  auto sleeper = makeSpeaker("s", {roles({Role::R})}, DeviceKind::portable, DeviceStatus::asleep);
  // Three precisions are in play: a speaker's level keeps three decimals (0.12345 gives 0.123), a
  // channel's keeps four (0.33333 gives 0.3333), and so do the bus levels, where -0.00005 rounds
  // away from zero to -0.0001.
  engine->script.rms["a"] = 0.12345;
  engine->script.channelRms[{"a", 0}] = 0.33333;
  engine->script.busLevels = BusLevels{0.123456, 0.5, -0.00005};
  engine->script.sourceMode = "discrete 7.1";
  engine->script.syncStatus = "locked";
  LayoutRenderStatus status;
  status.additive = true;
  status.engaged = true;
  status.coverMin = 0.12345;
  // The engine counts channels from 0 and the document from 1, so index 0 comes out under the key
  // "1", with -29.999 rounded to -30.0.
  status.devices["a"] = LayoutRenderStatus::Device{{{0, -29.999}}, "drawn"};
  engine->script.layoutRenderStatus = status;
  engine->script.layoutKernelState = LayoutKernelState::engaged;
  LayoutGlideReport glide;
  // 0.25 is exact as a float, so it still equals the double 0.25 after widening.
  glide.e = 0.25f;
  glide.started = true;
  glide.fromEngaged = true;
  glide.toEngaged = false;
  // Chosen to need more than 32 bits: 3 × 4294967296 + 7 = 12884901895. A value cut to 32 bits on
  // the way would read 7.
  glide.startBlock = (std::uint64_t{3} << 32) + 7;
  glide.glideSamples = 4800;
  engine->script.layoutGlide = glide;
  auto store = liveStore({speaker, sleeper});
  // The layout readings reach the document only while this switch is on; the last step of this
  // test turns it off.
  store->layoutFree.set(true);

  json doc = store->remoteSnapshot(false);
  EXPECT_EQ(doc.size(), 63u);
  EXPECT_EQ(doc["format"], "7.1");
  EXPECT_TRUE(doc["discrete"].get<bool>());
  // The window's compact sync word, the same on every face.
  EXPECT_EQ(doc["sync"], store->syncStatusCompact());
  EXPECT_EQ(doc["startHelp"], "");
  EXPECT_EQ(doc["bus"]["voice"], 0.1235);
  EXPECT_EQ(doc["bus"]["right"], -0.0001);
  // This reference and the one to the sleeper point into doc, so they hold only until doc is
  // assigned again further down.
  const json& a = doc["speakers"][0];
  EXPECT_EQ(a["rms"], 0.123);
  EXPECT_TRUE(a["rms"].is_number_float());
  EXPECT_EQ(a["chans"][0]["rms"], 0.3333);
  EXPECT_EQ(a["azimuth_deg"], (json{{"1", -30.0}}));  // only channels with roles
  EXPECT_EQ(a["azimuth_source"], "drawn");
  const json& s = doc["speakers"][1];
  EXPECT_TRUE(s["rms"].is_number_integer());  // asleep: no level
  EXPECT_TRUE(s["chans"][0]["rms"].is_number_integer());
  EXPECT_TRUE(s["azimuth_deg"].is_null());  // the status has no entry for it
  EXPECT_EQ(doc["layout_cover"], 0.123);
  EXPECT_EQ(doc["layout_engaged"], true);
  EXPECT_EQ(doc["layout_active"], true);
  EXPECT_EQ(doc["layout_gate"], "engaged");
  EXPECT_EQ(doc["layout_glide_e"], 0.25);
  // The two flags become words: true is "engaged" and false is "shipped".
  EXPECT_EQ(doc["layout_glide_from"], "engaged");
  EXPECT_EQ(doc["layout_glide_to"], "shipped");
  EXPECT_EQ(doc["layout_glide_start_block"].get<std::uint64_t>(), 12884901895u);
  EXPECT_EQ(doc["layout_glide_samples"], 4800);

  // A glide that has not started keeps its present value and its length. Its two ends and its
  // start block turn null, although the report still carries the earlier numbers.
  glide.started = false;
  engine->script.layoutGlide = glide;
  doc = store->remoteSnapshot(false);
  EXPECT_EQ(doc["layout_glide_e"], 0.25);
  EXPECT_EQ(doc["layout_glide_samples"], 4800);
  EXPECT_TRUE(doc["layout_glide_from"].is_null());
  EXPECT_TRUE(doc["layout_glide_to"].is_null());
  EXPECT_TRUE(doc["layout_glide_start_block"].is_null());

  // Without the layout switch there is no status at all.
  store->layoutFree.set(false);
  // The scripted engine still has its status, so these nulls come from the switch and not from an
  // absent reading.
  doc = store->remoteSnapshot(false);
  EXPECT_TRUE(doc["layout_gate"].is_null());
  EXPECT_TRUE(doc["speakers"][0]["azimuth_deg"].is_null());
}

// Two snapshots of an unchanged store must give the same text byte for byte, which covers key
// order and number form as well as values. A field that varies with the number of calls, or is
// filled in an unstable order, would break this.
TEST_F(RemoteState, StableTextStoppedAndLive) {
  auto stopped = makeStore();
  setSpeakers(*stopped, {makeSpeaker("a", {roles({Role::L})})});
  EXPECT_EQ(stopped->remoteSnapshot(false).dump(), stopped->remoteSnapshot(false).dump());
  auto live = liveStore({makeSpeaker("b", {roles({Role::L}), roles({Role::R})})});
  EXPECT_EQ(live->remoteSnapshot(true).dump(), live->remoteSnapshot(true).dump());
}

TEST_F(RemoteState, NodeEntryDefaults) {
  NetNode::setHostsOverride(
      std::vector<NetNode::Entry>{NetNode::Entry("net:n1", "127.0.0.1", "Kitchen", quietNodePort())});
  auto store = makeStore();
  // The device is lost, so it drops out of "speakers". Its node entry stays, because the nodes
  // come from the hosts list and not from the speakers.
  setSpeakers(*store, {makeSpeaker("net:n1", {roles({Role::L})}, DeviceKind::portable, DeviceStatus::lost)});
  json doc = store->remoteSnapshot(false);
  ASSERT_EQ(doc["nodes"].size(), 1u);
  const json& n = doc["nodes"][0];
  EXPECT_EQ(n.size(), 54u);
  EXPECT_EQ(n["id"], "net:n1");
  EXPECT_EQ(n["name"], "Kitchen");
  EXPECT_EQ(n["base_ms"], 560.0);
  EXPECT_EQ(n["tail_ms"], 40.0);
  // No pipe has been measured, so this is the fixed 440 that zoneBoundMs gives for an absent
  // reading.
  EXPECT_EQ(n["zone_bound_ms"], 440);
  EXPECT_EQ(n["tier"], json::object());
  EXPECT_TRUE(n["mbps"].is_number_integer());
  EXPECT_TRUE(n["hello_at"].is_null());
  EXPECT_FALSE(n["on_stage"].get<bool>());  // lost
  EXPECT_FALSE(n["asleep"].get<bool>());
  EXPECT_EQ(n["sig"], 0);
  EXPECT_EQ(n["send_rt"], "off");
  EXPECT_TRUE(n["clock_us"].is_null());  // no stream timed by a locked fit
  EXPECT_EQ(doc["speakers"], json::array());
}

// Gives one node a value from each source that feeds its entry: the polled status line, the
// per-node and shared settings, the tier book, the withheld mark and the time of the last hello.
TEST_F(RemoteState, NodeEntryReadsTheProbeTiersAndSettings) {
  const std::string uid = "net:den";
  NodeStatusResponder node;
  node.setReply("mode=2 ch=2 derr_us=-40 fill_ms=12 pipe_ms=700 auth=1 rej_auth=3");
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry(uid, "127.0.0.1", "Den", node.statPort())});
  settings->setDouble("netnode.base.ms." + uid, -1);  // negative: falls through to the shared key
  settings->setDouble("netnode.base.ms", 300);
  // The node's own key decides the tail, in place of the 40 ms seen in the defaults test.
  settings->setDouble("netnode.tail.ms." + uid, 25);
  auto store = makeStore();
  auto probe = NetNodeProbe::forNode(uid);
  // The poll has to end and the loop has to be drained before the snapshot, or the entry could be
  // built without the status line's values.
  probe->kick();
  probe->waitForPolls();
  loop.drain();
  NetNode::setSentTier(uid, NetNode::Tier{2, true, false});
  NetNode::setWithheld(uid, true);
  // The hello lies 2.6 s before the loop's clock. The document gives its age in whole seconds, so
  // it reads 3.0.
  store->setHelloAt(uid, loop.wallNow() - std::chrono::milliseconds(2600));

  json n = store->remoteSnapshot(false)["nodes"][0];
  // The withheld mark and the sent tier are static and keyed by uid. They are taken back at once;
  // n is a copy, so the expectations below still see the values from the snapshot.
  NetNode::setWithheld(uid, false);
  NetNode::setSentTier(uid, std::nullopt);
  EXPECT_EQ(n.size(), 54u);
  EXPECT_TRUE(n["seen"].get<bool>());
  EXPECT_EQ(n["mode"], 2);
  EXPECT_EQ(n["derr_us"], -40);
  EXPECT_EQ(n["fill_ms"], 12);
  EXPECT_TRUE(n["auth"].get<bool>());
  EXPECT_TRUE(n["auth_known"].get<bool>());
  EXPECT_EQ(n["rej_auth"], 3);
  EXPECT_EQ(n["sig"], 1);  // no signature level reported, auth on
  EXPECT_EQ(n["zone_bound_ms"], 0);
  EXPECT_EQ(n["base_ms"], 300.0);
  EXPECT_EQ(n["tail_ms"], 25.0);
  EXPECT_EQ(n["tier"], (json{{"lanes", 2}, {"fmt", "s32"}, {"dup", false}}));
  EXPECT_EQ(n["mbps"], 3.38);
  EXPECT_TRUE(n["withheld"].get<bool>());
  EXPECT_EQ(n["hello_at"], 3.0);
  EXPECT_EQ(n["status"], "mode=2 ch=2 derr_us=-40 fill_ms=12 pipe_ms=700 auth=1 rej_auth=3");
  EXPECT_FALSE(n["playing"].get<bool>());  // not live
}

TEST(RemoteStateWords, PureRules) {
  using namespace RemoteStateWords;
  // Halves go away from zero on both sides, hence 3 and -3 and not the 2 and -2 of half to even.
  EXPECT_EQ(rounded(2.5, 0), 3.0);
  EXPECT_EQ(rounded(-2.5, 0), -3.0);
  // JSON has no NaN, so a value that is not a number is given as null.
  EXPECT_TRUE(roundedOrNull(std::numeric_limits<double>::quiet_NaN(), 2).is_null());
  // The word is the layout number after "discrete" when there is one, and a bare "discrete" stays
  // as it is. Anything else here, the empty mode included, reads as 2.0.
  for (auto [mode, word] : std::vector<std::pair<std::string, std::string>>{
           {"discrete 7.1", "7.1"}, {"discrete 5.1", "5.1"}, {"discrete", "discrete"},
           {"stereo 2.0 → upmix", "2.0"}, {"", "2.0"}})
    EXPECT_EQ(formatWord(mode), word) << mode;
  // The rates fit 0.768 Mbit/s per 16-bit lane, twice that per 32-bit lane, plus 0.3072 per
  // stream, all doubled with duplicates. Two wide lanes: 3.072 + 0.3072 = 3.3792, so 3.38. The
  // lane count acts as if held to 1 through 6: eight lanes give (4.608 + 0.3072) × 2 = 9.8304, and
  // none give 0.768 + 0.3072 = 1.0752.
  EXPECT_EQ(tierMbps(NetNode::Tier{2, true, false}), 3.38);
  EXPECT_EQ(tierMbps(NetNode::Tier{8, false, true}), 9.83);
  EXPECT_EQ(tierMbps(NetNode::Tier{0, false, false}), 1.08);
  // The bound is what the measured pipe leaves of 650 ms, in whole milliseconds. A pipe of 700
  // leaves 0 and not -50, a negative pipe counts as 0 and leaves all 650, and 99.5 leaves 550.
  // Without a reading the result is a fixed 440.
  EXPECT_EQ(zoneBoundMs(std::nullopt), 440);
  EXPECT_EQ(zoneBoundMs(700.0), 0);
  EXPECT_EQ(zoneBoundMs(-20.0), 650);
  EXPECT_EQ(zoneBoundMs(99.5), 550);
  // The version lies in 0 to 999999 and depends on the text alone: the last check builds the same
  // text from two pieces and must get the same number.
  EXPECT_LT(artVersion("t|a|b"), 1000000);
  EXPECT_GE(artVersion("t|a|b"), 0);
  EXPECT_EQ(artVersion("t|a|b"), artVersion(std::string("t|a|") + "b"));
}

TEST(RemoteStateWords, GateWords) {
  LayoutRenderStatus engaged;
  engaged.engaged = true;
  engaged.additive = true;
  LayoutRenderStatus coverage;
  coverage.additive = true;
  // Copied from the coverage status, so the additive flag stays on and one flag alone makes the
  // difference. The open status below is built the same way.
  LayoutRenderStatus canonical = coverage;
  canonical.canonical = true;
  LayoutRenderStatus open = coverage;
  open.gateOpen = true;
  LayoutRenderStatus notAdditive;
  using K = LayoutKernelState;
  // A kernel of nullopt stands for having no kernel state to go by.
  struct Case {
    LayoutRenderStatus status;
    std::optional<K> kernel;
    std::string word;
  };
  // The status picks the group of words and the kernel state refines it. An engaged status reads
  // "engaged" only once the kernel is engaged too; before that it is still waiting. Under coverage
  // and canonical only a glide-out adds anything, so coverage with an engaged kernel stays plain
  // "coverage".
  for (const Case& c : std::vector<Case>{
           {engaged, K::glideOut, "bus-wait (warming)"},
           {engaged, K::engaged, "engaged"},
           {engaged, std::nullopt, "bus-wait (warming)"},
           {open, K::discreteWait, "bus-wait (discrete input)"},
           {open, K::glideIn, "gliding in"},
           {open, K::discreteWaitGlideOut, "bus-wait (discrete input; gliding out)"},
           {open, K::warmingGlideOut, "bus-wait (warming; gliding out)"},
           {coverage, K::glideOut, "coverage (gliding out)"},
           {coverage, K::engaged, "coverage"},
           {canonical, K::glideOut, "canonical (gliding out)"},
           {notAdditive, std::nullopt, "additive-law off"},
       })
    EXPECT_EQ(RemoteStateWords::layoutGateWord(c.status, c.kernel), c.word) << c.word;
}

TEST_F(RemoteState, RecentEventsKeepTheLast200) {
  TempDir tmp;
  auto log = std::make_shared<EventLog>(tmp.path(), 1 << 20);
  // The shared log is process-wide, so the one in place is kept and put back before the first
  // assertion. An early return could otherwise leave later tests with a log in a deleted folder.
  auto previous = EventLog::shared();
  EventLog::setShared(log);
  auto store = makeStore();
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(500000);
  for (int i = 0; i < 250; ++i)
    log->append(LifeEvent(t0 + std::chrono::seconds(i), "note", std::nullopt, "e" + std::to_string(i), {}));
  json events = json::parse(store->recentEventsJSON());
  EventLog::setShared(previous);
  // Of the events e0 to e249 the last 200 remain, e50 to e249, oldest first. The size check stops
  // the test before front and back are read from a list of the wrong length.
  ASSERT_EQ(events.size(), 200u);
  EXPECT_NE(events.front().dump().find("e50"), std::string::npos);
  EXPECT_NE(events.back().dump().find("e249"), std::string::npos);
}

// The preset has a word only when at least one speaker is routed, all routed ones share the preset
// and none of them is custom; otherwise it is empty.
TEST_F(RemoteState, PresetIsTheArraysCommonPreset) {
  struct Case {
    const char* what;
    std::vector<std::pair<Preset, bool>> routed;  // preset, custom
    // Picked so that counting it by mistake would show: it differs from the shared preset in the
    // first case, and it is the only preset there is in the last.
    Preset unrouted;
    std::string word;
  };
  for (const Case& c : std::vector<Case>{
           {"common", {{Preset::movie, false}, {Preset::movie, false}}, Preset::night, "Movie"},
           {"mixed", {{Preset::movie, false}, {Preset::night, false}}, Preset::movie, ""},
           {"one custom", {{Preset::movie, false}, {Preset::movie, true}}, Preset::movie, ""},
           {"none routed", {}, Preset::party, ""},
       }) {
    SCOPED_TRACE(c.what);
    auto store = makeStore();
    std::vector<SpeakerDevice> list;
    for (const auto& [preset, custom] : c.routed) {
      list.push_back(makeSpeaker("r" + std::to_string(list.size()), {roles({Role::L})}));
      list.back().preset = preset;
      list.back().presetIsCustom = custom;
    }
    list.push_back(makeSpeaker("u", {roles({})}));  // an unrouted speaker never counts
    list.back().preset = c.unrouted;
    setSpeakers(*store, list);
    EXPECT_EQ(store->remoteSnapshot(false)["preset"], c.word);
  }
}

TEST_F(RemoteState, WholeHomeStepIsTheLargestZoneLagInForce) {
  // A zone whose measured pipe leaves 40 ms of the playout budget.
  answerNodes({{"net:den", "Den", "mode=2 ch=2 pipe_ms=610", true}});
  // The pipe of 610 ms leaves 650 - 610 = 40 ms, the figure expected below.
  auto store = makeStore();
  setSpeakers(*store, {nodeOn("net:den", true)});
  store->wholeHome.initialise(true);
  json doc = store->remoteSnapshot(false);
  EXPECT_EQ(doc["wholehome_ms"], 40);
  EXPECT_TRUE(doc["wholehome_ms"].is_number_integer());
  store->videoMode.initialise(true);  // video mode keeps the array's own timing
  EXPECT_EQ(store->remoteSnapshot(false)["wholehome_ms"], 0);
}

TEST_F(RemoteState, PositionRunsOnWithTheClock) {
  auto store = makeStore();
  store->nowPositionBase.set(30);
  store->nowPositionAt.set(loop.wallNow());
  store->nowDuration.set(200);
  store->nowPlaying.set(true);
  struct Case {
    // Seconds added to the clock before this row's snapshot. They add up over the rows, so the
    // rows depend on their order.
    double advance;
    double duration;
    bool playing;
    double pos;
  };
  // From a base of 30: after 4.4 s the position is 34.4, shown as 34; after 5.6 s in all it is
  // 35.6, shown as 36. The third row caps that same 35.6 at a duration of 33, and the paused row
  // ignores the elapsed time and gives 30 again.
  for (const Case& c : std::vector<Case>{
           {4.4, 200, true, 34},   // extrapolated, whole seconds
           {1.2, 200, true, 36},   // 35.6 rounds up
           {0, 33, true, 33},      // never past the duration
           {0, 200, false, 30},    // paused: the reading itself
       }) {
    loop.advance(c.advance);
    store->nowDuration.set(c.duration);
    store->nowPlaying.set(c.playing);
    EXPECT_EQ(store->remoteSnapshot(false)["pos"], c.pos) << c.advance << " " << c.duration;
  }
}

TEST_F(RemoteState, NodeTierIsTheSentOneElseThePlannedOne) {
  answerNodes({{"net:a", "A", "mode=2 ch=2 dup=0"}, {"net:b", "B", "mode=2 ch=2 dup=0"}});
  auto store = makeStore();
  setSpeakers(*store, {nodeOn("net:a", true), nodeOn("net:b", false)});
  // Without a planned tier for the routed node the first row would have nothing to show, so the
  // test stops here. The other node is unrouted and serves as the one with neither tier.
  ASSERT_EQ(store->linkPlannedTiers().count("net:a"), 1u);
  struct Case {
    const char* what;
    std::string uid;
    std::optional<NetNode::Tier> sent;
    json tier;
    json mbps;
  };
  for (const Case& c : std::vector<Case>{
           {"planned", "net:a", std::nullopt, {{"lanes", 2}, {"fmt", "s16"}, {"dup", false}}, 1.84},
           {"sent", "net:a", NetNode::Tier{2, true, false}, {{"lanes", 2}, {"fmt", "s32"}, {"dup", false}}, 3.38},
           {"neither", "net:b", std::nullopt, json::object(), 0},
       }) {
    SCOPED_TRACE(c.what);
    NetNode::setSentTier(c.uid, c.sent);
    json n = nodeEntry(store->remoteSnapshot(false), c.uid);
    // Taken back in each round, so a row without a sent tier never sees the one before it.
    NetNode::setSentTier(c.uid, std::nullopt);
    EXPECT_EQ(n["tier"], c.tier);
    EXPECT_EQ(n["mbps"], c.mbps);
    // With no tier the rate is the integer 0, and with one it is a float; the equality above does
    // not tell the two apart.
    EXPECT_EQ(n["mbps"].is_number_integer(), c.mbps.is_number_integer());
  }
}

TEST_F(RemoteState, LinkHeldIsTheStoresHeldList) {
  answerNodes({{"net:held", "Held", "mode=2"}, {"net:routed", "Routed", "mode=2"}, {"net:gone", "Gone", "mode=2"}});
  auto store = makeStore();
  SpeakerDevice gone = nodeOn("net:gone", false);
  // This node is unrouted like the held one, so only its lost status keeps it from being held. The
  // routed node likewise fails on one condition alone.
  gone.status = DeviceStatus::lost;
  setSpeakers(*store, {nodeOn("net:held", false), nodeOn("net:routed", true), gone});
  // Every node has a hold entry; only the listed, unrouted, not lost one is held.
  store->linkHold.set({{"net:held", {{"L"}}}, {"net:routed", {{"L"}}}, {"net:gone", {{"L"}}}});
  json doc = store->remoteSnapshot(false);
  for (auto [uid, held] : std::vector<std::pair<std::string, bool>>{
           {"net:held", true}, {"net:routed", false}, {"net:gone", false}})
    EXPECT_EQ(nodeEntry(doc, uid)["link_held"], held) << uid;
}

TEST_F(RemoteState, NodeGradeIsTheNodesOwnGrade) {
  // Not on the stage: the grade is built from the probe, with the zone lag and the connection.
  answerNodes({{"net:den", "Den", "mode=2 ch=2 derr_us=10 pipe_ms=610", true},
               {"net:pi", "Pi", "mode=2 ch=2 derr_us=10"}});
  auto store = makeStore();
  // Only one node is listed as a speaker, so the other one's grade cannot come from a device.
  setSpeakers(*store, {nodeOn("net:pi", true)});
  json doc = store->remoteSnapshot(false);
  const json den = nodeEntry(doc, "net:den")["grade"];
  EXPECT_EQ(den["cls"], "zone");
  // The lag in the label is again 650 - 610 = 40 ms.
  EXPECT_EQ(den["label"], "zone · +40 ms");
  // The document must carry the same grade the store gives when asked directly. The fixed words
  // checked above keep two equally empty grades from passing.
  for (const std::string uid : {"net:den", "net:pi"})
    EXPECT_EQ(nodeEntry(doc, uid)["grade"], json(AppStore::gradeDict(store->gradeForNode(uid)))) << uid;
}
