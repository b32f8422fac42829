/*
 * Drives the store's tasks, seat auditions and demo against a scripted engine that records its
 * calls, with a loop whose clock moves only when a test advances it. A test asks the store to act,
 * then plays the engine's part by finishing the task or ending the demo. Those reports reach the
 * store through the loop, so it has to be drained before the result is checked, and timed endings
 * need the clock advanced. Stores made in one test share the engine, its script and the discovery
 * object, so a changed script or an unfinished task carries over to the next store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <thread>

#include "StoreFlowFixture.hpp"
#include <nlohmann/json.hpp>

#include "platform/WorkPool.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

class StoreTaskBase : public StoreFlowFixture {
 protected:
  // Stopped, one routed speaker, the tap present: tasks and starts may run.
  std::shared_ptr<AppStore> idleStore() {
    discovery->tapIsPresent = true;
    auto store = makeStore();
    setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
    return store;
  }
  // Ends the running task with the message and lets the end reach the store.
  void finish(std::optional<std::string> message) {
    // No message means success, "Canceled." means a cancellation, and other text is a failure to
    // be kept.
    engine->finishTask(std::move(message));
    loop.drain();
  }
};

class StoreTasks : public StoreTaskBase {};
class StoreAudition : public StoreTaskBase {};
class StoreDemo : public StoreTaskBase {};

// Each call makes a new session with no outcome yet, so a test can tell whether the store filled
// it in.
std::shared_ptr<RemoteCalSession> rendezvous() {
  return std::make_shared<RemoteCalSession>("net:phone", "Phone", false, std::nullopt, 48000);
}

}  // namespace

// The live array is the reason for the refusal. With no session waiting for an answer, run() must
// return without a notice, an engine call or a stop of the array; a refused phone session does get
// a reply, as a later test shows.
TEST_F(StoreTasks, ALocalCalibrateWhileLiveChangesAndPostsNothing) {
  auto store = liveStore({makeSpeaker("a", {{Role::L}})});
  engine->clearCalls();
  auto notices = store->activityLog->size();
  EXPECT_FALSE(store->canRun(TaskKind::cal));
  store->run(TaskKind::cal);
  EXPECT_FALSE(store->task.get());
  EXPECT_EQ(calls("run"), 0);
  EXPECT_EQ(store->activityLog->size(), notices);
  EXPECT_TRUE(store->live.get());
}

TEST_F(StoreTasks, ARebuildNeedsNothingRoutedOtherTasksDo) {
  discovery->tapIsPresent = true;
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}})});
  EXPECT_FALSE(store->canRun(TaskKind::tun));
  store->run(TaskKind::tun);
  EXPECT_FALSE(store->task.get());
  EXPECT_TRUE(store->canRun(TaskKind::reb));
  store->run(TaskKind::reb);
  EXPECT_EQ(store->task.get(), std::optional<TaskKind>(TaskKind::reb));
  EXPECT_EQ(calls("run"), 1);
  EXPECT_FALSE(store->canRunTasks());
  // An unsupported kind is refused too.
  finish(std::nullopt);
  // The rebuild was finished first and the speaker now has a role, so the unsupported kind is the
  // only reason left to refuse.
  engine->script.supportedTasks = {TaskKind::reb};
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  EXPECT_FALSE(store->canRun(TaskKind::cal));
}

TEST_F(StoreTasks, ARefusedRunWithResumeAfterStartsTheArrayOnce) {
  auto store = liveStore({makeSpeaker("a", {{Role::L}})});
  store->stopEngine(true);  // as the phone's request does before asking
  engine->clearCalls();
  // Makes Calibrate unsupported, so run() refuses it. The array was already stopped for the task,
  // so resumeAfter has to be honoured on this path too, or the room would stay silent.
  engine->script.supportedTasks = {TaskKind::reb};
  store->run(TaskKind::cal, nullptr, true);
  EXPECT_FALSE(store->task.get());
  EXPECT_EQ(calls("start"), 1);
  EXPECT_EQ(calls("run"), 0);
  // The start completes through the loop, so live is checked only after the drain.
  loop.drain();
  EXPECT_TRUE(store->live.get());
}

TEST_F(StoreTasks, FailuresAreKeptPerKindAndCancellationOnlyAnnounced) {
  auto store = idleStore();
  store->run(TaskKind::tun);
  finish("Tune failed.");
  ASSERT_TRUE(store->lastFailure.get());
  EXPECT_EQ(store->lastFailure.get()->kind, std::optional<TaskKind>(TaskKind::tun));
  EXPECT_EQ(eventsOfKind("failure").back().text, "Tune failed.");
  store->run(TaskKind::tun);
  EXPECT_FALSE(store->lastFailure.get());  // cleared when a Tune begins
  // The stored failure keeps its line break, while the event log gets one line with the break
  // turned into a space.
  finish("Tune failed again.\nCheck the mic.");
  EXPECT_EQ(store->lastFailure.get()->message, "Tune failed again.\nCheck the mic.");
  EXPECT_EQ(eventsOfKind("failure").back().text, "Tune failed again. Check the mic.");

  // A standing Calibrate failure outlives a Tune.
  AppStore::TaskFailure cal{TaskKind::cal, "Calibrate failed.", loop.wallNow()};
  // Placed by hand, so a Tune begins while another kind's failure stands. Beginning a task clears
  // only a failure of its own kind.
  store->lastFailure.set(cal);
  store->run(TaskKind::tun);
  EXPECT_EQ(store->lastFailure.get(), std::optional<AppStore::TaskFailure>(cal));
  // A cancellation gives a notice but neither replaces nor clears the standing failure.
  finish("Canceled.");
  EXPECT_EQ(notice(*store), "Tune canceled.");
  EXPECT_EQ(store->lastFailure.get(), std::optional<AppStore::TaskFailure>(cal));

  store->run(TaskKind::reb);
  finish("Canceled.");
  EXPECT_EQ(notice(*store), "Rebuild canceled.");
  // Failed and canceled tasks leave no completion time.
  EXPECT_TRUE(store->done->empty());
}

TEST_F(StoreTasks, ASuccessRecordsTheLocalTimeAndEveryEndResetsTheTask) {
  const char* oldTZ = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  std::string savedTZ = oldTZ ? oldTZ : "";
  // POSIX counts hours west of UTC as positive, so CET-1 lies one hour east. An ASSERT between
  // here and the restore would return early and leave the zone changed for later tests.
  setenv("TZ", "CET-1", 1);
  tzset();
  // 2025-03-07 08:05:00 UTC is 09:05 in a zone one hour east.
  loop.setWallClock(std::chrono::system_clock::time_point(std::chrono::seconds(1741334700)));
  auto store = idleStore();
  // Taken before the run, so the check at the end covers the whole task: start, progress and end
  // together may raise it by one only.
  auto ticks = store->tick.get();
  store->run(TaskKind::reb);
  EXPECT_EQ(store->taskStage.get(), "");
  engine->progressTask(0.5, "Measuring");
  loop.drain();
  EXPECT_EQ(store->taskPct.get(), 0.5);
  EXPECT_EQ(store->taskStage.get(), "Measuring");
  finish(std::nullopt);
  EXPECT_EQ(store->done->at(TaskKind::reb), "09:05");
  EXPECT_FALSE(store->task.get());
  EXPECT_EQ(store->taskPct.get(), 0);
  // The end resets the task and its percentage but leaves the last stage text in place.
  EXPECT_EQ(store->taskStage.get(), "Measuring");
  EXPECT_EQ(store->tick.get(), ticks + 1);
  if (oldTZ) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(StoreTasks, ARefusedRendezvousLearnsWhyOnceAndItsWaiterWakes) {
  auto store = liveStore({makeSpeaker("a", {{Role::L}})});
  auto session = rendezvous();
  std::optional<std::string> heard;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(session->mutex);
    // Waiting for the outcome, not just the signal, covers the case where run() answers before
    // this thread starts to wait. The limit keeps join() from hanging if no outcome ever comes.
    if (session->cond.wait_for(lock, std::chrono::seconds(20), [&] { return session->outcome.has_value(); })) {
      heard = session->outcome->message;
    }
  });
  store->run(TaskKind::cal, session, false);
  // Must come before heard is read, since the waiter writes it on its own thread.
  waiter.join();
  EXPECT_EQ(heard, std::optional<std::string>("The computer can't calibrate right now — try again in a moment."));
  EXPECT_FALSE(session->outcome->ok);
  // The reason goes to the waiting phone only; the store posts no notice about it.
  EXPECT_FALSE(store->lastNotice.get() && store->lastNotice.get()->find("calibrate") != std::string::npos);

  // An outcome another path left stays.
  auto answered = rendezvous();
  answered->outcome = RemoteCalSession::Outcome{true, "done", 1.5, {}};
  store->run(TaskKind::cal, answered, false);
  EXPECT_TRUE(answered->outcome->ok);
}

TEST_F(StoreTasks, ATaskEndLeavesTheOutcomeOnlyWhenStillAbsent) {
  auto store = idleStore();
  auto session = rendezvous();
  store->run(TaskKind::cal, session, false);
  EXPECT_FALSE(session->outcome);
  finish(std::nullopt);
  ASSERT_TRUE(session->outcome);
  // Compared with the store's own phoneCalOutcome, so this checks that the task end fills the
  // outcome, not how it is worded.
  EXPECT_EQ(session->outcome->json(), store->phoneCalOutcome(session, std::nullopt).json());

  auto answered = rendezvous();
  store->run(TaskKind::cal, answered, true);
  // Stands for another path answering while the task still runs; the task end must keep it.
  answered->outcome = RemoteCalSession::Outcome{true, "measured", 2.0, {}};
  finish(std::nullopt);
  EXPECT_EQ(answered->outcome->message, "measured");
  // The first run passed false for resumeAfter, so this single start comes from the second.
  EXPECT_EQ(calls("start"), 1);  // resumeAfter brings the array back
}

namespace {

// Lets every task queued on the utility pool so far finish: all its workers meet at once.
void settleUtilityPool() {
  // The first latch holds each worker until all have arrived, so none can take two of these jobs.
  // With four workers, four jobs occupy all four, which means each has finished its earlier work.
  // The shared pointers keep the latches alive for workers still leaving after the caller returns.
  // Don't call this from two threads at once: each call could hold half the workers and wait
  // forever for the rest.
  const int workers = WorkPool::utility().workerCount();
  auto meet = std::make_shared<std::latch>(workers);
  auto left = std::make_shared<std::latch>(workers);
  for (int i = 0; i < workers; ++i) {
    WorkPool::utility().async([meet, left] {
      meet->arrive_and_wait();
      left->count_down();
    });
  }
  left->wait();
}

}  // namespace

TEST_F(StoreTasks, TheRoomLevelCheckWarnsOnlyAboveMinus38) {
  auto sim = std::make_shared<SimAudioSystem>();
  setSharedAudioSystem(sim);
  struct Case {
    double dbfs;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{-40, std::nullopt},
                        Case{-20.4, "Room is loud (-20 dBFS at the mic) — calibration is more precise in quiet."}}) {
    // A sine's RMS is its amplitude over the square root of two.
    float amplitude = float(std::pow(10.0, c.dbfs / 20) * std::sqrt(2.0));
    sim->setInputSignal(SimAudioSystem::kMicrophoneUID, SimSignal::tone(1000, amplitude));
    auto store = idleStore();
    store->run(TaskKind::cal);
    // The level check runs on the utility pool and reports through the loop, so the pool must
    // settle before the drain. The other way round the notice could still be missing.
    settleUtilityPool();
    loop.drain();
    std::optional<std::string> loud;
    for (const auto& a : store->activityLog.get()) {
      if (a.text.starts_with("Room is loud")) loud = a.text;
    }
    EXPECT_EQ(loud, c.text) << c.dbfs;
    // Both cases share the engine, so this task has to end before the next store runs its own.
    finish(std::nullopt);
  }
  // The audio system is shared beyond this test, so later tests must not inherit the simulated
  // one.
  setSharedAudioSystem(nullptr);
}

TEST_F(StoreAudition, RefusalsAndTheirSentences) {
  auto stopped = idleStore();
  stopped->auditionSeat("a", Role::L);
  EXPECT_EQ(notice(*stopped), "Start the array to audition seats.");
  EXPECT_FALSE(stopped->auditionTarget.get());

  auto muted = makeSpeaker("m", {{Role::L}});
  // Nineteen characters are too long for the notice, which keeps the first sixteen, "Nineteen
  // charact", and adds an ellipsis.
  muted.name = "Nineteen characters";
  muted.muted = true;
  auto soloed = makeSpeaker("s", {{Role::R}});
  // The solo on s is what silences q, which is itself neither muted nor soloed.
  soloed.solo = true;
  auto store = liveStore({muted, soloed, makeSpeaker("q", {{Role::C}})});
  store->auditionSeat("m", Role::L);
  EXPECT_EQ(notice(*store), "Nineteen charact… is muted — unmute to audition.");
  store->auditionSeat("q", Role::C);
  EXPECT_EQ(notice(*store), "q is silenced by solo — clear solo to audition.");
  EXPECT_FALSE(store->auditionTarget.get());

  // A UID missing from the list has no mute state to refuse on, and the solo on s doesn't block it
  // either.
  store->auditionSeat("unlisted", Role::SUB);
  EXPECT_EQ(store->auditionTarget.get(), std::optional<AppStore::AuditionTarget>({"unlisted", Role::SUB}));
}

TEST_F(StoreAudition, ANewAuditionRestartsTheTimeAndStoppingClearsWithoutAPush) {
  auto store = liveStore({makeSpeaker("a", {{Role::L}}), makeSpeaker("b", {{Role::R}})});
  engine->clearCalls();
  store->auditionSeat("a", Role::L);
  EXPECT_EQ(calls("apply"), 1);
  loop.advance(1);
  store->auditionSeat("b", Role::R);
  EXPECT_EQ(calls("apply"), 2);
  // An audition lasts 1.5 seconds. The one on a began at 0 and would have ended at 1.5, but b
  // replaced it at 1.0, so at 2.4 it still stands and at 2.5 it ends.
  loop.advance(1.4);
  EXPECT_EQ(store->auditionTarget.get(), std::optional<AppStore::AuditionTarget>({"b", Role::R}));
  loop.advance(0.1);
  EXPECT_FALSE(store->auditionTarget.get());
  EXPECT_EQ(calls("apply"), 3);  // one push at the end
  ASSERT_FALSE(engine->calls().back().state->auditionUID);

  store->auditionSeat("a", Role::L);
  engine->clearCalls();
  // Stopping must clear the target and also disarm its timer. The 2 seconds below run past the 1.5
  // second mark, where a timer left running would push an apply to a stopped engine.
  store->startStop();  // stops
  EXPECT_FALSE(store->auditionTarget.get());
  EXPECT_EQ(calls("apply"), 0);
  loop.advance(2);
  EXPECT_EQ(calls("apply"), 0);
}

TEST_F(StoreDemo, NothingWhileItStartsOrPlaysAndARefusalWithNobodyAwake) {
  auto store = idleStore();
  // Each flag is set by hand, so the two guards are tested one at a time.
  store->demoStarting.set(true);
  store->playDemo();
  EXPECT_EQ(calls("start"), 0);
  store->demoStarting.set(false);
  store->demoPlaying.set(true);
  store->playDemo();
  EXPECT_EQ(calls("start"), 0);

  auto empty = makeStore();
  setSpeakers(*empty, {makeSpeaker("gone", {{}}, DeviceKind::portable, DeviceStatus::lost)});
  empty->playDemo();
  EXPECT_EQ(notice(*empty), "No speaker is awake yet — connect or wake one, then play the demo.");

  discovery->tapIsPresent = false;
  auto noTap = makeStore();
  setSpeakers(*noTap, {makeSpeaker("a", {{Role::L}})});
  noTap->playDemo();
  EXPECT_EQ(notice(*noTap), "The demo needs the system-audio tap — finish the first setup step, then try again.");
  // With the tap back, the task set below is the remaining reason to refuse, which brings out the
  // general sentence.
  discovery->tapIsPresent = true;
  noTap->task.set(TaskKind::reb);
  noTap->playDemo();
  EXPECT_EQ(notice(*noTap), "The array can't start right now — try again in a moment.");
}

TEST_F(StoreDemo, StartsTheArrayThenPlaysUntilTheEngineIsDone) {
  auto store = idleStore();
  store->playDemo();
  EXPECT_TRUE(store->demoStarting.get());
  EXPECT_EQ(calls("start"), 1);
  // The demo may not reach the engine until the start has succeeded.
  EXPECT_FALSE(engine->demoPlaying());
  loop.drain();  // the start succeeds
  loop.advance(0.2);
  EXPECT_FALSE(store->demoStarting.get());
  EXPECT_TRUE(store->demoPlaying.get());
  EXPECT_TRUE(engine->demoPlaying());
  EXPECT_EQ(notice(*store),
            "Playing the demo — listen for the sound walking around the room. Your music is paused in the array for "
            "ten seconds.");
  // The engine decides when the demo is over; the store follows its report once the loop drains.
  engine->endDemo();
  loop.drain();
  EXPECT_FALSE(store->demoPlaying.get());
}

TEST_F(StoreDemo, AFailedStartEndsTheWaitAfterFifteenSecondsAndADeclineIsSaid) {
  auto store = idleStore();
  // The start fails at once, but the store goes on waiting for a live array up to its 15 second
  // limit: still waiting at 14.8, given up at 15.2.
  engine->script.startResult = EngineError{};
  store->playDemo();
  loop.drain();
  loop.advance(14.8);
  EXPECT_TRUE(store->demoStarting.get());
  loop.advance(0.4);
  EXPECT_FALSE(store->demoStarting.get());
  EXPECT_FALSE(store->demoPlaying.get());

  // The script is shared, so starts must succeed again before liveStore; only the demo itself is
  // declined.
  engine->script.startResult = std::nullopt;
  engine->script.playDemoAccepts = false;
  auto live = liveStore({makeSpeaker("a", {{Role::L}})});
  live->playDemo();
  EXPECT_EQ(notice(*live), "The demo can't play until the array is running.");
  EXPECT_FALSE(live->demoPlaying.get());
}
