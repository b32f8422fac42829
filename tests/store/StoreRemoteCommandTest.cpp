// The phone commands: argument kinds, clamps, refusals that change nothing, toggles, node
// settings, and the guest volume ceiling.
#include <cmath>
#include <limits>

#include "StoreFixture.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Paths.hpp"
#include "store/rules/RemoteArgs.hpp"
#include "support/TempDir.hpp"

using nlohmann::json;

namespace {

// Puts a node straight into the node list, where the zone, jitter and nodeforget commands look it
// up by id. The tests call it before or after the store is made, as those commands see the list as
// it is when they run. Without a jitter argument the entry holds nullopt, which means automatic.
void listNodeWithTiming(const std::string& uid, const std::string& name, bool zone = false,
                        int lagMs = 300, bool full = false,
                        std::optional<int> jitter = std::nullopt) {
  NetNode::Entry e(uid, "127.0.0.1", name, quietNodePort(), zone, lagMs, full, jitter);
  NetNode::upsert(e, true, true);
}

}  // namespace

class StoreRemoteCommand : public StoreFixture {
 protected:
  // Sends one phone command and hands back the store's answer. Without an object the command gets
  // an empty one, which is how the tests ask for a toggle or leave out a required argument.
  bool cmd(AppStore& store, const std::string& op, json object = json::object()) {
    return store.remoteCommand(op, object);
  }
};

TEST(RemoteArgs, ReadersCheckTheKindFirst) {
  const json o = {{"n", 2.5}, {"t", true}, {"f", false}, {"one", 1}, {"zero", 0}, {"two", 2},
                  {"s", "x"}, {"obj", json::object()}, {"arr", json::array()}, {"null", nullptr}};
  // A number may be read from a JSON boolean, as 1 or 0, and a boolean from the numbers 1 and 0.
  // The loops below hold the other direction: 2 and 2.5 are not booleans, and text is not
  // converted to either kind.
  EXPECT_EQ(RemoteArgs::number(o, "n"), 2.5);
  EXPECT_EQ(RemoteArgs::number(o, "t"), 1.0);
  EXPECT_EQ(RemoteArgs::number(o, "f"), 0.0);
  EXPECT_EQ(RemoteArgs::boolean(o, "one"), true);
  EXPECT_EQ(RemoteArgs::boolean(o, "zero"), false);
  EXPECT_EQ(RemoteArgs::boolean(o, "f"), false);
  EXPECT_EQ(RemoteArgs::text(o, "s"), "x");
  for (const char* key : {"s", "obj", "arr", "null", "absent"}) EXPECT_FALSE(RemoteArgs::number(o, key)) << key;
  for (const char* key : {"two", "n", "s", "obj", "null"}) EXPECT_FALSE(RemoteArgs::boolean(o, key)) << key;
  for (const char* key : {"n", "t", "obj", "arr"}) EXPECT_FALSE(RemoteArgs::text(o, key)) << key;
  // A body that is not an object has no arguments at all.
  EXPECT_FALSE(RemoteArgs::number(json::array({1}), "0"));
  EXPECT_FALSE(RemoteArgs::text(json("id"), "id"));
}

