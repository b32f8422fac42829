// The grade ladder through the store's names, and the store's own grading facts: the mic
// arrival, video-mode parking, link holds and the base latency of an unlisted node.
#include <cmath>
#include <cstdint>
#include <limits>

#include "StoreFixture.hpp"
#include "platform/Text.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

namespace {

using NS = GradeSample::NodeSample;
using Hold = GradeSample::LinkHoldNumbers;

// Leaves isNet and node at their defaults, so the ladder has only the connection name and the
// latency to judge by.
GradeSample local(const std::string& conn, int64_t lat) {
  GradeSample s;
  s.conn = conn;
  s.lat = lat;
  return s;
}

// An empty n means no status sample was ever taken. It differs from a sample whose first field is
// false, but the ladder rows expect unseen for both.
GradeSample node(const std::string& conn, int64_t lat, std::optional<NS> n) {
  GradeSample s = local(conn, lat);
  s.isNet = true;
  s.node = n;
  return s;
}

// A node that answered: derr is in microseconds and fill in milliseconds, so seen(2, -59, 150)
// reads as ±59 µs with a 150 ms buffer. The last field, the seconds of silence, stays empty.
NS seen(int mode, int64_t derr, int64_t fill) { return NS{true, mode, derr, fill, std::nullopt}; }

// One sample and the grade expected for it. The label must match whole, while reasonHas need only
// occur somewhere in the reason. The name also goes into the id that entryPointDevice builds.
struct Row {
  std::string name;
  GradeSample s;
  GradeClass cls;
  GradeLink link;
  std::string label;
  std::string reasonHas;
};

// The position and number of the rows matter to LadderRowsAndTheirLaws: it reads "wired 12" as
// rows[3] and counts 26 rows, 11 of them held, parked or lost. Adding or moving a row means
// updating those numbers.
std::vector<Row> ladderRows() {
  // 24.1 of 30.0 Mbps are taken and 8.3 more are needed, 32.4 in all, so the node does not fit.
  // The "lanes cut" row needs only 1.8, which would fit at 25.9, and its reason names lanes 3 and
  // 4 instead.
  const Hold held{24.1, 30.0, 8.3, {}};
  // Takes the sample by value, so that rows built from the shared locked sample cannot change it
  // for one another.
  auto with = [](GradeSample s, auto change) {
    change(s);
    return s;
  };
  const GradeSample locked = node("Wi-Fi node", 176, seen(2, -59, 150));
  // Many rows sit on an edge. 40 ms still counts as array and 41 does not; a deadline error of
  // 1000 µs is already steering; the smallest int64 has no positive counterpart, so a plain
  // absolute value would overflow. The rows with two states fix the precedence: lost over parked,
  // parked over held, and a scene hold over a link hold.
  return {
      {"node derr Int.min (no trap)", node("Wi-Fi node", 176, seen(2, std::numeric_limits<int64_t>::min(), 150)),
       GradeClass::steering, GradeLink::steering, "steering · fill-steered, 150 ms", "not deadline-locked"},
      {"link held, lanes cut", with(locked, [](GradeSample& s) { s.linkHold = Hold{24.1, 30.0, 1.8, {3, 4}}; }),
       GradeClass::held, GradeLink::array, "held · link budget", "lanes 3, 4 are routed"},
      {"displayport 41 (long path)", local("DisplayPort", 41), GradeClass::bestEffort, GradeLink::bestEffort,
       "best effort · DisplayPort, 41 ms", "over the 40 ms"},
      {"wired 12", local("Built-in", 12), GradeClass::array, GradeLink::array, "array · Built-in, 12 ms",
       "reported by the system at 12 ms"},
      {"wired 12 mic-measured", with(local("Built-in", 12), [](GradeSample& s) { s.micArrivalMs = 3.0; }),
       GradeClass::array, GradeLink::array, "array · Built-in, 12 ms", "measured by the mic (arrival +3 ms)"},
      {"usb 41 reported", local("USB", 41), GradeClass::bestEffort, GradeLink::bestEffort, "best effort · USB, 41 ms",
       "USB path reported by the system at 41 ms"},
      {"wired at 40", local("Wired", 40), GradeClass::array, GradeLink::array, "array · wired, 40 ms",
       "inside the 40 ms"},
      {"wired 41", local("USB", 41), GradeClass::bestEffort, GradeLink::bestEffort, "best effort · USB, 41 ms",
       "over the 40 ms"},
      {"airplay 2000", local("AirPlay", 2000), GradeClass::bestEffort, GradeLink::bestEffort,
       "best effort · AirPlay, 2000 ms", "2000 ms"},
      {"bluetooth 34", local("Bluetooth", 34), GradeClass::bestEffort, GradeLink::bestEffort,
       "best effort · Bluetooth", "jitter"},
      {"bluetooth 5 (still BT)", local("Bluetooth", 5), GradeClass::bestEffort, GradeLink::bestEffort,
       "best effort · Bluetooth", "pilot tracker"},
      {"node locked", locked, GradeClass::array, GradeLink::array, "array · deadline-locked, ±59 µs", "±59 µs"},
      {"node steering", node("Ethernet", 176, seen(1, 0, 23)), GradeClass::steering, GradeLink::steering,
       "steering · fill-steered, 23 ms", "23 ms buffer"},
      {"node derr at 1 ms", node("Wi-Fi node", 176, seen(2, 1000, 150)), GradeClass::steering, GradeLink::steering,
       "steering · fill-steered, 150 ms", "not deadline-locked"},
      {"node unseen", node("Wi-Fi node", 560, NS{false, 2, 0, 0, std::nullopt}), GradeClass::unseen,
       GradeLink::unseen, "unseen · node not answering", "not answering"},
      {"node no sample", node("Wi-Fi node", 560, std::nullopt), GradeClass::unseen, GradeLink::unseen,
       "unseen · node not answering", "powered"},
      {"lost bluetooth", with(local("Bluetooth", 34), [](GradeSample& s) { s.lost = true; }), GradeClass::lost,
       GradeLink::bestEffort, "lost · reconnecting…", "90 s"},
      {"lost outranks parked", with(local("Built-in", 12), [](GradeSample& s) { s.lost = s.parked = true; }),
       GradeClass::lost, GradeLink::array, "lost · reconnecting…", "Built-in, 12 ms"},
      {"parked bluetooth", with(local("Bluetooth", 34), [](GradeSample& s) { s.parked = true; }), GradeClass::parked,
       GradeLink::bestEffort, "parked · video mode", "jitter unbounded"},
      {"parked steering node", with(node("Wi-Fi node", 176, seen(1, 0, 23)), [](GradeSample& s) { s.parked = true; }),
       GradeClass::parked, GradeLink::steering, "parked · video mode", "fill-steered, 23 ms"},
      {"parked outranks held",
       with(local("Bluetooth", 34), [](GradeSample& s) { s.parked = true; s.sceneName = "Movie night"; }),
       GradeClass::parked, GradeLink::bestEffort, "parked · video mode", "restores"},
      {"scene held", with(local("Bluetooth", 34), [](GradeSample& s) { s.sceneName = "Movie night"; }),
       GradeClass::held, GradeLink::bestEffort, "held · new to scene", "“Movie night”"},
      {"link held", with(locked, [&](GradeSample& s) { s.linkHold = held; }), GradeClass::held, GradeLink::array,
       "held · link budget", "24.1 of 30.0 Mbps"},
      {"link held words", with(locked, [&](GradeSample& s) { s.linkHold = held; }), GradeClass::held,
       GradeLink::array, "held · link budget", "free a speaker, or raise the limit in Engineer"},
      {"link held needs", with(node("Wi-Fi node", 176, seen(1, 0, 23)), [&](GradeSample& s) { s.linkHold = held; }),
       GradeClass::held, GradeLink::steering, "held · link budget", "needs 8.3 Mbps"},
      {"scene outranks link",
       with(locked, [&](GradeSample& s) { s.sceneName = "Party"; s.linkHold = held; }), GradeClass::held,
       GradeLink::array, "held · new to scene", "Party"},
  };
}

// Recasts a row as a listed device so that AppStore::linkSample can be tried on it. Only the
// connection, the latency and the lost status carry over, not parking, scene or link hold, so the
// caller compares the link class alone.
SpeakerDevice entryPointDevice(const Row& row) {
  SpeakerDevice d = makeSpeaker("h32:" + row.name, {RoleSet{}}, DeviceKind::mini,
                                row.s.lost ? DeviceStatus::lost : DeviceStatus::ready);
  d.conn = row.s.conn;
  d.lat = static_cast<double>(row.s.lat);
  return d;
}

}  // namespace

