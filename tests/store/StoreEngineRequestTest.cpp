/*
 * Checks what the store asks of its engine, and what it saves and announces along the way. A test
 * changes the speakers or sets a property; the store then builds an EngineState or runs the
 * property's hook, and the recording engine keeps the resulting calls in order. Tests that compare
 * a whole call list clear it first, so that earlier setup does not count. Delayed work runs when
 * the test advances the loop, which lets the 60 ms wait before a coalesced apply be probed from
 * both sides.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "StoreFixture.hpp"

namespace {

class StoreEngineRequest : public StoreFixture {};
class StoreSwitches : public StoreFixture {
 protected:
  // The kind of the toast now on screen (the queue emptied before the notice).
  static std::string shownKind(const AppStore& store) {
    // An empty slot gives a readable word in place of a null dereference, so a missing toast shows
    // up as a plain mismatch.
    return store.toastQueue->current ? store.toastQueue->current->kind : "(none)";
  }
};

// Copies the roles in the set's own iteration order, so expectations must list them in that order
// and not as the speaker was given them.
std::vector<Role> rolesOf(const ChannelRender& channel) { return {channel.roles.begin(), channel.roles.end()}; }

// The result points into state.devices, so the state has to outlive it; callers keep the state in
// a local. An unknown uid gives null.
const DeviceRenderState* deviceOf(const EngineState& state, const std::string& uid) {
  for (const auto& d : state.devices) {
    if (d.uid == uid) return &d;
  }
  return nullptr;
}

// Matches whole names, so counting "apply" does not pick up "applyLive".
int count(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

}  // namespace

TEST_F(StoreEngineRequest, LostSpeakersAreLeftOutYetCountForNightCompressionAndChannelsKeepOnlyRoutedOnes) {
  auto store = makeStore();
  auto lost = makeSpeaker("lost", {{Role::L}}, DeviceKind::portable, DeviceStatus::lost);
  // This is the one night preset in the list. The lost speaker is not sent as a device, yet its
  // routed channel still switches compression on for the others.
  lost.preset = Preset::night;
  auto idle = makeSpeaker("idle", {{}, {}}, DeviceKind::mini);
  auto bar = makeSpeaker("bar", {{}, {}, {Role::SUB, Role::L}}, DeviceKind::soundbar);
  bar.chans[2].trim = -3.5;
  bar.conn = "Built-in";
  bar.preset = Preset::music;
  setSpeakers(*store, {lost, idle, bar});

  EngineState state = store->engineState();
  ASSERT_EQ(state.devices.size(), 2u);
  EXPECT_EQ(state.devices[0].uid, "idle");
  EXPECT_EQ(state.devices[1].uid, "bar");
  EXPECT_TRUE(state.comp);

  const auto& unrouted = state.devices[0];
  EXPECT_TRUE(unrouted.channels.empty());
  EXPECT_FALSE(unrouted.audible);
  EXPECT_TRUE(unrouted.presence);  // Movie, the default preset
  EXPECT_EQ(unrouted.tuneFLo, 120);
  EXPECT_FALSE(unrouted.builtin);

  const auto& routed = state.devices[1];
  ASSERT_EQ(routed.channels.size(), 1u);
  // The index is the channel's place on the speaker, not in the filtered list: two unrouted
  // channels are dropped before it and it is still 2.
  EXPECT_EQ(routed.channels[0].index, 2);
  // Given as SUB then L, read back as L then SUB: the set decides the order.
  EXPECT_EQ(rolesOf(routed.channels[0]), (std::vector<Role>{Role::L, Role::SUB}));
  EXPECT_EQ(routed.channels[0].trimDB, -3.5);
  EXPECT_FALSE(routed.presence);
  EXPECT_EQ(routed.tuneFLo, 50);
  EXPECT_TRUE(routed.builtin);
  EXPECT_FALSE(routed.audible);  // stopped
  // Being routed is not enough to be audible. The same bar is silent in the default state above
  // and audible when the argument is true.
  EXPECT_TRUE(store->engineState(true).devices[1].audible);

  // Night only on an unrouted speaker compresses nothing.
  lost.chans[0].roles = {};
  setSpeakers(*store, {lost, idle, bar});
  EXPECT_FALSE(store->engineState().comp);
}

TEST_F(StoreEngineRequest, TuneFLoFollowsTheKindAndAuditionFieldsTheTarget) {
  auto store = makeStore();
  const std::pair<DeviceKind, double> table[] = {{DeviceKind::portable, 60}, {DeviceKind::laptop, 180},
                                                 {DeviceKind::homepod, 100}, {DeviceKind::soundbar, 50},
                                                 {DeviceKind::mini, 120},    {DeviceKind::woofer, 30}};
  std::vector<SpeakerDevice> list;
  // The raw kind doubles as the uid, so a mismatch names the kind, and the audition target "mini"
  // further down is a speaker in this list.
  for (const auto& [kind, hz] : table) list.push_back(makeSpeaker(std::string(toRaw(kind)), {{}}, kind));
  setSpeakers(*store, list);
  EngineState state = store->engineState();
  ASSERT_EQ(state.devices.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(state.devices[i].tuneFLo, table[i].second) << state.devices[i].uid;
  EXPECT_FALSE(state.auditionUID);
  EXPECT_FALSE(state.auditionRole);

  store->auditionTarget.set(AppStore::AuditionTarget{"mini", Role::RR});
  state = store->engineState();
  EXPECT_EQ(state.auditionUID, "mini");
  EXPECT_EQ(state.auditionRole, Role::RR);
}

TEST_F(StoreEngineRequest, DrawnAzimuthOnlyForUserPlacedNonZoneSpeakersWithTheFreeLayoutOn) {
  // Listed on loopback at the test's own quiet port: the store's poll of it asks nothing outside.
  NetNode::setHostsOverride(
      std::vector<NetNode::Entry>{NetNode::Entry("net:zone", "127.0.0.1", "Zone", quietNodePort(), true)});
  auto store = makeStore();
  auto placed = makeSpeaker("placed", {{Role::L}});
  placed.x = 0.7;
  placed.y = 0.3;
  placed.userPlaced = true;
  auto onSpot = makeSpeaker("spot", {{Role::R}});
  onSpot.x = 0.5;
  onSpot.y = 0.68;
  onSpot.userPlaced = true;
  auto zone = makeSpeaker("net:zone", {{Role::C}});
  zone.userPlaced = true;
  // The position alone was changed and userPlaced was left unset, so no angle is expected even
  // with the free layout on. The zone is the opposite case: marked as placed by the user, but
  // excluded for being a zone.
  auto automatic = makeSpeaker("auto", {{Role::C}});
  automatic.x = 0.1;
  setSpeakers(*store, {placed, onSpot, zone, automatic});

  for (const auto& d : store->engineState().devices) {
    EXPECT_FALSE(d.azimuthDeg) << d.uid;
    EXPECT_FALSE(d.azimuthSource) << d.uid;
  }

  store->layoutFree.set(true);
  EngineState state = store->engineState();
  ASSERT_TRUE(deviceOf(state, "placed")->azimuthDeg);
  // The listener sits at x 0.5, y 0.68, with y growing towards the back. For x 0.7, y 0.3 the
  // offsets are 0.2 to the right and 0.38 ahead, and atan2(0.2, 0.38) is about 27.76 degrees.
  EXPECT_NEAR(*deviceOf(state, "placed")->azimuthDeg, 27.76, 0.01);
  EXPECT_EQ(deviceOf(state, "placed")->azimuthSource, AzimuthSource::drawn);
  // On the listener's own spot both offsets are zero. The angle is then a real 0 with a source,
  // not an absent value.
  EXPECT_EQ(deviceOf(state, "spot")->azimuthDeg, 0.0);
  EXPECT_EQ(deviceOf(state, "spot")->azimuthSource, AzimuthSource::drawn);
  EXPECT_FALSE(deviceOf(state, "net:zone")->azimuthDeg);
  EXPECT_TRUE(deviceOf(state, "net:zone")->isZone);
  EXPECT_FALSE(deviceOf(state, "auto")->azimuthSource);

  // Left of and behind the listener: negative, beyond 90°.
  placed.x = 0.3;
  placed.y = 0.9;
  setSpeakers(*store, {placed});
  // The offsets are -0.2 and -0.22; both are scaled by four here, which leaves the angle unchanged
  // at about -137.7 degrees. atan2 needs the two signs to land behind the listener, where a plain
  // quotient would give a front angle.
  EXPECT_NEAR(*store->engineState().devices[0].azimuthDeg, std::atan2(-0.8, -0.88) * 180 / M_PI, 1e-9);
}

TEST_F(StoreEngineRequest, CoalescedPushesGoLiveAtOnceAndApplyOnceFromTheStateAtFiring) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  // Pushes at 0, 20 and 40 ms and leaves the clock at the last push, so the waits that follow are
  // measured from there. Clearing first keeps a previous burst out of the count.
  auto burst = [&] {
    engine->clearCalls();
    for (int i = 0; i < 3; ++i) {
      if (i > 0) loop.advance(0.02);
      store->pushEngineState(true);
    }
  };
  burst();
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "applyLive", "applyLive"}));

  setSpeakers(*store, {makeSpeaker("a", {{Role::L}}), makeSpeaker("b", {{Role::R}})});
  // The wait restarts with each push: after the last one at 40 ms, apply is due at 100 ms. This
  // step reaches 99 ms and the next 101 ms. Had the wait run from the first push, apply would
  // already have fired at 60 ms.
  loop.advance(0.059);
  EXPECT_EQ(count(engine->callNames(), "apply"), 0);
  loop.advance(0.002);
  ASSERT_EQ(engine->callNames().size(), 4u);
  EXPECT_EQ(engine->calls().back().name, "apply");
  EXPECT_EQ(engine->calls().back().state->devices.size(), 2u);  // built when it fired
  EXPECT_FALSE(store->applyTimer);

  // A plain push in the middle of a burst applies at once and leaves no timer behind.
  burst();
  // Half of the 60 ms wait is still left when the plain push arrives. It has to cancel that timer,
  // or the long advance below would bring a second apply and a sixth call.
  loop.advance(0.03);
  store->pushEngineState(false);
  EXPECT_EQ(engine->callNames(),
            (std::vector<std::string>{"applyLive", "applyLive", "applyLive", "applyLive", "apply"}));
  loop.advance(1.0);
  EXPECT_EQ(engine->callNames().size(), 5u);
}

TEST_F(StoreSwitches, HooksRunOnEverySetOrOnlyOnChangeAsEachSwitchWants) {
  auto store = makeStore();
  engine->clearCalls();

  // These three already hold the values being set, so their hooks must neither reach the engine
  // nor write a setting.
  store->levelerOn.set(true);
  store->lfeCinema.set(true);
  store->dialogEnhance.set(0);
  EXPECT_TRUE(engine->calls().empty());
  EXPECT_FALSE(settings->contains("loudness.leveler"));
  EXPECT_FALSE(settings->contains("dialog.enhance"));

  // The volume goes to the engine by its own call, and a coalesced push follows: applyLive now,
  // apply once 60 ms have passed.
  store->master.set(1.0);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"masterVolume", "applyLive"}));
  loop.advance(0.06);
  EXPECT_EQ(engine->callNames().back(), "apply");

  engine->clearCalls();
  store->separation.set(1.0);
  EXPECT_EQ(settings->doubleValue("separation"), 1.0);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive"}));
  EXPECT_TRUE(store->applyTimer);

  engine->clearCalls();
  // A plain push, so apply comes at once. It also takes over from the timer that separation left
  // pending.
  store->eqOn.set(true);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));

  engine->clearCalls();
  store->levelerOn.set(false);
  store->levelerFullLoud.set(true);
  store->heightVirtual.set(true);
  EXPECT_EQ(engine->callNames(),
            (std::vector<std::string>{"applyLive", "apply", "applyLive", "apply", "applyLive", "apply"}));
  EXPECT_EQ(settings->boolValue("loudness.leveler"), false);
  EXPECT_EQ(settings->boolValue("leveler.fullloud"), true);
  EXPECT_EQ(settings->boolValue("height.virtual"), true);
  // None of the switches so far announces itself; the ones that do are covered by the next test.
  EXPECT_TRUE(store->activityLog->empty());

  engine->clearCalls();
  store->dialogEnhance.set(0.4);
  EXPECT_EQ(settings->doubleValue("dialog.enhance"), 0.4);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive"}));
}

TEST_F(StoreSwitches, NoticedSwitchesSaveCallTheEngineAndSayWhatChanged) {
  auto store = makeStore();
  // One row per change: the setter to run, the settings key with the value it must hold
  // afterwards, the exact engine calls in order, and the notice.
  struct Case {
    std::function<void()> change;
    std::string key;
    bool saved;
    std::vector<std::string> calls;
    std::string notice;
  };
  // The rows run in order on one store, in pairs that go away from a value and back. Order matters
  // for lfeCinema at least: it starts at true and ignores a set to the value it has, so false must
  // come first. The b31 rows expect their own call without a state push, while layoutFree pushes
  // first and then tells the renderer.
  const Case cases[] = {
      {[&] { store->additiveMix.set(false); }, "mix.additive", false, {"applyLive", "apply"},
       "Mixing law: shared (old 1/N population shares)."},
      {[&] { store->additiveMix.set(true); }, "mix.additive", true, {"applyLive", "apply"},
       "Mixing law: additive (every lane full)."},
      {[&] { store->b31OutsideLoop.set(true); }, "extraction.b31OutsideLoop", true, {"b31OutsideLoop"},
       "B31 expander: outside the loop (A/B)."},
      {[&] { store->b31OutsideLoop.set(false); }, "extraction.b31OutsideLoop", false, {"b31OutsideLoop"},
       "B31 expander: in the loop (shipped)."},
      {[&] { store->layoutFree.set(true); }, "render.layoutFree", true, {"applyLive", "apply", "layoutRenderOn"},
       "Layout renderer: on (engages only off-canonical with coverage)."},
      {[&] { store->layoutFree.set(false); }, "render.layoutFree", false, {"applyLive", "apply", "layoutRenderOn"},
       "Layout renderer: off (role map)."},
      {[&] { store->lfeCinema.set(false); }, "discrete.lfe.cinema", false, {"applyLive", "apply"},
       "Film bass: flat (the LFE channel at unity)."},
      {[&] { store->lfeCinema.set(true); }, "discrete.lfe.cinema", true, {"applyLive", "apply"},
       "Film bass: cinema level (+10 dB on the LFE channel)."},
  };
  for (const auto& c : cases) {
    engine->clearCalls();
    c.change();
    EXPECT_EQ(settings->boolValue(c.key), c.saved) << c.key;
    EXPECT_EQ(engine->callNames(), c.calls) << c.key;
    EXPECT_EQ(store->lastNotice.get(), c.notice);
  }
  EXPECT_EQ(engine->b31OutsideLoop(), false);
  EXPECT_EQ(engine->layoutRenderOn(), false);
  // Eight rows, one entry each: no change may announce itself twice.
  EXPECT_EQ(store->activityLog->size(), 8u);
}

TEST_F(StoreSwitches, LipSyncTrimRoundsClampsSavesAndSaysWhenItApplies) {
  auto store = makeStore();
  store->lipsyncTrimMs.set(200);
  EXPECT_EQ(store->lipsyncTrimMs.get(), 150);
  EXPECT_EQ(settings->doubleValue("lipsync.trim.ms"), 150);
  // Pulling 200 back to 150 changes the value inside a set, and that correction must not produce a
  // notice of its own.
  ASSERT_EQ(store->activityLog->size(), 1u);
  EXPECT_EQ(store->lastNotice.get(), "Lip-sync trim +150 ms — applies at the next start.");

  store->lipsyncTrimMs.set(12.5);
  EXPECT_EQ(store->lipsyncTrimMs.get(), 13);
  // Halves round away from zero on both sides: 12.5 became 13, and -12.5 becomes -13. The limits
  // are not symmetric, from -50 to 150.
  store->lipsyncTrimMs.set(-12.5);
  EXPECT_EQ(store->lipsyncTrimMs.get(), -13);
  EXPECT_EQ(store->lastNotice.get(), "Lip-sync trim -13 ms — applies at the next start.");
  store->lipsyncTrimMs.set(-80);
  EXPECT_EQ(store->lipsyncTrimMs.get(), -50);
  EXPECT_EQ(settings->doubleValue("lipsync.trim.ms"), -50);
  std::size_t notices = store->activityLog->size();
  // The trim is already -50 from clamping -80, so this is no change and adds no notice.
  store->lipsyncTrimMs.set(-50);
  EXPECT_EQ(store->activityLog->size(), notices);

  // Not a number keeps the trim it had, silently.
  store->lipsyncTrimMs.set(std::nan(""));
  EXPECT_EQ(store->lipsyncTrimMs.get(), -50);
  EXPECT_EQ(store->activityLog->size(), notices);
}

TEST_F(StoreSwitches, LipSyncTrimRestartsALiveArrayWithTheTapPresentAndNoTask) {
  discovery->tapIsPresent = true;
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  store->startStop();
  // The engine double answers a start on the next loop turn, so the store is not live until the
  // loop is drained. The restart below needs the same drain.
  loop.drain();
  ASSERT_TRUE(store->live.get());

  engine->clearCalls();
  store->lipsyncTrimMs.set(20);
  // Counted before draining: stop and start are both issued within the set itself, and only the
  // answer to the start is still outstanding.
  EXPECT_EQ(count(engine->callNames(), "stop"), 1);
  EXPECT_EQ(count(engine->callNames(), "start"), 1);
  EXPECT_EQ(store->lastNotice.get(), "Lip-sync trim +20 ms — restarting the array to apply it…");
  loop.drain();
  EXPECT_TRUE(store->live.get());

  // A running task: saved, announced for the next start, no restart.
  engine->clearCalls();
  // A task is marked as running while the array stays live, which leaves the task as the one thing
  // that can hold back the restart.
  store->task.set(TaskKind::cal);
  store->lipsyncTrimMs.set(30);
  EXPECT_EQ(count(engine->callNames(), "stop"), 0);
  EXPECT_EQ(settings->doubleValue("lipsync.trim.ms"), 30);
  EXPECT_EQ(store->lastNotice.get(), "Lip-sync trim +30 ms — applies at the next start.");
}

TEST_F(StoreSwitches, TapLayoutChoiceWhileStoppedTellsTheNextStart) {
  auto store = makeStore();
  engine->clearCalls();
  store->tapLayoutChoice.set(TapLayout::atmos714);
  // The choice is passed on without a state push; apply and applyLive must not appear.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"setTapLayout"}));
  EXPECT_EQ(engine->calls()[0].arg, "7.1.4");
  EXPECT_EQ(store->lastNotice.get(), "Tap layout: 7.1.4 — applied at the next Start.");
  store->tapLayoutChoice.set(std::nullopt);
  EXPECT_EQ(store->lastNotice.get(), "Tap layout: automatic — applied at the next Start.");
  std::size_t notices = store->activityLog->size();
  store->tapLayoutChoice.set(std::nullopt);
  EXPECT_EQ(store->activityLog->size(), notices);
}

TEST_F(StoreSwitches, TapLayoutChoiceWhileLiveReportsTheNegotiatedOutcome) {
  auto store = makeStore();
  // Setting the flag directly skips a real start. The outcome then comes from the scripted report,
  // which each row fills in.
  store->live.set(true);
  const std::string stop =
      "Stop the array, then in Setup press Update the tap (or Remove it and install it again); the system reloads the "
      "device's layout when its audio system restarts.";
  using Outcome = TapLayoutReport::Outcome;
  struct Case {
    Outcome outcome;
    bool thirdParty;
    std::string text;
    std::string kind;
  };
  // The last three outcomes leave the device on a table other than the one asked for or readable,
  // so they are shown as failures and end with the reinstall advice. For kept, thirdParty changes
  // the wording; notStarted and narrow share one text.
  const Case cases[] = {
      {Outcome::notStarted, false, "Tap layout: nothing to declare on this tap.", "toast"},
      {Outcome::narrow, true, "Tap layout: nothing to declare on this tap.", "toast"},
      {Outcome::kept, true,
       "Tap layout: automatic — this is not the app's own tap, so its table is left as it is (7.1 table); choose a "
       "layout to write one.",
       "toast"},
      {Outcome::kept, false, "Tap layout: automatic — kept the table on the tap (7.1 table).", "toast"},
      {Outcome::declared, false,
       "Tap layout: 9.1.6 declared — the device reports 7.1 table. A player picks a layout up when it next opens the "
       "device; the badge shows what arrives.",
       "toast"},
      {Outcome::didNotTake, false,
       "Tap layout: 9.1.6 was accepted but the device reports 7.1 table — following the device. " + stop, "failure"},
      {Outcome::refused, true, "Tap layout: the tap refused 9.1.6; it reports 7.1 table — following the device. " + stop,
       "failure"},
      {Outcome::unreadable, false,
       "Tap layout: the tap's table (7.1 table) names no layout the engine reads; the 7.1.4 map is in force. " + stop,
       "failure"},
  };
  for (const auto& c : cases) {
    engine->script.tapLayoutReport.outcome = c.outcome;
    engine->script.tapLayoutReport.thirdParty = c.thirdParty;
    // Differs on purpose from the 7.1.4 chosen below: the texts that name a requested layout must
    // take it from the report and say 9.1.6.
    engine->script.tapLayoutReport.requested = TapLayout::atmos916;
    engine->script.tapLayoutReport.readBack = "7.1 table";
    // Going back to automatic makes the next set a real change, since repeating a choice is
    // silent. That step posts a toast of its own, so the queue is emptied after it; otherwise
    // shownKind could report the wrong toast.
    store->tapLayoutChoice.set(std::nullopt);
    store->toastQueue.set({});
    store->tapLayoutChoice.set(TapLayout::atmos714);
    EXPECT_EQ(store->lastNotice.get(), c.text);
    EXPECT_EQ(shownKind(*store), c.kind) << c.text;
  }
  // Without a requested layout the choice names itself.
  engine->script.tapLayoutReport.requested.reset();
  engine->script.tapLayoutReport.outcome = Outcome::declared;
  store->tapLayoutChoice.set(std::nullopt);
  store->tapLayoutChoice.set(TapLayout::atmos714);
  EXPECT_TRUE(store->lastNotice.get()->starts_with("Tap layout: 7.1.4 declared"));
}

TEST_F(StoreSwitches, TheTapObjectHasFifteenKeysAndNullsItsReportWhileStopped) {
  auto store = makeStore();
  // A finished outcome is scripted although the array is stopped, so the nulls below can come only
  // from the store holding the report back.
  engine->script.tapLayoutReport.outcome = TapLayoutReport::Outcome::declared;
  for (auto [choice, text] : {std::pair<std::optional<TapLayout>, std::string>{std::nullopt, "auto"},
                              {TapLayout::atmos916, "9.1.6"},
                              {TapLayout::atmos714, "7.1.4"}}) {
    store->tapLayoutChoice.set(choice);
    nlohmann::json tap = store->tapStateObject();
    // The size is checked before the lookups because operator[] on a mutable json object inserts a
    // null for a missing key. That would hide the gap and change the count.
    ASSERT_EQ(tap.size(), 15u);
    EXPECT_TRUE(tap["system_output_away"].is_null());
    EXPECT_EQ(tap["live"], false);
    EXPECT_EQ(tap["choice"], text);
    for (const char* key : {"outcome", "requested", "write_ok", "device_reports", "replaced", "ours", "third_party",
                            "map", "channels", "active"}) {
      // at() throws for a missing key, so a dropped key cannot pass as a null one.
      EXPECT_TRUE(tap.at(key).is_null()) << key;
    }
    EXPECT_EQ(tap["unread_channels"], nlohmann::json::array());
    EXPECT_EQ(tap["unread_labels"], nlohmann::json::array());
  }
  EXPECT_TRUE(store->sceneStateObject().is_null());

  // Live but not negotiated yet: still unreported.
  store->live.set(true);
  // Being live is not sufficient either: until the engine has an outcome, the report fields stay
  // null.
  engine->script.tapLayoutReport.outcome = TapLayoutReport::Outcome::notStarted;
  EXPECT_TRUE(store->tapStateObject()["outcome"].is_null());
}

TEST_F(StoreSwitches, TheTapObjectCarriesTheReportAndActivityWhileLive) {
  auto store = makeStore();
  // A playing array has a speaker to play on.
  setSpeakers(*store, {makeSpeaker("a", {RoleSet{Role::L}}, DeviceKind::mini, DeviceStatus::connected)});
  store->live.set(true);
  // A reference into the script, so the fields set below are what the engine double reports
  // without being assigned back.
  auto& report = engine->script.tapLayoutReport;
  report.outcome = TapLayoutReport::Outcome::didNotTake;
  report.requested = TapLayout::atmos916;
  report.writeOK = true;
  report.readBack = "7.1 table";
  report.ours = true;
  report.map = "7.1.4 map";
  report.channels = 12;
  report.unread = {7, 8};
  report.unreadLabels = {33, 34};
  engine->script.tapActivity = TapActivity{true, false, {true, false, true}, 2, true};

  nlohmann::json tap = store->tapStateObject();
  ASSERT_EQ(tap.size(), 15u);
  EXPECT_TRUE(tap["system_output_away"].is_null());
  EXPECT_EQ(tap["live"], true);
  EXPECT_EQ(tap["outcome"], "didNotTake");
  EXPECT_EQ(tap["requested"], "9.1.6");
  EXPECT_EQ(tap["write_ok"], true);
  EXPECT_EQ(tap["device_reports"], "7.1 table");
  // The script leaves this field alone, so it stays null even while the rest of the report is
  // filled in.
  EXPECT_TRUE(tap["replaced"].is_null());
  EXPECT_EQ(tap["ours"], true);
  EXPECT_EQ(tap["third_party"], false);
  EXPECT_EQ(tap["map"], "7.1.4 map");
  EXPECT_EQ(tap["channels"], 12);
  EXPECT_EQ(tap["unread_channels"], nlohmann::json::parse("[7, 8]"));
  EXPECT_EQ(tap["unread_labels"].dump(), "[33,34]");
  // Compared as a whole object, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(tap["active"], nlohmann::json::parse(R"({"discrete": true, "rears": true, "wides": false,
                                                   "top_rows": [true, false, true], "latched_rows": 2})"));
}