TEST(RemoteArgs, WholeMillisecondsDropTheFractionAndRefuseWhatDoesNotFit) {
  struct Case {
    json value;
    bool usable;
    // Empty means that there is no number to use. With usable true the argument counts as left
    // out; with usable false the caller has to refuse the command.
    std::optional<int64_t> ms;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut towards zero, so -3.9 gives -3 and not -4. The range check is exact at both
  // ends: 9223372036854775808.0 is 2^63, one above the largest int64_t, and is refused, while
  // -2^63 is the smallest one and fits. The string "12" is treated as a missing argument, not as a
  // bad number.
  const std::vector<Case> cases = {
      {12.7, true, 12},     {-3.9, true, -3},       {0.99, true, 0},        {true, true, 1},
      {"12", true, std::nullopt},                    {nan, false, std::nullopt},
      {inf, false, std::nullopt},                    {-inf, false, std::nullopt},
      {1e30, false, std::nullopt},                   {9223372036854775808.0, false, std::nullopt},
      {-9223372036854775808.0, true, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    const auto got = RemoteArgs::wholeMs(json{{"ms", c.value}}, "ms");
    // The dump names the failing case; JSON has no NaN or infinity, so those print as null.
    EXPECT_EQ(got.usable, c.usable) << c.value.dump();
    EXPECT_EQ(got.ms, c.ms) << c.value.dump();
  }
  EXPECT_TRUE(RemoteArgs::wholeMs(json::object(), "ms").usable);
}

TEST_F(StoreRemoteCommand, MasterIsClampedToTheCeiling) {
  auto store = makeStore();
  // The ceiling of 0.8 is the base of the numbers below: 1.5 comes down to 0.8, -0.2 goes up to 0,
  // and 0.5 lies between and passes unchanged.
  ASSERT_EQ(store->remoteMaxVolume.get(), 0.8);
  EXPECT_TRUE(cmd(*store, "master", {{"v", 1.5}}));
  EXPECT_EQ(store->master.get(), 0.8);
  EXPECT_TRUE(cmd(*store, "master", {{"v", -0.2}}));
  EXPECT_EQ(store->master.get(), 0.0);
  EXPECT_TRUE(cmd(*store, "master", {{"v", 0.5}}));
  EXPECT_EQ(store->master.get(), 0.5);
  // The hook runs also for an unchanged value: the engine hears the volume again.
  engine->clearCalls();
  EXPECT_TRUE(cmd(*store, "master", {{"v", 0.5}}));
  EXPECT_EQ(engine->callNames().front(), "masterVolume");

  // A missing, mistyped, null or NaN value is refused before anything is assigned. The empty call
  // list shows it, since even assigning the same volume again would have reached the engine.
  for (const json& bad : {json::object(), json{{"v", "0.3"}}, json{{"v", nullptr}},
                          json{{"v", std::numeric_limits<double>::quiet_NaN()}}}) {
    engine->clearCalls();
    EXPECT_FALSE(cmd(*store, "master", bad)) << bad.dump();
    EXPECT_EQ(store->master.get(), 0.5);
    EXPECT_TRUE(engine->calls().empty());
  }
}

TEST_F(StoreRemoteCommand, ACeilingOutsideTheScaleNeverTakesTheMasterOffIt) {
  // Has to be stored before makeStore, because the store takes its ceiling from the settings while
  // it is built.
  settings->setDouble("remote.maxvol", 5);
  auto store = makeStore();
  EXPECT_EQ(store->remoteMaxVolume.get(), 5.0);
  EXPECT_TRUE(cmd(*store, "master", {{"v", 3}}));
  // Two limits apply: the ceiling of 5 lets 3 through, then the end of the scale brings it down to
  // 1.
  EXPECT_EQ(store->master.get(), 1.0);
  EXPECT_EQ(store->remoteSnapshot(false)["maxVol"], 5.0);  // the stored ceiling stays as it is

  // With a ceiling below the scale the lower end wins: 0.5 is cut to -1 and then raised to 0.
  store->remoteMaxVolume.set(-1);
  EXPECT_TRUE(cmd(*store, "master", {{"v", 0.5}}));
  EXPECT_EQ(store->master.get(), 0.0);
}

TEST_F(StoreRemoteCommand, TheCeilingIsReadOnceAndWrittenOnEveryAssignment) {
  settings->setString("remote.maxvol", "0.5");  // not a number
  auto store = makeStore();
  EXPECT_EQ(store->remoteMaxVolume.get(), 0.8);
  EXPECT_EQ(store->remoteSnapshot(false)["maxVol"], 0.8);
  // Falling back to 0.8 does not write 0.8: the stored string stays unreadable as a number until
  // the first assignment below replaces it.
  EXPECT_FALSE(settings->doubleValue("remote.maxvol"));
  store->remoteMaxVolume.set(0.8);  // unchanged, written all the same
  EXPECT_EQ(settings->doubleValue("remote.maxvol"), 0.8);
  store->remoteMaxVolume.set(1.7);  // not clamped by the store
  EXPECT_EQ(settings->doubleValue("remote.maxvol"), 1.7);
}

TEST_F(StoreRemoteCommand, DialogAndSeparationClampAndSeparationWaitsOutDiscreteSources) {
  auto store = makeStore();
  EXPECT_TRUE(cmd(*store, "dialog", {{"v", 2}}));
  EXPECT_EQ(store->dialogEnhance.get(), 1.0);
  EXPECT_FALSE(cmd(*store, "dialog", {{"v", "high"}}));
  EXPECT_TRUE(cmd(*store, "separation", {{"v", -1}}));
  EXPECT_EQ(store->separation.get(), 0.0);
  // The clamped value is what gets stored, not the -1 that was sent.
  EXPECT_EQ(settings->doubleValue("separation"), 0.0);

  // While the engine reports a discrete source, a well-formed separation command is refused and
  // the earlier 0 stays, so the phone gets false and not a value that is set but unused.
  engine->script.sourceMode = "discrete 5.1";
  EXPECT_FALSE(cmd(*store, "separation", {{"v", 0.7}}));
  EXPECT_EQ(store->separation.get(), 0.0);
  EXPECT_FALSE(cmd(*store, "separation", json::object()));
}

TEST_F(StoreRemoteCommand, PresetTakesOnlyTheExactWords) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}})});
  // Case counts: "music" is refused and "Music" is taken. The device is still on movie after both
  // refusals, which shows that a wrong word does not fall back to some preset.
  EXPECT_FALSE(cmd(*store, "preset", {{"name", "music"}}));
  EXPECT_FALSE(cmd(*store, "preset", {{"name", 1}}));
  EXPECT_EQ(listedDevice(*store, "usb:1").preset, Preset::movie);
  EXPECT_TRUE(cmd(*store, "preset", {{"name", "Music"}}));
  EXPECT_EQ(listedDevice(*store, "usb:1").preset, Preset::music);
}

