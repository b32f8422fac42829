/*
 * Drives the store's start and stop path against an engine and a discovery that the tests script,
 * on a loop whose time they move by hand. A start takes two steps: startStop marks the store as
 * starting and sends the request, and the engine's answer takes effect once the loop is drained,
 * so many tests check the state on both sides of loop.drain(). A stop takes effect at once. The
 * recurring shared state is the "wasLive" setting, pendingRestartClear and nowPollGen, which
 * together decide what survives a restart. The last tests cover the timed tap wait, the rescan
 * delay and the recomputed speaker statuses.
 */
#include <gtest/gtest.h>

#include "StoreFixture.hpp"
#include "store/rules/StartBlock.hpp"

namespace {

using json = nlohmann::json;

class StoreStartStop : public StoreFixture {
 protected:
  // A store with one routed speaker and the tap present: canStart holds.
  std::shared_ptr<AppStore> startable() {
    // The tap is marked present first, so the store that comes back meets both conditions and a
    // test can call startStop on it straight away.
    discovery->tapIsPresent = true;
    auto store = makeStore();
    setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
    return store;
  }
  // Counts exact name matches in the engine's call log, which keeps growing until clearCalls. A
  // test that wants a count for one step alone must clear the log first or allow for earlier
  // calls.
  int calls(const std::string& name) const {
    auto names = engine->callNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
};

}  // namespace

// Each condition is broken alone and put right before the next one, so a false answer can come
// only from the condition under test.
TEST_F(StoreStartStop, CanStartNeedsARoutedChannelNoStartNoTaskAndTheTap) {
  auto store = makeStore();
  // The inner braces are one channel with an empty role set: the speaker is there and has a
  // channel, but nothing is routed to it.
  setSpeakers(*store, {makeSpeaker("a", {{}})});
  discovery->tapIsPresent = true;
  EXPECT_FALSE(store->canStart());
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  EXPECT_TRUE(store->canStart());
  store->task.set(TaskKind::cal);
  EXPECT_FALSE(store->canStart());
  store->task.set(std::nullopt);
  store->starting.set(true);
  EXPECT_FALSE(store->canStart());
  store->starting.set(false);
  discovery->tapIsPresent = false;
  EXPECT_FALSE(store->canStart());

  // Refused: nothing reaches the engine and no message.
  engine->clearCalls();
  // The tap is still missing from the step above, so this request is refused; starting must stay
  // false, or the store would wait for an answer that never comes.
  store->startStop();
  EXPECT_TRUE(engine->calls().empty());
  EXPECT_FALSE(store->starting.get());
  EXPECT_TRUE(store->activityLog->empty());
}

// Nothing routed: the window's tooltip asks for routing; the phone, which cannot route, says it is
// done in the window on the computer (a program run without its window shows none until opened).
TEST_F(StoreStartStop, NothingRoutedTellsThePhoneWhereRoutingIsDone) {
  discovery->tapIsPresent = true;
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}})});
  EXPECT_EQ(store->startBlockedReason(), StartBlock::kNothingRouted);
  EXPECT_EQ(store->remoteSnapshot(false)["startHelp"],
            "Route at least one channel first \u2014 speakers are routed in Quillary\u2019s window on the computer");
}

// Every routed speaker away (unplugged, or not back after an outage): the Start help says so
// rather than asking for roles the speakers still hold.
TEST_F(StoreStartStop, EveryRoutedSpeakerAwayIsTheReasonNotNothingRouted) {
  discovery->tapIsPresent = true;
  auto store = makeStore();
  // Both speakers keep their roles and only their status is lost, so the reason must come from
  // presence and not from an empty routing. The phone gets this reason word for word, with no hint
  // about the window, because there is no routing left to do.
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}}, DeviceKind::portable, DeviceStatus::lost),
                       makeSpeaker("b", {{Role::R}}, DeviceKind::portable, DeviceStatus::lost)});
  EXPECT_FALSE(store->canStart());
  EXPECT_EQ(store->startBlockedReason(), StartBlock::kRoutedAway);
  EXPECT_EQ(store->remoteSnapshot(false)["startHelp"], std::string(StartBlock::kRoutedAway));
}

