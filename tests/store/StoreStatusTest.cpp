// The status sentences: the live pill, the chain strip's words, the sync regime, the calibration
// read-outs, the layout renderer, the node senders and the source; and the calibration source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "AnsweringNodes.hpp"
#include "StoreFixture.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/Hub.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

class StoreStatus : public StoreFixture {
 protected:
  // Writes the text as raw bytes without parsing it, so tests can store broken JSON. This is a
  // different stored form from settings->set with a JSON value, and some readers accept only one
  // of the two.
  void storeJSON(const std::string& key, const std::string& text) {
    settings->setData(key, Settings::Bytes(text.begin(), text.end()));
  }
};

class StoreCalSource : public StoreFixture {};

// The speaker is routed to the left role unless the caller passes channels; pass {{}} for an idle
// one. The name is set apart from the id so that tests can tell which of them a sentence uses.
SpeakerDevice named(const std::string& id, const std::string& name, std::vector<RoleSet> channels = {{Role::L}}) {
  SpeakerDevice d = makeSpeaker(id, std::move(channels));
  d.name = name;
  return d;
}

// The two times are in milliseconds, the 99th percentile first and the maximum second. Swapping
// them compiles without a warning, so keep the order in mind at the call sites.
NetNodeSender::Stats senderStats(NetNodeSender::RTState rt, double p99, double max, int64_t late, int64_t errors) {
  NetNodeSender::Stats s;
  s.rt = rt;
  s.lateP99Ms = p99;
  s.lateMaxMs = max;
  s.sendsLate = late;
  s.sendErrs = errors;
  return s;
}

}  // namespace

// The steps leave earlier state standing on purpose, so each new label also shows which row wins
// over the ones that still hold.
TEST_F(StoreStatus, StatusLabelTakesTheFirstRowThatHolds) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {Role::R}})});
  discovery->tapIsPresent = false;
  EXPECT_EQ(store->statusLabel(), "Idle · system audio not connected");
  discovery->tapIsPresent = true;
  EXPECT_EQ(store->statusLabel(), "Idle");
  store->lastFailure.set(AppStore::TaskFailure{TaskKind::cal, "Calibration failed.", {}});
  EXPECT_EQ(store->statusLabel(), "Idle");  // a failed task is no failed start
  // A failure without a kind is a failed start, and only that one changes the label.
  store->lastFailure.set(AppStore::TaskFailure{std::nullopt, "No tap.", {}});
  EXPECT_EQ(store->statusLabel(), "Idle · start failed");
  // The failed start is still recorded, so "nothing routed" ranks above "start failed".
  setSpeakers(*store, {makeSpeaker("a", {{}})});
  EXPECT_EQ(store->statusLabel(), "Idle · nothing routed");

  // Every routed channel on a lost speaker still reads live, with 0 channels.
  setSpeakers(*store, {makeSpeaker("gone", {{Role::L}, {Role::R}}, DeviceKind::portable, DeviceStatus::lost),
                       makeSpeaker("idle", {{}})});
  store->live.set(true);
  EXPECT_EQ(store->statusLabel(), "Live · 48 kHz · 0 ch");
  auto soloed = makeSpeaker("b", {{Role::C}});
  soloed.solo = true;
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {Role::R}}), soloed});
  // The count adds up channels, not speakers: two on "a" and one on "b" make 3. One soloed speaker
  // is enough for the suffix.
  EXPECT_EQ(store->statusLabel(), "Live · 48 kHz · 3 ch · solo");
  // Live is still true here, so starting ranks above it.
  store->starting.set(true);
  EXPECT_EQ(store->statusLabel(), "Starting…");
}

// On the simulated audio system the terminal's line counts only the simulated speakers (those
// there) and names a routed network node apart: it is a real one.
TEST_F(StoreStatus, TheSimulatedLineCountsOnlySimulatedSpeakers) {
  auto store = makeStore();
  // The audio system is shared by the whole process. It is put back right after the line is read
  // and before the check, so the simulated one does not reach later tests.
  setSharedAudioSystem(std::make_shared<SimAudioSystem>());
  setSpeakers(*store, {named("a", "Left"), named("b", "Right"), named("net:kitchen", "Kitchen"),
                       makeSpeaker("gone", {{Role::C}}, DeviceKind::portable, DeviceStatus::lost)});
  const std::string line = store->audioStartLine();
  setSharedAudioSystem(nullptr);
  // Of four speakers, "a" and "b" count as simulated, the network node is named apart and the lost
  // one is left out. The search starts in the middle of the sentence, so the words before it are
  // not fixed by this test.
  EXPECT_NE(line.find("): no speaker of this computer will play; 2 speakers simulated; network node Kitchen is real."),
            std::string::npos)
      << line;
}