TEST_F(StoreRemoteCommand, MuteNeedsAListedDevice) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}})});
  EXPECT_FALSE(cmd(*store, "mute", {{"id", "usb:2"}}));
  // An id of the wrong kind is handled like an unknown one, with a false answer and no exception.
  EXPECT_FALSE(cmd(*store, "mute", {{"id", json{{"x", 1}}}}));
  EXPECT_FALSE(listedDevice(*store, "usb:1").muted);
  EXPECT_TRUE(cmd(*store, "mute", {{"id", "usb:1"}}));
  EXPECT_TRUE(listedDevice(*store, "usb:1").muted);
}

TEST_F(StoreRemoteCommand, TrimMovesEveryRoutedChannelAndClampsEachOnItsOwn) {
  auto store = makeStore();
  // The fixture's trim on the first channel plus -3 and -1 on the others gives each channel its
  // own start, so a shared clamp or a shift of the unrouted channel would show in the numbers.
  SpeakerDevice d = makeSpeaker("usb:1", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{}});
  d.chans[1].trim = -3;
  d.chans[2].trim = -1;  // routes no role: untouched
  setSpeakers(*store, {d, makeSpeaker("usb:quiet", {RoleSet{}})});

  EXPECT_TRUE(cmd(*store, "trim", {{"id", "usb:1"}, {"delta", 10}}));
  auto trims = [&] {
    std::vector<double> out;
    for (const auto& c : listedDevice(*store, "usb:1").chans) out.push_back(c.trim);
    return out;
  };
  // The upper limit is 6: 0 + 10 and -3 + 10 both pass it and stop there, while the unrouted
  // channel keeps its -1.
  EXPECT_EQ(trims(), (std::vector<double>{6, 6, -1}));

  d.chans[0].trim = 0;
  // Listing d again puts the trims back to 0, -3 and -1, and takes usb:quiet off the list until it
  // is listed again below.
  setSpeakers(*store, {d});
  EXPECT_TRUE(cmd(*store, "trim", {{"id", "usb:1"}, {"delta", -20}}));
  // The lower limit is -12: 0 - 20 and -3 - 20 both end there. The gap of 3 between the two
  // channels is gone after the clamp, so the 4.5 that follows moves both to -7.5.
  EXPECT_EQ(trims(), (std::vector<double>{-12, -12, -1}));
  EXPECT_TRUE(cmd(*store, "trim", {{"id", "usb:1"}, {"delta", 4.5}}));
  EXPECT_EQ(trims(), (std::vector<double>{-7.5, -7.5, -1}));  // differences kept

  setSpeakers(*store, {d, makeSpeaker("usb:quiet", {RoleSet{}})});
  EXPECT_TRUE(cmd(*store, "trim", {{"id", "usb:quiet"}, {"delta", 3}}));  // nothing routed: still true
  EXPECT_FALSE(cmd(*store, "trim", {{"id", "usb:9"}, {"delta", 3}}));
  EXPECT_FALSE(cmd(*store, "trim", {{"id", "usb:1"}}));
  EXPECT_FALSE(cmd(*store, "trim", {{"id", "usb:1"}, {"delta", "3"}}));
  // The list was set afresh from d, so these are its own trims: the move of the other device and
  // the three refused commands changed nothing here.
  EXPECT_EQ(trims(), (std::vector<double>{0, -3, -1}));
}