// Adds nothing of its own, but the tests that write settings or host entries rely on the base
// fixture giving each of them a fresh set.
class StoreGrades : public StoreFixture {};

TEST_F(StoreGrades, LadderRowsAndTheirLaws) {
  const auto rows = ladderRows();
  // An assertion that stops the test, because rows[3] is indexed further down.
  ASSERT_EQ(rows.size(), 26u);
  int overStates = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AppStore::Grade g = AppStore::grade(row.s);
    EXPECT_EQ(g.cls, row.cls);
    EXPECT_EQ(g.link, row.link);
    EXPECT_EQ(g.label, row.label);
    EXPECT_NE(g.reason.find(row.reasonHas), std::string::npos) << g.reason;
    // Lengths are counted in characters, not bytes, since signs such as ± and µ take two bytes
    // each in UTF-8.
    EXPECT_TRUE(g.reason.ends_with(".") && Text::characterCount(g.reason) >= 40) << g.reason;
    // Wordings that must not come back into any reason.
    for (const char* retired : {"by CoreAudio", "free a node", "raise the budget"}) {
      EXPECT_EQ(g.reason.find(retired), std::string::npos) << g.reason;
    }
    // The locked badge "array · locked, ±59 µs" takes 22 of the 26 characters.
    EXPECT_LE(Text::characterCount(g.badge), 26u) << g.badge;
    if (g.cls == GradeClass::array && row.s.isNet) {
      EXPECT_TRUE(g.badge.starts_with(Text::truncate(g.label, 4)) || g.badge.starts_with("locked")) << g.badge;
    }
    if (!row.s.isNet) {
      // Checked in both directions: a local output has the array link exactly when it is not
      // Bluetooth and is at most 40 ms. Bluetooth at 5 ms therefore fails, and a lost Built-in at
      // 12 ms still passes, as this is the link and not the class.
      EXPECT_EQ(row.s.conn != "Bluetooth" && row.s.lat <= 40, g.link == GradeLink::array);
      EXPECT_EQ(AppStore::grade(AppStore::linkSample(entryPointDevice(row))).link, row.link);
    }
    // The ladder's over-states never change the link class.
    if (row.cls == GradeClass::held || row.cls == GradeClass::parked || row.cls == GradeClass::lost) {
      ++overStates;
      // Strips the over-states and grades again. The parked steering node, for example, has class
      // parked and link steering, and must keep the steering link once parked is cleared.
      GradeSample plain = row.s;
      plain.lost = plain.parked = false;
      plain.sceneName.reset();
      plain.linkHold.reset();
      EXPECT_EQ(AppStore::grade(plain).link, row.link);
    }
  }
  // Without this count the check above could be skipped for every row and the test would still
  // pass.
  EXPECT_EQ(overStates, 11);

  const auto dict = AppStore::gradeDict(AppStore::grade(rows[3].s));
  ASSERT_EQ(rows[3].name, "wired 12");
  // Exactly cls, label and reason: the badge and the link class are not exported.
  EXPECT_EQ(dict.size(), 3u);
  EXPECT_EQ(dict.at("cls"), "array");
  EXPECT_TRUE(dict.count("label") && dict.count("reason"));

  const GradeSample p1 = node("Wi-Fi node", 176, seen(2, -59, 150));
  const GradeSample p2 = node("Wi-Fi node", 176, seen(1, 0, 150));
  EXPECT_EQ(AppStore::grade(p1).badge, "array · locked, ±59 µs");
  EXPECT_EQ(AppStore::grade(p2).badge, "steering · 150 ms");
  EXPECT_EQ(AppStore::grade(p2).label, "steering · fill-steered, 150 ms");
}