TEST_F(StoreStatus, ChainStripWordsFollowTheSourceAndTheSeparation) {
  auto store = makeStore();
  // The rows sit on the limits: 0.15 is still the plain mix, 0.85 is still blended, and 0.851 is
  // already full extraction. The percentage is rounded on its own, so 0.125 shows 13% and both
  // 0.85 and 0.851 show 85% under different words.
  const std::tuple<double, const char*, const char*> table[] = {
      {0.0, "Plain mix", "0% separation"},       {0.15, "Plain mix", "15% separation"},
      {0.125, "Plain mix", "13% separation"}, {0.5, "Blended extraction", "50% separation"},
      {0.85, "Blended extraction", "85% separation"},  {0.851, "Full extraction", "85% separation"},
      {1.0, "Full extraction", "100% separation"},
  };
  for (const auto& [separation, action, detail] : table) {
    store->separation.set(separation);
    EXPECT_EQ(store->engineAction(), action) << separation;
    EXPECT_EQ(store->engineDetail(), detail) << separation;
  }
  EXPECT_EQ(store->formatDetail(), "stereo → upmix");
  // The separation is still 1.0 from the last row, so these answers show that a discrete source
  // overrides it.
  engine->script.sourceMode = "discrete 5.1";
  EXPECT_EQ(store->formatDetail(), "discrete channels");
  EXPECT_EQ(store->engineAction(), "Direct routing");
  EXPECT_EQ(store->engineDetail(), "extraction bypassed");

  EXPECT_EQ(store->roomSummary(), "0 speakers");
  // A speaker counts once when at least one of its channels has a role; the idle one does not
  // count. The lost speaker below does count, so this number is about the routing and not about
  // who can play.
  setSpeakers(*store, {makeSpeaker("a", {{}, {Role::L}}), makeSpeaker("idle", {{}})});
  EXPECT_EQ(store->roomSummary(), "1 speaker");
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}}), makeSpeaker("b", {{Role::R}}),
                       makeSpeaker("gone", {{Role::C}}, DeviceKind::portable, DeviceStatus::lost)});
  EXPECT_EQ(store->roomSummary(), "3 speakers");
}

TEST_F(StoreStatus, DiscreteDetailPicksAFoldOfTheLayout) {
  auto store = makeStore();
  struct Case {
    const char* mode;
    std::vector<std::string> folds;
    bool wides;
    const char* expected;
  };
  // With a 7.1.4 source a fold of the heights comes first, even while the wides are active.
  // Otherwise the wides fold is named only while the wides carry sound, and the rears fold is the
  // next choice. A heights fold means nothing for a 5.1 source, so with quiet wides that row ends
  // at "extraction bypassed".
  const Case cases[] = {
      {"discrete 7.1.4", {"wides → fronts", "rears → sides", "tops → array"}, false, "tops → array"},
      {"discrete 7.1.4", {"wides → fronts", "height → array"}, true, "height → array"},
      {"discrete 7.1.4", {"wides → fronts", "rears → sides"}, false, "rears → sides"},
      {"discrete 5.1", {"wides → fronts", "rears → sides"}, false, "rears → sides"},
      {"discrete 5.1", {"wides → fronts", "rears → sides"}, true, "wides → fronts"},
      {"discrete 5.1", {"tops → array", "wides → fronts"}, false, "extraction bypassed"},
      {"discrete 5.1", {}, true, "extraction bypassed"},
  };
  for (const auto& c : cases) {
    engine->script.sourceMode = c.mode;
    engine->script.activeFolds = c.folds;
    // The fold list says what the engine would fold; this flag says whether the wides are in use
    // right now. The pairs of rows that differ only in this flag depend on it.
    engine->script.tapActivity.wides = c.wides;
    EXPECT_EQ(store->engineDetail(), c.expected) << c.mode << " " << c.folds.size() << " " << c.wides;
  }
}