TEST_F(StoreStartStop, ASuccessfulStartGoesLiveWithTheRoutedPresentMembersAndPushesAgain) {
  discovery->tapIsPresent = true;
  auto store = makeStore();
  auto lost = makeSpeaker("lost", {{Role::R}}, DeviceKind::portable, DeviceStatus::lost);
  // Three cases in one store: "a" is routed and present, "idle" is present but has no role, and
  // "lost" has a role but is away. Only "a" may become a live member.
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}}), makeSpeaker("idle", {{}}), lost});
  // A queued joiner left over from before must not outlive the start, since the start already
  // decides the membership.
  store->queuedJoiners.set({"idle"});
  engine->clearCalls();

  store->startStop();
  EXPECT_TRUE(store->starting.get());
  EXPECT_FALSE(store->live.get());
  // The members are fixed when the request is made, before the engine has answered.
  EXPECT_EQ(store->liveMemberUIDs.get(), (AppStore::IdSet{"a"}));
  EXPECT_TRUE(store->queuedJoiners->empty());
  ASSERT_EQ(engine->callNames(), (std::vector<std::string>{"start"}));  // the answer comes later
  const EngineState& request = *engine->calls()[0].state;
  // The request holds "a" and "idle" but not the lost speaker. The unrouted one is sent along as
  // inaudible, so the device count and the live member count differ: 2 against 1.
  ASSERT_EQ(request.devices.size(), 2u);
  EXPECT_TRUE(request.devices[0].audible);  // built as if playing
  EXPECT_FALSE(request.devices[1].audible);

  loop.drain();
  EXPECT_TRUE(store->live.get());
  EXPECT_FALSE(store->starting.get());
  EXPECT_FALSE(store->pendingRestartClear.get());
  EXPECT_EQ(settings->boolValue("wasLive"), true);
  EXPECT_TRUE(store->meterTimer);
  // The success handler sends the live state and then the full state again, so whatever changed
  // while the start was under way still reaches the engine.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"start", "applyLive", "apply"}));
  EXPECT_TRUE(engine->calls().back().state->devices[0].audible);

  int64_t gen = store->nowPollGen.get();
  // The store is live now, so the same call is a stop. It needs no drain: live, the members, the
  // meter timer and "wasLive" are all settled when it returns.
  store->startStop();
  EXPECT_FALSE(store->live.get());
  EXPECT_EQ(calls("stop"), 1);
  EXPECT_EQ(settings->boolValue("wasLive"), false);
  EXPECT_TRUE(store->liveMemberUIDs->empty());
  EXPECT_FALSE(store->meterTimer);
  EXPECT_FALSE(store->pendingRestartClear.get());
  // A plain stop moves the generation on by exactly one; the restart tests below compare against
  // the same counter.
  EXPECT_EQ(store->nowPollGen.get(), gen + 1);
}

TEST_F(StoreStartStop, ALiveArrayStopsEvenWhenCanStartIsFalse) {
  auto store = startable();
  store->startStop();
  loop.drain();
  ASSERT_TRUE(store->live.get());
  // A running task and a missing tap would each refuse a start. Neither may keep a playing array
  // from being stopped, so the live check has to come before canStart.
  store->task.set(TaskKind::cal);
  discovery->tapIsPresent = false;
  // A stop by hand also drops a planned resume; otherwise the array could come back after the user
  // stopped it.
  store->resumeDeadline.set(loop.wallNow());
  store->startStop();
  EXPECT_FALSE(store->live.get());
  EXPECT_FALSE(store->resumeDeadline.get());
  EXPECT_EQ(calls("stop"), 1);
}

TEST_F(StoreStartStop, ARequestWhileAStartIsInFlightOnlySettlesAPendingRestart) {
  auto store = startable();
  store->startStop();
  ASSERT_TRUE(store->starting.get());
  // The second press neither sends another start nor cancels the first one.
  store->startStop();
  EXPECT_EQ(calls("start"), 1);
  EXPECT_TRUE(store->starting.get());

  // Set by hand to stand for a restart whose kept now-playing state is not settled yet. The
  // ignored press settles it and raises the generation by one, while the start count stays at 1.
  store->pendingRestartClear.set(true);
  int64_t gen = store->nowPollGen.get();
  store->startStop();
  EXPECT_EQ(calls("start"), 1);
  EXPECT_FALSE(store->pendingRestartClear.get());
  EXPECT_EQ(store->nowPollGen.get(), gen + 1);
  loop.drain();
  EXPECT_TRUE(store->live.get());
}

TEST_F(StoreStartStop, AStartClearsAStandingStartFailureButKeepsATaskFailure) {
  auto store = startable();
  // The kind tells the two failures apart: one with a TaskKind belongs to a task, one with nullopt
  // belongs to a start. Only the second is cleared by a new start.
  AppStore::TaskFailure taskFailure{TaskKind::cal, "Calibration failed.", loop.wallNow()};
  store->lastFailure.set(taskFailure);
  store->startStop();
  EXPECT_EQ(store->lastFailure.get(), taskFailure);
  loop.drain();
  store->startStop();  // stop

  store->lastFailure.set(AppStore::TaskFailure{std::nullopt, "Could not start.", loop.wallNow()});
  store->startStop();
  // Cleared as the request is made, without waiting for the engine's answer.
  EXPECT_FALSE(store->lastFailure.get());
}