TEST_F(StoreGrades, AsleepAndDarkNodeSamples) {
  // The node does not answer but has a known silence of 34 s, which turns the wording from "not
  // answering" into "asleep".
  GradeSample asleep = node("Wi-Fi node", 176, NS{false, 1, 0, 0, 34});
  const auto g = AppStore::grade(asleep);
  EXPECT_EQ(g.label, "unseen · asleep, silent 34 s");
  EXPECT_EQ(g.badge, "asleep · 34 s");
  EXPECT_EQ(AppStore::grade(node("Wi-Fi node", 176, std::nullopt)).badge, "unseen · not answering");
}

TEST_F(StoreGrades, ZoneLagGradesZoneAnsweringOrNotAndLostOutranksIt) {
  GradeSample zone = node("Wi-Fi node", 176, seen(2, 0, 150));
  // Mode 2 with no deadline error is the shape that grades as array elsewhere; the lag alone makes
  // it a zone.
  zone.zoneLagMs = 300;
  EXPECT_EQ(AppStore::grade(zone).cls, GradeClass::zone);
  EXPECT_EQ(AppStore::grade(zone).badge, "zone · +300 ms");
  zone.node.reset();
  EXPECT_EQ(AppStore::grade(zone).badge, "zone · not answering");
  zone.lost = true;
  EXPECT_EQ(AppStore::grade(zone).cls, GradeClass::lost);
}