TEST_F(StoreStatus, SyncRegimeTextsWithoutNodes) {
  auto store = makeStore();
  setSpeakers(*store, {netNode("net:status-sync", RoleSet{Role::L})});
  // The compact form keeps the first part and the lip part of this sentence and drops the others,
  // while the chip and the full form pass it on unchanged. A text without a lip part, such as
  // "acquiring", stays whole.
  engine->script.syncStatus = "locked · ±0.4 ms · drift 2 ppm · lip 12 ms vs video · 3 sends";
  store->syncTracking.set(true);
  EXPECT_EQ(store->syncStatusCompact(), "locked · lip 12 ms vs video");
  EXPECT_EQ(store->syncStatusRegimeChip(), engine->script.syncStatus);
  EXPECT_EQ(store->syncStatusRegime(), engine->script.syncStatus);
  engine->script.syncStatus = "acquiring";
  EXPECT_EQ(store->syncStatusCompact(), "acquiring");

  store->syncTracking.set(false);
  EXPECT_EQ(store->syncStatusCompact(), "tracking off");
  EXPECT_EQ(store->syncStatusRegimeChip(), "tracking off");
  EXPECT_EQ(store->syncStatusRegime(), "tracking off (manual)");

  // Tracking is still off, but with auto-arm on that means "held by the clocks" and no longer
  // "manual". The assertion after it makes sure that setting auto-arm did not turn tracking on by
  // itself, which would send the texts down the other branch.
  store->syncAutoArm.set(true);
  ASSERT_FALSE(store->syncTracking.get());
  EXPECT_EQ(store->syncStatusRegime(),
            "held open-loop: clock discipline + calibration (auto · no Bluetooth-class member)");
  EXPECT_EQ(store->syncStatusCompact(), "clock-locked · auto");
  EXPECT_EQ(store->syncStatusRegimeChip(), "clock-locked · auto · calibration holds");
  // An unlocked node clock is reported only while live. When idle the words stay "clock-locked ·
  // auto", as the first check shows before live is set.
  engine->script.nodeClockLocked = false;
  EXPECT_EQ(store->syncStatusCompact(), "clock-locked · auto");  // not live
  store->live.set(true);
  EXPECT_EQ(store->syncStatusCompact(), "clock sync · acquiring");
  EXPECT_EQ(store->syncStatusRegimeChip(), "clock sync · acquiring");
}

TEST_F(StoreStatus, DeadlineAndTransportWordsReadTheNodesTelemetry) {
  AnsweringNodes nodes;
  std::vector<NetNode::Entry> entries;
  // The two deadline errors have different signs, -700 and 300 µs. The texts show the largest size
  // without its sign, so ±700 µs; taking the plain maximum would give 300.
  nodes.add(entries, "net:status-a", "mode=2 derr_us=-700 fill_ms=150 ch=2 wide=1");
  nodes.add(entries, "net:status-b", "mode=2 derr_us=300 fill_ms=150 ch=2 wide=1");
  NetNode::setHostsOverride(entries);
  // Both settings are stored before the store is made, and the assertions below confirm that it
  // came up in the auto regime with tracking off, which the expected texts need.
  settings->setBool("sync.autoarm", true);
  settings->setBool("syncTracking", false);
  nodes.poll(entries);  // both nodes seen before the store first lists them
  auto store = liveStore({netNode("net:status-a", RoleSet{Role::L}), netNode("net:status-b", RoleSet{Role::R})});
  // The second poll and the drain let the store take in the replies before the texts are read.
  nodes.poll(entries);
  drainLoop();
  ASSERT_EQ(store->playingNodeUIDs().size(), 2u);
  ASSERT_TRUE(store->syncAutoArm.get());
  ASSERT_FALSE(store->syncTracking.get());
  EXPECT_EQ(store->syncStatusCompact(), "clock-locked · ±700 µs");
  EXPECT_EQ(store->syncStatusRegimeChip(), "clock-locked · deadline ±700 µs");
  EXPECT_EQ(store->transportSuffix(), " · 24-bit link");

  // One playing node without wide=1 is enough to drop the link suffix, so it speaks for the whole
  // array. It comes back once both nodes report wide again, and goes when the array is not live.
  nodes.responders[1]->setReply("mode=2 derr_us=300 fill_ms=150 ch=2");
  nodes.poll(entries);
  EXPECT_EQ(store->transportSuffix(), "");
  nodes.responders[1]->setReply("mode=2 derr_us=300 fill_ms=150 ch=2 wide=1");
  nodes.poll(entries);
  EXPECT_EQ(store->transportSuffix(), " · 24-bit link");
  store->live.set(false);
  EXPECT_EQ(store->transportSuffix(), "");
}