TEST_F(StoreStartStop, AFailedStartKeepsTheMessageAndShowsItOnOneLineAsAStickyFailure) {
  auto store = startable();
  // The line break in the engine's text shows which readers keep it: lastFailure and the phone's
  // startFailure hold "a\nb", while the toast and the activity log show "a b".
  engine->script.startResult = EngineError::aggregateFailed("a\nb");
  store->pendingRestartClear.set(true);
  int64_t gen = store->nowPollGen.get();
  store->startStop();
  loop.drain();

  EXPECT_FALSE(store->live.get());
  EXPECT_FALSE(store->starting.get());
  ASSERT_TRUE(store->lastFailure.get());
  EXPECT_EQ(store->lastFailure.get()->message, "Could not build the array device: a\nb");
  EXPECT_FALSE(store->lastFailure.get()->kind);
  EXPECT_EQ(store->toast.get(), "Could not build the array device: a b");
  EXPECT_EQ(store->activityLog->front().text, "Could not build the array device: a b");
  ASSERT_TRUE(store->toastQueue->current);
  EXPECT_EQ(store->toastQueue->current->kind, "failure");
  // The restart's kept state is settled; the engine is not stopped, the clock never started.
  EXPECT_FALSE(store->pendingRestartClear.get());
  EXPECT_EQ(store->nowPollGen.get(), gen + 1);
  EXPECT_EQ(calls("stop"), 0);
  EXPECT_FALSE(store->meterTimer);
  // The restart gave up: a relaunch does not resume.
  EXPECT_EQ(settings->boolValue("wasLive"), false);
  // The phone reads the failure under its Start until the next start.
  EXPECT_EQ(store->remoteSnapshot(false)["startFailure"], "Could not build the array device: a\nb");
  engine->script.startResult = std::nullopt;
  store->startStop();
  // Read before the loop is drained: the phone's failure text goes when the new start is
  // requested, not when it succeeds.
  EXPECT_EQ(store->remoteSnapshot(false)["startFailure"], "");
}

TEST_F(StoreStartStop, TheEnginesRefusalOfThePresentRoutesHoldsTheStartBack) {
  discovery->tapIsPresent = true;
  auto store = makeStore();
  const auto node = makeSpeaker("net:k", {{Role::L}}, DeviceKind::mini, DeviceStatus::ready);
  const auto lostLocal = makeSpeaker("b", {{Role::R}}, DeviceKind::portable, DeviceStatus::lost);
  const auto idle = makeSpeaker("c", {{}});
  // Only the node is both routed and present. The lost speaker has a role but is away, and the
  // idle one has none, so the engine must be asked about "net:k" alone.
  setSpeakers(*store, {node, lostLocal, idle});
  const std::string why = "The loopback node needs at least one wired or Bluetooth speaker in the array";
  engine->script.startRefusal = why;
  // The engine is asked about the present routed speakers only.
  EXPECT_FALSE(store->canStart());
  EXPECT_EQ(engine->refusalAsked, std::vector<std::string>{"net:k"});
  EXPECT_EQ(store->startBlockedReason(), why);
  const json doc = store->remoteSnapshot(false);
  EXPECT_EQ(doc["canStart"], false);
  EXPECT_EQ(doc["startHelp"], why);
  // Refused before the engine: no start, and the phone's command answers false.
  engine->clearCalls();
  EXPECT_FALSE(store->remoteCommand("startstop", json::object()));
  store->startStop();
  EXPECT_EQ(calls("start"), 0);
  EXPECT_FALSE(store->starting.get());
  // The reasons before it keep their order: the tap first.
  discovery->tapIsPresent = false;
  // The engine's refusal is still scripted here, so the answer shows that the missing tap outranks
  // it.
  EXPECT_EQ(store->startBlockedReason(), std::string(StartBlock::kNoTap));
  discovery->tapIsPresent = true;
  engine->script.startRefusal.reset();
  EXPECT_TRUE(store->canStart());
  EXPECT_EQ(store->startBlockedReason(), "");
}