TEST_F(StoreGrades, DeviceGradePicksUpTheStoreFacts) {
  auto store = makeStore();
  // At 41 ms over USB this is just past the 40 ms limit, so it starts as best effort and each
  // later state shows up against that.
  SpeakerDevice wired = makeSpeaker("usb:a", {RoleSet{Role::L}});
  wired.conn = "USB";
  wired.lat = 41;
  // The channel carries no role, which a link hold needs in order to count.
  SpeakerDevice held = makeSpeaker("net:pi", {RoleSet{}});
  held.conn = "Wi-Fi node";
  held.lat = 176;
  setSpeakers(*store, {wired, held});

  // The mic arrival of a local output comes from the engine's measurement.
  engine->script.measurement["usb:a"].measuredArrivalMs = 7.4;
  // The measured 7.4 ms is shown rounded, as +7 ms.
  EXPECT_NE(store->grade(listedDevice(*store, "usb:a")).reason.find("measured by the mic (arrival +7 ms)"),
            std::string::npos);

  // A stash row parks only while video mode is on.
  store->setVideoStash({{"usb:a", {{"L"}}}});
  EXPECT_EQ(store->grade(listedDevice(*store, "usb:a")).cls, GradeClass::bestEffort);
  store->videoMode.initialise(true);
  EXPECT_EQ(store->grade(listedDevice(*store, "usb:a")).label, "parked · video mode");

  // A link hold counts only while the node is unrouted and not lost.
  store->linkHold.set({{"net:pi", {{"L"}}}});
  EXPECT_EQ(store->grade(listedDevice(*store, "net:pi")).label, "held · link budget");
  EXPECT_NE(store->grade(listedDevice(*store, "net:pi")).reason.find("This computer’s Wi-Fi is full at "),
            std::string::npos);
  held.status = DeviceStatus::lost;
  // The list holds copies, so a change to the local device reaches the store only when the list is
  // set again.
  setSpeakers(*store, {wired, held});
  EXPECT_EQ(store->grade(listedDevice(*store, "net:pi")).cls, GradeClass::lost);
  held.status = DeviceStatus::ready;
  // The status went back to ready first, so the new role is the only thing that can end the hold,
  // whose entry is still in place.
  held.chans[0].roles = RoleSet{Role::R};
  setSpeakers(*store, {wired, held});
  EXPECT_NE(store->grade(listedDevice(*store, "net:pi")).cls, GradeClass::held);

  // A listed node grades as its device.
  EXPECT_EQ(store->gradeForNode("net:pi"), store->grade(listedDevice(*store, "net:pi")));

  // A scene newcomer is held.
  AppStore::SceneWatch watch;
  watch.name = "Party";
  watch.newcomers["usb:a"] = {{"L"}};
  // Video mode has to go off first: the stash row of usb:a is still there, and parked outranks
  // held. Unlike a link hold, a scene hold applies although the device is routed to L.
  store->videoMode.initialise(false);
  store->sceneWatch.initialise(watch);
  EXPECT_EQ(store->grade(listedDevice(*store, "usb:a")).label, "held · new to scene");
}

TEST_F(StoreGrades, UnlistedNodeLatencyChain) {
  auto store = makeStore();
  // A negative base is unusable and is passed over. With no general base set either, the latency
  // falls back to 560 ms.
  settings->setDouble("netnode.base.ms.net:far", -1);
  EXPECT_EQ(store->gradeForNode("net:far").label, "unseen · node not answering");
  EXPECT_EQ(AppStore::nodeLatencyMs("net:far", *NetNodeProbe::forNode("net:far")), 560);
  // The node's own entry is still -1, so the general base is the next usable value.
  settings->setDouble("netnode.base.ms", 300);
  EXPECT_EQ(AppStore::nodeLatencyMs("net:far", *NetNodeProbe::forNode("net:far")), 300);

  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The first usable of the three values wins. Empty, NaN, infinite and negative ones are skipped,
  // and 560 remains when none is left.
  EXPECT_EQ(AppStore::nodeLatencyMs(176.5, 90, 300), 176.5);
  EXPECT_EQ(AppStore::nodeLatencyMs(nan, std::nullopt, 300), 300);
  EXPECT_EQ(AppStore::nodeLatencyMs(std::nullopt, nan, 300), 300);
  EXPECT_EQ(AppStore::nodeLatencyMs(std::nullopt, -1, std::nullopt), 560);
  EXPECT_EQ(AppStore::nodeLatencyMs(inf, std::nullopt, inf), 560);
}