TEST_F(StoreRemoteCommand, MissingBooleansToggleAndPresentOnesSet) {
  auto store = makeStore();
  // The start value is read and not assumed, so the toggle checks hold whichever way the leveler
  // starts.
  const bool first = store->levelerOn.get();
  EXPECT_TRUE(cmd(*store, "leveler"));
  EXPECT_EQ(store->levelerOn.get(), !first);
  EXPECT_TRUE(cmd(*store, "leveler", {{"on", "yes"}}));  // wrongly typed: a toggle
  EXPECT_EQ(store->levelerOn.get(), first);
  // The number 0 is a valid boolean and sets the leveler off. Sending false after it leaves it
  // off, which a toggle would not.
  EXPECT_TRUE(cmd(*store, "leveler", {{"on", 0}}));
  EXPECT_FALSE(store->levelerOn.get());
  EXPECT_TRUE(cmd(*store, "leveler", {{"on", false}}));
  EXPECT_FALSE(store->levelerOn.get());

  const bool additive = store->additiveMix.get();
  EXPECT_TRUE(cmd(*store, "mixlaw"));
  EXPECT_EQ(store->additiveMix.get(), !additive);
  EXPECT_TRUE(cmd(*store, "mixlaw", {{"additive", true}}));
  EXPECT_TRUE(store->additiveMix.get());

  // Lip sync takes a number and has no opposite state to flip to, so a command without one is
  // refused and the 40 stays.
  EXPECT_TRUE(cmd(*store, "lipsync", {{"ms", 40}}));
  EXPECT_EQ(store->lipsyncTrimMs.get(), 40);
  EXPECT_FALSE(cmd(*store, "lipsync"));
  EXPECT_EQ(store->lipsyncTrimMs.get(), 40);
}

TEST_F(StoreRemoteCommand, VideoModeWaitsForTheRunningTask) {
  auto store = makeStore();
  // The running task is faked by setting the field; no measurement is started. Clearing it is
  // enough for the same command to be accepted.
  store->task.set(TaskKind::cal);
  EXPECT_FALSE(cmd(*store, "videomode", {{"on", true}}));
  EXPECT_FALSE(store->videoMode.get());
  store->task.set(std::nullopt);
  EXPECT_TRUE(cmd(*store, "videomode"));
  EXPECT_TRUE(store->videoMode.get());
}