TEST_F(StoreStartStop, AStopForRestartKeepsTheNowPlayingStateUntilTheStartSucceeds) {
  auto store = startable();
  store->startStop();
  loop.drain();
  // With true the stop is one half of a restart: it leaves "wasLive" set and marks the now-playing
  // state as pending, where a plain stop clears both.
  store->stopEngine(true);
  EXPECT_TRUE(store->pendingRestartClear.get());
  EXPECT_FALSE(store->live.get());
  // A crash before the start is back resumes the array at the next launch.
  EXPECT_EQ(settings->boolValue("wasLive"), true);
  store->startStop();
  loop.drain();
  EXPECT_TRUE(store->live.get());
  EXPECT_FALSE(store->pendingRestartClear.get());

  // A restart that cannot start gives up: the memory goes with it.
  store->stopEngine(true);
  discovery->tapIsPresent = false;
  store->startStop();
  // No drain is needed: the refused start settles the restart inside startStop itself.
  EXPECT_FALSE(store->pendingRestartClear.get());
  EXPECT_EQ(settings->boolValue("wasLive"), false);
}

TEST_F(StoreStartStop, WaitingForTheOwnTapChecksAtHalfASecondThenEveryQuarter) {
  auto store = makeStore();
  std::vector<bool> results;
  // The 0.3 s limit is shorter than the first check at 0.5 s, so the answer "not found" comes at
  // that check and not at 0.3 s. The later advance of 5 s shows that the callback runs only once.
  store->waitForOwnTap(0.3, [&](bool found) { results.push_back(found); });
  loop.advance(0.49);
  EXPECT_TRUE(results.empty());
  loop.advance(0.01);
  EXPECT_EQ(results, (std::vector<bool>{false}));
  loop.advance(5);
  EXPECT_EQ(results.size(), 1u);

  results.clear();
  store->waitForOwnTap(10, [&](bool found) { results.push_back(found); });
  // The checks at 0.5 and 0.75 s have found nothing. The one at 1.0 s sees the other UID under the
  // right name and goes on waiting, so the UID decides; the one at 1.25 s finds the tap.
  loop.advance(0.9);
  discovery->tapDeviceUID = "TarnwickTap_UID";
  discovery->tapDeviceName = "Quillary";
  loop.advance(0.1);
  EXPECT_TRUE(results.empty());  // an earlier driver's tap is not the current one
  discovery->tapDeviceUID = "QuillaryTap_UID";
  loop.advance(0.24);
  EXPECT_TRUE(results.empty());
  loop.advance(0.01);
  EXPECT_EQ(results, (std::vector<bool>{true}));
}

TEST_F(StoreStartStop, TheTapWaitHoldsTheStoreUntilDone) {
  auto store = makeStore();
  std::weak_ptr<AppStore> weak = store;
  bool called = false;
  store->waitForOwnTap(0.1, [&](bool) { called = true; });
  // The test gives up its only reference, so the pending wait is what keeps the store alive until
  // the callback has run at 0.5 s.
  store.reset();
  EXPECT_FALSE(weak.expired());
  loop.advance(0.5);
  EXPECT_TRUE(called);
  EXPECT_TRUE(weak.expired());
}

TEST_F(StoreStartStop, ASecondRescanWithinItsDelaySchedulesNothing) {
  auto store = makeStore();
  store->rescan();
  EXPECT_TRUE(store->scanning.get());
  loop.advance(1.0);
  store->rescan();
  loop.advance(1.2);
  // At 2.2 s the first scan is over. The new scan starts here and is checked at 3.2 s, by which
  // time an end timer set by the ignored request at 1.0 s would have fired.
  EXPECT_FALSE(store->scanning.get());
  // A scan asked for now is not ended by a second one from the ignored request.
  store->rescan();
  loop.advance(1.0);
  EXPECT_TRUE(store->scanning.get());
  loop.advance(1.2);
  EXPECT_FALSE(store->scanning.get());
}

TEST_F(StoreStartStop, RecomputeStatusKeepsLostAndUnseenAsleepNodes) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("lost", {{Role::L}}, DeviceKind::portable, DeviceStatus::lost),
                       makeSpeaker("net:node", {{Role::L}}, DeviceKind::mini, DeviceStatus::asleep),
                       makeSpeaker("local", {{}}, DeviceKind::mini, DeviceStatus::asleep),
                       makeSpeaker("routed", {{}, {Role::C}}, DeviceKind::mini, DeviceStatus::ready),
                       makeSpeaker("unrouted", {{}}, DeviceKind::mini, DeviceStatus::connected)});
  // Lost stays lost and the sleeping node stays asleep. For the rest the roles decide: one routed
  // channel is enough for connected, even next to an empty one, and a speaker with no roles
  // becomes ready, whatever status it had.
  for (std::size_t i = 0; i < store->speakers->size(); ++i) store->recomputeStatus(i);
  std::vector<DeviceStatus> statuses;
  for (const auto& d : store->speakers.get()) statuses.push_back(d.status);
  EXPECT_EQ(statuses, (std::vector<DeviceStatus>{DeviceStatus::lost, DeviceStatus::asleep, DeviceStatus::ready,
                                                 DeviceStatus::connected, DeviceStatus::ready}));
}