TEST_F(StoreGrades, VideoStashRoundTripsSortedAndUnreadableDataReadsEmpty) {
  auto store = makeStore();
  // Codes are sorted within a channel, but the channels keep their order, and an empty one keeps
  // its slot so that the later ones stay matched to their channels.
  store->setVideoStash({{"a", {{"R", "L"}, {}}}, {"b", {{"SUB"}}}});
  const auto stash = store->videoStash();
  ASSERT_EQ(stash.size(), 2u);
  EXPECT_EQ(stash.at("a"), (AppStore::RoleCodes{{"L", "R"}, {}}));
  auto bytes = settings->dataValue("videoStash");
  ASSERT_TRUE(bytes);
  // Pins the stored bytes themselves, not just that the store can read back what it wrote.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), R"({"a":[["L","R"],[]],"b":[["SUB"]]})");

  // An id that is not valid UTF-8 still encodes, and the other rows stay.
  store->setVideoStash({{"bad\xff", {{"L"}}}, {"good", {{"C"}}}});
  EXPECT_EQ(store->videoStash().count("good"), 1u);

  // Three ways to be unreadable: no JSON at all, an array where the object belongs, and a number
  // where a role code belongs. They are written straight to the settings, past setVideoStash.
  for (std::string junk : {"not json", "[1,2]", R"({"a":[[1]]})"}) {
    settings->setData("videoStash", AppStore::Bytes(junk.begin(), junk.end()));
    EXPECT_TRUE(store->videoStash().empty()) << junk;
  }
}

TEST_F(StoreGrades, RoutingAParkedNodeByHandSaysItRejoinsOnlyWhenSteering) {
  // Holds the responders to the end of the test so that their ports go on answering.
  std::vector<std::unique_ptr<NodeStatusResponder>> nodes;
  std::vector<NetNode::Entry> entries;
  for (const auto& [uid, reply] : std::vector<std::pair<std::string, std::string>>{
           {"net:steer", "mode=1 derr_us=0 fill_ms=23 ch=2"}, {"net:lock", "mode=2 derr_us=-59 fill_ms=150 ch=2"}}) {
    nodes.push_back(std::make_unique<NodeStatusResponder>());
    nodes.back()->setReply(reply);
    // Both nodes share the loopback address, so each needs its own status port. substr(4) drops
    // "net:", which leaves "steer" and "lock" as names.
    entries.emplace_back(uid, "127.0.0.1", uid.substr(4), nodes.back()->statPort());
  }
  NetNode::setHostsOverride(entries);
  for (const auto& e : entries) {
    NetNodeProbe::forNode(e.uid)->kick();
    // Waits for the reply to arrive; otherwise the grades asserted below would race with the poll.
    NetNodeProbe::forNode(e.uid)->waitForPolls();
  }
  auto store = makeStore();
  SpeakerDevice steer = makeSpeaker("net:steer", {RoleSet{}});
  SpeakerDevice lock = makeSpeaker("net:lock", {RoleSet{}});
  steer.conn = lock.conn = "Wi-Fi node";
  setSpeakers(*store, {steer, lock});
  // The two nodes must differ in link class here, since that difference alone decides whether the
  // notice appears.
  ASSERT_EQ(store->grade(listedDevice(*store, "net:steer")).link, GradeLink::steering);
  ASSERT_EQ(store->grade(listedDevice(*store, "net:lock")).link, GradeLink::array);
  store->videoMode.initialise(true);
  store->setVideoStash({{"net:steer", {{"L"}}}, {"net:lock", {{"R"}}}});

  store->toggleRole("net:steer", 1, Role::L);
  EXPECT_EQ(store->videoStash().count("net:steer"), 0u);
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("net:steer re-joins with its full latency — video mode no longer covers it."));
  // Counted after the first toggle has posted its notice, so an equal size later shows that the
  // locked node added no row.
  const auto count = store->activityLog->size();
  // A locked node leaves the stash in the same way but silently, as the notice is only for one
  // that comes back steering.
  store->toggleRole("net:lock", 1, Role::R);
  EXPECT_EQ(store->videoStash().count("net:lock"), 0u);
  EXPECT_EQ(store->activityLog->size(), count);
}