TEST_F(StoreRemoteCommand, ZoneAndJitterNeedAConfiguredNode) {
  // Starts with the zone off, a lag of 450, the full tier and a jitter of 50. None of these are
  // cleared by accident below, since a lost value would read differently.
  listNodeWithTiming("net:den", "Den", false, 450, true, 50);
  auto store = makeStore();
  EXPECT_FALSE(cmd(*store, "zone", {{"id", ""}}));
  EXPECT_FALSE(cmd(*store, "zone", json::object()));
  EXPECT_FALSE(cmd(*store, "zone", {{"id", "net:ghost"}}));
  EXPECT_FALSE(cmd(*store, "jitter", {{"id", "net:ghost"}, {"ms", 20}}));

  // Only an id: the zone flag flips; the entry's lag and tier are left as they are.
  EXPECT_TRUE(cmd(*store, "zone", {{"id", "NET:DEN"}}));
  // The command named the node in capitals and still found this entry, so ids are matched without
  // regard to case.
  auto entry = NetNode::entry("net:den");
  EXPECT_TRUE(entry->zone);
  EXPECT_EQ(entry->zoneLagMs, 450);
  EXPECT_TRUE(entry->zoneFull);
  EXPECT_TRUE(cmd(*store, "zone", {{"id", "net:den"}}));
  EXPECT_FALSE(NetNode::entry("net:den")->zone);
  // With the arguments present, each one is set and not flipped, and the lag goes through the
  // whole-millisecond rule: 600.9 is stored as 600.
  EXPECT_TRUE(cmd(*store, "zone", {{"id", "net:den"}, {"on", true}, {"lag_ms", 600.9}, {"full", false}}));
  entry = NetNode::entry("net:den");
  EXPECT_TRUE(entry->zone);
  EXPECT_EQ(entry->zoneLagMs, 600);
  EXPECT_FALSE(entry->zoneFull);

  EXPECT_TRUE(cmd(*store, "jitter", {{"id", "net:den"}}));
  EXPECT_EQ(NetNode::entry("net:den")->jitterMs, std::nullopt);  // automatic again
  EXPECT_TRUE(cmd(*store, "jitter", {{"id", "net:den"}, {"ms", 12.7}}));
  EXPECT_EQ(NetNode::entry("net:den")->jitterMs, 12);
  // A number that cannot be turned into milliseconds is not the same as a missing one. Without ms
  // the jitter goes back to automatic; with NaN or 1e30 the command is refused and the 12 and 600
  // from before stay.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1e30}) {
    EXPECT_FALSE(cmd(*store, "jitter", {{"id", "net:den"}, {"ms", bad}}));
    EXPECT_FALSE(cmd(*store, "zone", {{"id", "net:den"}, {"lag_ms", bad}}));
  }
  entry = NetNode::entry("net:den");
  EXPECT_EQ(entry->jitterMs, 12);
  EXPECT_EQ(entry->zoneLagMs, 600);
  EXPECT_TRUE(entry->zone);
}

TEST_F(StoreRemoteCommand, WholeHomeTogglesAndNodeForgetAnswersWhatForgettingAnswers) {
  auto store = makeStore();
  EXPECT_TRUE(cmd(*store, "wholehome"));
  EXPECT_TRUE(store->wholeHome.get());
  EXPECT_TRUE(cmd(*store, "wholehome", {{"on", false}}));
  EXPECT_FALSE(store->wholeHome.get());

  EXPECT_FALSE(cmd(*store, "nodeforget", {{"id", ""}}));
  // Forgetting a node that is not in the list answers false, and the command passes that on. The
  // same command answers true for net:den, which is listed just below.
  EXPECT_FALSE(cmd(*store, "nodeforget", {{"id", "net:ghost"}}));
  listNodeWithTiming("net:den", "Den");
  EXPECT_TRUE(cmd(*store, "nodeforget", {{"id", "net:den"}}));
  EXPECT_FALSE(NetNode::entry("net:den"));
}

TEST_F(StoreRemoteCommand, StartStopNeedsALiveOrStartableArray) {
  discovery->tapIsPresent = true;
  auto store = makeStore();
  // The tap is present but no speaker is listed, so there is nothing to start: the answer is false
  // and the store does not enter its starting state.
  EXPECT_FALSE(cmd(*store, "startstop"));
  EXPECT_FALSE(store->starting.get());
  setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}})});
  EXPECT_TRUE(cmd(*store, "startstop"));
  // Starting finishes on the loop, so live is checked after the drain. Stopping takes effect
  // within the command itself and needs none.
  loop.drain();
  EXPECT_TRUE(store->live.get());
  EXPECT_TRUE(cmd(*store, "startstop"));
  EXPECT_FALSE(store->live.get());
}