TEST_F(StoreStatus, SuggestedRolesAndBassPolarityReadTheirJSONObjects) {
  auto store = makeStore();
  setSpeakers(*store, {named("a", "Kitchen"), named("b", "Den")});
  EXPECT_EQ(store->suggestedRolesText(), std::nullopt);
  storeJSON("roles.suggested", R"({"a": "R", "ghost": "C", "b": "L+SUB"})");
  // The rows are ordered by speaker name and not by id. An id with no listed speaker shows as "?",
  // which sorts before the letters, so "ghost" comes first.
  EXPECT_EQ(store->suggestedRolesText(), "? → C · Den → L+SUB · Kitchen → R");
  // One value that is not text makes the whole object unreadable, so "a" is not shown on its own.
  // An empty object gives no text either.
  for (const char* bad : {R"({"a": "R", "b": 2})", "{}", "not json", R"(["R"])"}) {
    storeJSON("roles.suggested", bad);
    EXPECT_EQ(store->suggestedRolesText(), std::nullopt) << bad;
  }

  EXPECT_EQ(store->bassPolarityText(), std::nullopt);
  // The sign alone decides: -1 and -0.5 both count as inverted, which makes 2. The ids need not
  // belong to listed speakers, since this store's speakers are only "a" and "b" while "c" is
  // counted too.
  storeJSON("bass.polarity", R"({"a": -1, "b": 1, "c": -0.5})");
  EXPECT_EQ(store->bassPolarityText(), "LF polarity solved — 2 inverted");
  // Zero is not negative, so it counts as in phase.
  storeJSON("bass.polarity", R"({"a": 1, "b": 0})");
  EXPECT_EQ(store->bassPolarityText(), "LF polarity solved — all in phase");
  for (const char* bad : {R"({"a": -1, "b": "inverted"})", "{}", "[-1]", "{"}) {
    storeJSON("bass.polarity", bad);
    EXPECT_EQ(store->bassPolarityText(), std::nullopt) << bad;
  }
  settings->set("bass.polarity", nlohmann::json{{"a", -1}});  // a dictionary, not JSON data
  EXPECT_EQ(store->bassPolarityText(), std::nullopt);
}