TEST_F(StoreRemoteCommand, HeldDevicesAreAdmittedOrDismissedOnlyWhenHeld) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("net:held", {RoleSet{}})});
  // The hold maps a device id to the role names kept back for each of its channels. Here net:held
  // waits with L on its one channel.
  store->linkHold.initialise({{"net:held", {{"L"}}}});
  EXPECT_FALSE(cmd(*store, "linkdismiss", {{"id", "net:other"}}));
  EXPECT_FALSE(cmd(*store, "scenedismiss", {{"id", "net:held"}}));  // not a scene newcomer
  EXPECT_FALSE(cmd(*store, "sceneadmit", json::object()));
  // Neither the unknown id, nor the scene command for a device held by its link, nor the missing
  // id may touch the hold.
  EXPECT_EQ(store->linkHold->size(), 1u);
  EXPECT_TRUE(cmd(*store, "linkdismiss", {{"id", "net:held"}}));
  EXPECT_TRUE(store->linkHold->empty());
}

TEST_F(StoreRemoteCommand, TransportCommandsNeedAControllablePlayer) {
  ScriptedReader scripted;
  // Made from its own options and not with makeStore, so that the player commands go to the
  // scripted reader, which records them.
  AppStore::Options o = options();
  o.nowPlaying = scripted.reader();
  auto store = AppStore::make(engine, discovery, false, o);
  store->nowControllable.set(false);
  EXPECT_FALSE(cmd(*store, "next"));
  store->nowControllable.set(true);
  for (const char* op : {"playpause", "next", "prev", "shuffle", "repeat"}) EXPECT_TRUE(cmd(*store, op)) << op;
  // The first "next", sent while the player was not controllable, is absent from the record: it
  // was refused before it reached the reader.
  EXPECT_EQ(scripted.commands(), (std::vector<std::string>{"playpause", "next", "prev", "shuffle", "repeat"}));
}

TEST_F(StoreRemoteCommand, UnknownOpsAndMistypedArgumentsAnswerFalse) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}})});
  const double master = store->master.get();
  // Names are matched exactly, so a capital letter or a trailing space makes an unknown command.
  // The valid "v" is sent along so that the name alone is the reason for the refusal.
  for (const char* op : {"", "Master", "master ", "volume", "cal"}) EXPECT_FALSE(cmd(*store, op, {{"v", 0.1}})) << op;
  EXPECT_FALSE(cmd(*store, "master", {{"v", "0.1"}}));
  EXPECT_FALSE(cmd(*store, "master", json::array({0.1})));
  EXPECT_FALSE(cmd(*store, "mute", {{"id", json::object()}}));
  EXPECT_FALSE(cmd(*store, "nodeforget", {{"id", json::array({"net:a"})}}));
  EXPECT_FALSE(cmd(*store, "zone", {{"id", 7}}));
  // A body of JSON null has no arguments, just like the array sent to master above.
  EXPECT_FALSE(cmd(*store, "preset", nullptr));
  EXPECT_EQ(store->master.get(), master);
  EXPECT_FALSE(listedDevice(*store, "usb:1").muted);
}

TEST_F(StoreRemoteCommand, ASettingThatCannotBeWrittenStillTakesEffectAndTheNoticeSaysItWillNotBeKept) {
  TempDir dir;
  auto file = Settings::openFile(dir / "defaults.json");
  file->setBool("sync.autoarm", false);  // as the fixture's domain: no notice of its own
  // Has to come before makeStore, so that the store works on this file and not on the fixture's
  // settings.
  Settings::setStandard(file);
  auto store = makeStore();
  // Opens the file anew each time, so it reports what reached the disk and not what the live
  // settings hold in memory.
  const auto saved = [&] { return Settings::openFile(dir / "defaults.json")->doubleValue("dialog.enhance"); };

  // The disk refuses every write: the live value changes, the file keeps its old content, and
  // the window (a sticky toast) and the phone's state document say the change will not be kept.
  struct WritesFail {
    WritesFail() { Paths::failRenamesForTesting(true); }
    ~WritesFail() { Paths::failRenamesForTesting(false); }
  };
  // Held in an optional so that reset() can let writes through again midway. If the test ends
  // earlier, the destructor switches the failure off, and later tests can write.
  auto failing = std::make_optional<WritesFail>();
  EXPECT_TRUE(cmd(*store, "dialog", {{"v", 0.4}}));
  drainLoop();
  EXPECT_EQ(store->dialogEnhance.get(), 0.4);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(store->settingsUnsaved.get(), AppStore::kUnsavedNotice);
  EXPECT_EQ(store->toast.get(), AppStore::kUnsavedNotice);
  EXPECT_EQ(store->remoteSnapshot(false)["unsaved"], AppStore::kUnsavedNotice);
  // A second failing change says nothing new.
  const auto rows = store->activityLog.get().size();
  EXPECT_TRUE(cmd(*store, "dialog", {{"v", 0.6}}));
  drainLoop();
  EXPECT_EQ(store->activityLog.get().size(), rows);

  // The next write that succeeds clears the notice, and the value is kept from then on.
  failing.reset();
  EXPECT_TRUE(cmd(*store, "dialog", {{"v", 0.5}}));
  drainLoop();
  // The refused 0.4 and 0.6 did not reach the file; the value from the write that went through
  // did.
  EXPECT_EQ(saved(), 0.5);
  EXPECT_EQ(store->settingsUnsaved.get(), "");
  EXPECT_EQ(store->toast.get(), std::nullopt);
  EXPECT_EQ(store->remoteSnapshot(false)["unsaved"], "");
}

// A first start on a disk that refuses every write, from the very first one (the engine's saved
// volumes are written before the store exists): the window's notice and the phone's "unsaved"
// are up once the store runs, and the pairing token is known not to be kept (the terminal and
// the pairing sheet say the link lasts only until quit). With room on the
// disk the same start says nothing and keeps the token. Once writes work again the token is in
// the file and both go away.
TEST_F(StoreRemoteCommand, AFirstStartWithEveryWriteFailingSaysSoAndTheLinkIsKnownNotToLast) {
  struct WritesFail {
    WritesFail() { Paths::failRenamesForTesting(true); }
    ~WritesFail() { Paths::failRenamesForTesting(false); }
  };
  engine->script.simulated = false;  // a store with its web remote and its pairing token
  // The round with room on the disk comes first and shows the quiet case, against which the
  // failing round is compared.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "every write fails" : "room on the disk");
    TempDir dir;
    std::optional<WritesFail> failing;
    // Switched on before the settings file is opened, so that even the first write of this start
    // fails.
    if (full) failing.emplace();
    auto file = Settings::openFile(dir / "defaults.json");
    file->setBool("sync.autoarm", false);  // written before the store registers anything
    Settings::setStandard(file);
    auto store = makeStore();
    drainLoop();
    ASSERT_TRUE(store->remote);
    const std::string token = store->remote->token();
    ASSERT_FALSE(token.empty());
    const auto storedToken = [&] { return Settings::openFile(dir / "defaults.json")->stringValue("remote.token"); };
    const std::string notice = full ? AppStore::kUnsavedNotice : "";
    EXPECT_EQ(store->settingsUnsaved.get(), notice);
    // No notice is an empty string in settingsUnsaved and in the snapshot, but no value at all in
    // the toast.
    EXPECT_EQ(store->toast.get(), full ? std::optional<std::string>(notice) : std::nullopt);
    EXPECT_EQ(store->remoteSnapshot(false)["unsaved"], notice);
    // The running store has a token in both rounds; what differs is whether a fresh read of the
    // file finds it.
    EXPECT_EQ(storedToken(), full ? std::nullopt : std::optional<std::string>(token));
    EXPECT_EQ(store->pairingUnsaved.get(), full);
    if (!full) continue;

    // Writes work again: the next change writes the whole domain, the token with it.
    failing.reset();
    EXPECT_TRUE(cmd(*store, "dialog", {{"v", 0.5}}));
    drainLoop();
    EXPECT_EQ(store->settingsUnsaved.get(), "");
    EXPECT_EQ(store->toast.get(), std::nullopt);
    // The file now holds the token the store had from the start, so a link already handed to a
    // phone stays the right one.
    EXPECT_EQ(storedToken(), token);
    EXPECT_FALSE(store->pairingUnsaved.get());
  }
}