TEST_F(StoreStatus, StoredNumberMapsAndTheArrivalRows) {
  storeJSON("m", R"({"a": 1.5})");
  EXPECT_EQ(AppStore::jsonDoubleMap("m", *settings), (std::map<std::string, double>{{"a", 1.5}}));
  // The same reader takes both stored forms, JSON bytes and a dictionary, and turns whole numbers
  // into doubles. bassPolarityText, in contrast, takes only the bytes.
  settings->set("m", nlohmann::json{{"x", 2}, {"y", -0.25}});
  EXPECT_EQ(AppStore::jsonDoubleMap("m", *settings), (std::map<std::string, double>{{"x", 2}, {"y", -0.25}}));
  // One entry that is not a number empties the whole map; "x" is not kept. Text that looks like a
  // number, as in "1.5" further down, is not converted here.
  settings->set("m", nlohmann::json{{"x", 2}, {"y", "text"}});
  EXPECT_TRUE(AppStore::jsonDoubleMap("m", *settings).empty());
  storeJSON("m", "{\"a\": 1.5");  // undecodable data
  EXPECT_TRUE(AppStore::jsonDoubleMap("m", *settings).empty());
  storeJSON("m", R"({"a": "1.5"})");
  EXPECT_TRUE(AppStore::jsonDoubleMap("m", *settings).empty());
  EXPECT_TRUE(AppStore::jsonDoubleMap("missing", *settings).empty());

  auto store = makeStore();
  const std::string eighteen = "Living Room Left 1";     // 18 characters
  const std::string nineteen = "Living Room Right 12";   // 20 characters
  const std::string exactly19 = "Kitchen Speaker Top";   // 19 characters
  // The three names sit around the length limit. 18 characters stay whole; from 19 on the name is
  // cut to its first 16 characters and an ellipsis, so "Kitchen Speaker Top" becomes "Kitchen
  // Speaker …" with its space kept.
  setSpeakers(*store, {named("a", eighteen), named("b", nineteen), named("c", exactly19), named("idle", "Idle", {{}})});
  // The rows come out by rising arrival time: 1, 3, 7, 12.5. "gone" has the smallest value but no
  // speaker, so it gives no row, while the unrouted "idle" does: having a role is not required.
  storeJSON("cal.arrivalMs", R"({"a": 12.5, "b": 3, "c": 7, "idle": 1, "gone": 0.5})");
  // The margins only add to rows that the arrivals have made. A speaker without one gets nullopt
  // and not zero, so an unknown margin cannot be taken for a measured 0 ms.
  storeJSON("cal.arrivalMarginMs", R"({"b": 0.4, "gone": 1})");
  const auto rows = store->calArrivalRows();
  const std::vector<AppStore::CalArrivalRow> expected{{"Idle", 1, std::nullopt},
                                                      {"Living Room Righ…", 3, 0.4},
                                                      {"Kitchen Speaker …", 7, std::nullopt},
                                                      {eighteen, 12.5, std::nullopt}};
  EXPECT_EQ(rows, expected);
  // The dictionary form reads the same.
  settings->set("cal.arrivalMs", nlohmann::json{{"a", 2}});
  EXPECT_EQ(store->calArrivalRows(), (std::vector<AppStore::CalArrivalRow>{{eighteen, 2, std::nullopt}}));

  EXPECT_EQ(store->calDate(), std::nullopt);
  settings->setDate("cal.date", 1'741'370'651.0);
  EXPECT_EQ(store->calDate(), AppStore::Time(std::chrono::seconds(1'741'370'651)));
  // Text under the date key gives no date rather than an error.
  settings->setString("cal.date", "yesterday");
  EXPECT_EQ(store->calDate(), std::nullopt);
}

TEST_F(StoreStatus, LayoutRendererReadsOnlyWhileLiveAndFree) {
  auto store = makeStore();
  LayoutRenderStatus status;
  status.engaged = true;
  // The engine has both answers ready from the start, so every nullopt below comes from the
  // store's own check of live and layoutFree.
  engine->script.layoutRenderStatus = status;
  engine->script.layoutKernelState = LayoutKernelState::warming;
  EXPECT_EQ(store->layoutRenderStatus(), std::nullopt);
  // Free but not live is still not enough.
  store->layoutFree.set(true);
  EXPECT_EQ(store->layoutKernelState(), std::nullopt);
  store->live.set(true);
  EXPECT_EQ(store->layoutRenderStatus(), status);
  EXPECT_EQ(store->layoutKernelState(), LayoutKernelState::warming);
  // Now live but not free: the status disappears although the engine still reports it.
  store->layoutFree.set(false);
  EXPECT_EQ(store->layoutRenderStatus(), std::nullopt);
}

TEST_F(StoreStatus, SenderTextsSumTheKeptSendersAndNameTheRefusedOnes) {
  using RT = NetNodeSender::RTState;
  // Only "a" and "b" get a host name here. A refused sender is named by its host, "Attic", and one
  // without a host by its id without the "net:" prefix, "timing-c".
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{{"net:timing-a", "127.0.0.1", "Den", quietNodePort()},
                                                        {"net:timing-b", "127.0.0.2", "Attic", quietNodePort()}});
  auto store = makeStore();
  setSpeakers(*store, {netNode("net:timing-a", RoleSet{Role::L}), netNode("net:timing-b", RoleSet{Role::R}),
                       netNode("net:timing-c", RoleSet{Role::C}), netNode("net:timing-none", RoleSet{Role::SUB})});
  // Replaces the figures of the node's sender, so the texts can be checked without real streaming.
  // "net:timing-none" is never given any, and it must not show up in the texts.
  auto set = [](const std::string& uid, const NetNodeSender::Stats& s) {
    NetNodeSender::forNode(uid)->setStatsForTesting(s);
  };
  set("net:timing-a", senderStats(RT::granted(), 0.123, 0.456, 0, 0));
  set("net:timing-b", senderStats(RT::unknown(), 9, 9, 5, 5));
  set("net:timing-c", senderStats(RT::unknown(), 0, 0, 0, 0));

  EXPECT_EQ(store->senderTimingText(), "sender idle");  // not live
  EXPECT_FALSE(store->senderTimingAlert());
  // Only "a" has a known state, so its figures stand alone: 0.123 shows as 0.12 and 0.456 as 0.46.
  // The 9 ms and the 5 late sends of "b" would show up at once if unknown senders were counted.
  store->live.set(true);
  // Unknown senders are left out of the text and never raise the alert.
  EXPECT_EQ(store->senderTimingText(),
            "sender wake p99 0.12 ms · max 0.46 ms · 0 late sends · 0 send errors · real-time");
  EXPECT_FALSE(store->senderTimingAlert());

  set("net:timing-a", senderStats(RT::granted(), 0.2, 0.3, 3'000'000'000LL, 1));
  EXPECT_TRUE(store->senderTimingAlert());
  set("net:timing-b", senderStats(RT::refused(1), 0.5, 0.25, 3'000'000'000LL, 0));
  set("net:timing-c", senderStats(RT::refused(-1), 0, 0, 0, 0));
  // Times take the worst sender and counts are added. The p99 is 0.50 from "b", the maximum 0.30
  // from "a", and twice 3,000,000,000 late sends make 6,000,000,000, which needs 64-bit sums. The
  // refused threads replace the word "real-time".
  EXPECT_EQ(store->senderTimingText(),
            "sender wake p99 0.50 ms · max 0.30 ms · 6000000000 late sends · 1 send errors · Attic refused (kern 1), "
            "timing-c refused (kern -1)");
  set("net:timing-a", senderStats(RT::granted(), 0, 0, 0, 0));
  EXPECT_TRUE(store->senderTimingAlert());  // a refused thread alone raises it

  set("net:timing-b", senderStats(RT::unknown(), 0, 0, 0, 0));
  set("net:timing-c", senderStats(RT::unknown(), 0, 0, 0, 0));
  set("net:timing-a", senderStats(RT::unknown(), 0, 0, 0, 0));
  // Live but with no known sender reads the same as not live at all.
  EXPECT_EQ(store->senderTimingText(), "sender idle");
  EXPECT_FALSE(store->senderTimingAlert());
}

TEST_F(StoreStatus, SenderHubTextCountsPerNodeStreamsWhileMultiplexIsOff) {
  auto store = makeStore();
  setSpeakers(*store, {netNode("net:hub-a", RoleSet{Role::L}), makeSpeaker("usb", {{Role::R}})});
  // The hub is shared by the whole process, and the texts below report its thread count, so the
  // test stops here if streams from elsewhere are still running.
  ASSERT_EQ(NetSenderHub::shared().stats().threads, 0);
  // The override is followed by a latch each time, because the text follows the latched mode; keep
  // the two calls together and in this order.
  NetNodeSender::setMultiplexOverride(false);
  NetNodeSender::latchMultiplex();
  store->live.set(true);
  // The wired speaker has a role too but needs no network stream, so the count is 1. It also shows
  // that the singular is used.
  EXPECT_EQ(store->senderHubText(), "sender: per-node threads (multiplex off) · 1 stream");
  setSpeakers(*store, {netNode("net:hub-a", RoleSet{Role::L}), netNode("net:hub-b", RoleSet{Role::R})});
  EXPECT_EQ(store->senderHubText(), "sender: per-node threads (multiplex off) · 2 streams");
  store->live.set(false);
  EXPECT_EQ(store->senderHubText(), "sender: idle (0 threads)");
  store->live.set(true);
  NetNodeSender::setMultiplexOverride(true);
  NetNodeSender::latchMultiplex();
  // Live with multiplex on, the text comes from the hub's own threads, of which there are none,
  // and no longer from the number of routed nodes.
  EXPECT_EQ(store->senderHubText(), "sender: idle (0 threads)");
  NetNodeSender::setMultiplexOverride(std::nullopt);
}

TEST_F(StoreStatus, AtmosNeedsADiscreteSourceWithHeightsOrABedPlayer) {
  auto store = makeStore();
  // A source with heights counts whatever the player is, even an empty bundle. Without heights the
  // player decides, so the two 5.1 rows differ only in the bundle. The stereo row has the accepted
  // player and still fails, since the source must be discrete first.
  const std::tuple<const char*, const char*, bool> table[] = {
      {"stereo 2.0 → upmix", "com.apple.Music", false},
      {"discrete 7.1.4", "", true},
      {"discrete 5.1", "org.gnome.Rhythmbox3", false},
      {"discrete 5.1", "com.apple.Music", true},
      {"discrete 7.1", "", false},
  };
  for (const auto& [mode, bundle, atmos] : table) {
    engine->script.sourceMode = mode;
    store->nowSourceBundle.set(bundle);
    EXPECT_EQ(store->isAtmos(), atmos) << mode << " " << bundle;
  }
}

TEST_F(StoreCalSource, SourceSentencesFollowTheStoredSource) {
  auto store = makeStore();
  struct Case {
    std::optional<std::string> source, name;
    std::optional<AppStore::CalSource> read;
    const char* text;
  };
  // The name matters only next to "phone": without one the sentence says "the phone". An unknown
  // word such as "mic" reads as no source, and its stored name is ignored, so the text falls back
  // to the computer.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "Measured at the computer"},
      {"mac", std::nullopt, AppStore::CalSource::mac(), "Measured at the computer"},
      {"phone", std::nullopt, AppStore::CalSource::phone(""), "Measured by the phone at the seat"},
      {"phone", "Pixel 8", AppStore::CalSource::phone("Pixel 8"), "Measured by Pixel 8 at the seat"},
      {"mic", "Pixel 8", std::nullopt, "Measured at the computer"},
  };
  for (const auto& c : cases) {
    // Both keys are removed before each case; otherwise a name stored by one row would still be
    // there for the next one that stores none.
    settings->remove("cal.source");
    settings->remove("cal.sourceName");
    if (c.source) settings->setString("cal.source", *c.source);
    if (c.name) settings->setString("cal.sourceName", *c.name);
    EXPECT_EQ(AppStore::calSource(*settings), c.read) << c.source.value_or("(none)");
    EXPECT_EQ(store->calSourceText(), c.text) << c.source.value_or("(none)");
  }
}

TEST_F(StoreCalSource, SaveFromAWorkerThreadReadsBackAsTheSameSource) {
  auto store = makeStore();
  // The save is static and gets its settings passed in, so a worker can call it without touching
  // the store. The join comes before the reads, so the values are complete when this thread checks
  // them.
  std::thread([this] { AppStore::saveCalSource(AppStore::CalSource::phone("Pixel 8"), *settings); }).join();
  EXPECT_EQ(settings->stringValue("cal.source"), "phone");
  EXPECT_EQ(settings->stringValue("cal.sourceName"), "Pixel 8");
  std::thread([this] { AppStore::saveCalSource(AppStore::CalSource::mac(), *settings); }).join();
  EXPECT_EQ(settings->stringValue("cal.source"), "mac");
  // Saving the computer as the source must also remove the phone's name left by the first save, or
  // a later nameless phone entry would be read with "Pixel 8".
  EXPECT_FALSE(settings->contains("cal.sourceName"));
  EXPECT_EQ(AppStore::calSource(*settings), AppStore::CalSource::mac());
  EXPECT_EQ(store->calSourceText(), "Measured at the computer");
}

TEST_F(StoreCalSource, PhoneOffsetsReadOnlyFiniteNumbers) {
  EXPECT_EQ(AppStore::phoneOffsetMs("net:s23", *settings), std::nullopt);
  settings->setDouble("cal.phoneOffsetMs.net:s23", -4.25);
  EXPECT_EQ(AppStore::phoneOffsetMs("net:s23", *settings), -4.25);
  // The key is built from the full id, so leaving out "net:" asks for another entry and finds
  // none.
  EXPECT_EQ(AppStore::phoneOffsetMs("s23", *settings), std::nullopt);
  // Infinity and NaN are refused both as numbers and as text. JSON has no form for the numeric
  // ones, so a failure message prints them as null.
  for (const auto& value : {nlohmann::json(std::numeric_limits<double>::infinity()),
                            nlohmann::json(std::numeric_limits<double>::quiet_NaN()), nlohmann::json("inf"),
                            nlohmann::json("nan")}) {
    settings->set("cal.phoneOffsetMs.net:s23", value);
    EXPECT_EQ(AppStore::phoneOffsetMs("net:s23", *settings), std::nullopt) << value.dump();
  }
  // Numeric text is accepted here, unlike in jsonDoubleMap, where "1.5" in quotes empties the map.
  settings->setString("cal.phoneOffsetMs.net:s23", "2.5");  // read as a number, as the defaults do
  EXPECT_EQ(AppStore::phoneOffsetMs("net:s23", *settings), 2.5);
}
