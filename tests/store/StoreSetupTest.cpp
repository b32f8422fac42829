#include <gtest/gtest.h>

#include <algorithm>

#include "StoreFlowFixture.hpp"
#include "nodes/list/NodeList.hpp"

namespace {

class StoreSetup : public StoreFlowFixture {};
class StoreResume : public StoreFlowFixture {};
class StoreMembership : public StoreFlowFixture {
 protected:
  // A live store over one routed member; the others are added as newcomers afterwards.
  std::shared_ptr<AppStore> liveWithNewcomers(std::vector<SpeakerDevice> newcomers) {
    auto store = liveStore({makeSpeaker("a", {{Role::L}})});
    auto list = store->speakers.get();
    for (auto& d : newcomers) list.push_back(std::move(d));
    setSpeakers(*store, std::move(list));
    engine->clearCalls();
    return store;
  }
  // Asks for a pass and lets it (and the restart it makes) run.
  void pass(AppStore& store) {
    store.restartToAdmitNewMembers();
    loop.advance(0.25);
    loop.drain();
  }
};

}  // namespace

TEST_F(StoreSetup, OpensAtLaunchUntilDoneAndWhileTheTapIsMissing) {
  auto store = makeStore();
  discovery->tapIsPresent = true;
  store->maybeShowSetup();
  EXPECT_TRUE(store->showSetup.get());  // never finished

  store->finishSetup();
  EXPECT_TRUE(settings->boolForKey("setupDone"));
  EXPECT_FALSE(store->showSetup.get());
  store->maybeShowSetup();
  EXPECT_FALSE(store->showSetup.get());

  discovery->tapIsPresent = false;
  store->maybeShowSetup();
  EXPECT_TRUE(store->showSetup.get());

  // The permissions shortcut on an open sheet keeps it open and marks the step.
  store->openSetupAtPermissions();
  EXPECT_TRUE(store->showSetup.get());
  EXPECT_TRUE(store->setupOpensAtPermissions.get());
}

TEST_F(StoreSetup, ClosingWithNothingRoutedArrangesThePresentSpeakers) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}, {}}), makeSpeaker("b", {{}, {}})});
  store->setupDidClose();
  EXPECT_GT(store->routedCount(), 0);
  EXPECT_EQ(notice(*store), "Arranged for you — change it in Tune.");
}

TEST_F(StoreSetup, ClosingWithSomethingRoutedWhileLiveOrWithNobodyPresentChangesNothing) {
  {
    auto store = makeStore();
    setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {}}), makeSpeaker("b", {{}, {}})});
    auto before = store->speakers.get();
    store->setupDidClose();
    EXPECT_EQ(store->speakers.get(), before);
    EXPECT_FALSE(store->lastNotice.get());
  }
  {
    auto store = liveStore({makeSpeaker("a", {{Role::L}})});
    store->speakers.mutate([](auto& list) { list[0].chans[0].roles = {}; });
    auto before = store->speakers.get();
    store->setupDidClose();
    EXPECT_EQ(store->speakers.get(), before);
  }
  {
    auto store = makeStore();
    setSpeakers(*store, {makeSpeaker("a", {{}, {}}, DeviceKind::portable, DeviceStatus::lost)});
    store->setupDidClose();
    EXPECT_EQ(store->routedCount(), 0);
    EXPECT_FALSE(store->lastNotice.get());
  }
}

TEST_F(StoreSetup, MicrophoneAnswerAdvancesTheTickOnALaterTurn) {
  auto store = makeStore();
  store->requestMicPermission();
  EXPECT_EQ(store->setupTick.get(), 0);
  loop.drain();
  EXPECT_EQ(store->setupTick.get(), 1);
}

TEST_F(StoreResume, NotArmedWhenTheArrayDidNotPlay) {
  auto store = makeStore();
  settings->setBool("wasLive", false);
  store->autoResumeIfWasLive();
  EXPECT_FALSE(store->resumeDeadline.get());
}

TEST_F(StoreResume, AnAttemptAfterTheWindowClearsWithoutAStart) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  settings->setBool("wasLive", true);
  store->autoResumeIfWasLive();
  ASSERT_TRUE(store->resumeDeadline.get());
  loop.advance(61);  // the first attempt (tap missing) keeps it
  ASSERT_TRUE(store->resumeDeadline.get());
  discovery->tapIsPresent = true;
  engine->clearCalls();
  store->tryAutoResume();
  EXPECT_FALSE(store->resumeDeadline.get());
  EXPECT_EQ(calls("start"), 0);
}

TEST_F(StoreResume, TheRefreshThatFindsTheTapStartsTheArray) {
  discovery->devices = {output("a", "Speaker A")};
  auto store = makeStore();
  store->refreshDevices();
  store->toggleRole("a", 1, Role::L);  // saved, so the refresh keeps it routed
  settings->setBool("wasLive", true);
  store->autoResumeIfWasLive();
  loop.advance(1.2);
  EXPECT_TRUE(store->resumeDeadline.get());
  EXPECT_EQ(calls("start"), 0);

  discovery->tapIsPresent = true;
  store->refreshDevices();
  EXPECT_FALSE(store->resumeDeadline.get());
  EXPECT_EQ(calls("start"), 1);
  EXPECT_EQ(notice(*store), "Resuming the array from last session…");
  loop.drain();
  EXPECT_TRUE(store->live.get());
}

TEST_F(StoreMembership, NewcomersJoinByOneRestartWithOneNotice) {
  auto store = liveWithNewcomers({makeSpeaker("b", {{Role::R}}), makeSpeaker("c", {{Role::C}}),
                                  makeSpeaker("d", {{Role::SUB}}), makeSpeaker("idle", {{}})});
  store->restartToAdmitNewMembers();
  loop.advance(0.1);
  store->restartToAdmitNewMembers();  // dropped: a pass is pending
  EXPECT_TRUE(store->membershipRestartPending.get());
  loop.advance(0.15);
  loop.drain();
  EXPECT_FALSE(store->membershipRestartPending.get());
  EXPECT_EQ(calls("stop"), 1);
  EXPECT_EQ(calls("start"), 1);
  auto joins = eventsOfKind("join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_FALSE(joins[0].uid);
  EXPECT_EQ(joins[0].n, (std::map<std::string, double>{{"joiners", 3}}));
  EXPECT_TRUE(store->live.get());
  EXPECT_EQ(store->liveMemberUIDs.get(), (AppStore::IdSet{"a", "b", "c", "d"}));
  // Nothing new: no further pass.
  pass(*store);
  EXPECT_EQ(calls("start"), 1);
}

// Members back from an absence are first offered to the engine, which takes them back into the
// playing array when it can: then nothing stops, nothing restarts and no restart is told; when
// it cannot, the array restarts to admit them as before.
TEST_F(StoreMembership, MembersTheEngineTakesBackJoinWithoutARestart) {
  for (const bool takesBack : {true, false}) {
    SCOPED_TRACE(takesBack ? "taken back" : "refused");
    auto store = liveWithNewcomers({makeSpeaker("b", {{Role::R}}), makeSpeaker("c", {{Role::C}})});
    engine->script.takesBack = takesBack;
    const size_t joinsBefore = eventsOfKind("join").size();
    pass(*store);
    ASSERT_EQ(calls("takeBack"), 1);
    EXPECT_EQ(engine->calls().front().arg, "b,c");
    EXPECT_EQ(calls("stop"), takesBack ? 0 : 1);
    EXPECT_EQ(calls("start"), takesBack ? 0 : 1);
    EXPECT_EQ(eventsOfKind("join").size() - joinsBefore, takesBack ? 0u : 1u);
    EXPECT_EQ(store->liveMemberUIDs.get(), (AppStore::IdSet{"a", "b", "c"}));
    EXPECT_TRUE(store->live.get());
    // Nothing new: no further pass asks again.
    pass(*store);
    EXPECT_EQ(calls("takeBack"), 1);
  }
}

TEST_F(StoreMembership, OneJoinerIsNamedShortAndGetsItsId) {
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const Case& c : {Case{"Nineteen characters", "Nineteen charact…"}, Case{"Eighteen character", "Eighteen character"}}) {
    auto b = makeSpeaker("b", {{Role::R}});
    b.name = c.name;
    auto store = liveWithNewcomers({b});
    pass(*store);
    auto joins = eventsOfKind("join");
    ASSERT_FALSE(joins.empty());
    EXPECT_EQ(joins.back().uid, std::optional<std::string>("b"));
    EXPECT_NE(joins.back().text.find(c.shown), std::string::npos) << joins.back().text;
    EXPECT_EQ(joins.back().text.find(c.name + "…"), std::string::npos);
  }
}

TEST_F(StoreMembership, NothingHappensWithoutTheTapOrWhileATaskRuns) {
  auto store = liveWithNewcomers({makeSpeaker("b", {{Role::R}})});
  store->restartToAdmitNewMembers();
  discovery->tapIsPresent = false;
  loop.advance(0.25);
  loop.drain();
  EXPECT_EQ(calls("stop"), 0);
  EXPECT_FALSE(store->membershipRestartPending.get());
  discovery->tapIsPresent = true;
  store->task.set(TaskKind::cal);
  pass(*store);
  EXPECT_EQ(calls("stop"), 0);
  EXPECT_TRUE(eventsOfKind("join").empty());
}

TEST_F(StoreMembership, InVideoModeAQueuedNewcomerIsToldOnceUntilTheNextStart) {
  auto store = liveWithNewcomers({});
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:kitchen", "10.0.0.5", "Kitchen Pi", 41100, true, 400)});
  auto zone = makeSpeaker("net:kitchen", {{Role::L}});
  zone.name = "Kitchen Pi";
  store->videoMode.set(true);
  auto list = store->speakers.get();
  list.push_back(zone);
  setSpeakers(*store, list);
  engine->clearCalls();

  pass(*store);
  pass(*store);
  pass(*store);
  auto queued = eventsOfKind("queue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].uid, std::optional<std::string>("net:kitchen"));
  EXPECT_EQ(queued[0].text, Lifecycle::zoneQueuedNotice("Kitchen Pi", 400));
  EXPECT_NE(queued[0].text.find("400 ms behind the array"), std::string::npos);
  EXPECT_EQ(calls("stop"), 0);
  EXPECT_GE(calls("apply"), 1);  // pushed at once after each pass

  // A start empties the queue (and admits the node); taken out again, it is told anew.
  store->stopEngine(true);
  store->startStop();
  loop.drain();
  EXPECT_TRUE(store->queuedJoiners->empty());
  store->liveMemberUIDs.mutate([](AppStore::IdSet& set) { set.erase("net:kitchen"); });
  pass(*store);
  EXPECT_EQ(eventsOfKind("queue").size(), 2u);
}

TEST_F(StoreMembership, InVideoModeANodeIsQueuedOnlyByItsSettledLock) {
  auto store = liveWithNewcomers({makeSpeaker("net:steer", {{Role::R}}), makeSpeaker("net:drift", {{Role::C}})});
  // On without its hook: entering video mode would park both unseen nodes before they could join.
  store->videoMode.initialise(true);
  store->lockState["net:steer"].stable = true;
  store->lockState["net:drift"].stable = false;
  pass(*store);
  // The settled lock queues; the unlocked node is parked instead.
  auto queued = eventsOfKind("queue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].text, Lifecycle::queuedNotice("net:steer", store->grade(listedDevice(*store, "net:steer")).badge));
  EXPECT_EQ(store->queuedJoiners.get(), (AppStore::IdSet{"net:steer"}));
  EXPECT_EQ(store->videoStash().count("net:drift"), 1u);
  EXPECT_EQ(calls("stop"), 0);
}

TEST_F(StoreMembership, InVideoModeWithoutALockTheGradesLinkDecides) {
  // A wired local output plays in the array's time; a node not yet seen does not.
  auto store = liveWithNewcomers({makeSpeaker("usb", {{Role::R}}), makeSpeaker("net:unseen", {{Role::C}})});
  store->videoMode.set(true);
  ASSERT_EQ(store->grade(listedDevice(*store, "usb")).link, GradeLink::array);
  ASSERT_NE(store->grade(listedDevice(*store, "net:unseen")).link, GradeLink::array);
  pass(*store);
  EXPECT_EQ(store->queuedJoiners.get(), (AppStore::IdSet{"usb"}));
  auto queued = eventsOfKind("queue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].text, Lifecycle::queuedNotice("usb", store->grade(listedDevice(*store, "usb")).badge));
  EXPECT_EQ(calls("stop"), 0);
}

// The launch resume over an audio system that answers late: the window starts when the system
// answers (here 75 s after launch), and a start waits a short moment for the routed speakers it
// lists one after the other, so one start takes them all in.
class StoreLateResume : public StoreFlowFixture {
 protected:
  // A store whose speakers a and b were routed at the last quit and that launches while the
  // audio system is not answering.
  std::shared_ptr<AppStore> launchedBeforeTheAudioSystem() {
    discovery->devices = {output("a", "Speaker A"), output("b", "Speaker B")};
    auto store = makeStore();
    store->refreshDevices();
    store->toggleRole("a", 1, Role::L);
    store->toggleRole("b", 1, Role::R);
    discovery->audioRunning = false;
    discovery->devices.clear();
    store->refreshDevices();
    settings->setBool("wasLive", true);
    store->autoResumeIfWasLive();
    return store;
  }
  void audioSystemAnswers(AppStore& store, std::vector<RealOutputDevice> devices) {
    discovery->audioRunning = true;
    discovery->tapIsPresent = true;
    discovery->devices = std::move(devices);
    store.refreshDevices();
  }
};

TEST_F(StoreLateResume, ResumesWhenTheAudioSystemArrivesLate) {
  auto store = launchedBeforeTheAudioSystem();
  for (int i = 0; i < 15; ++i) {
    loop.advance(5);
    store->refreshDevices();
  }
  EXPECT_EQ(calls("start"), 0);
  audioSystemAnswers(*store, {output("a", "Speaker A"), output("b", "Speaker B")});
  EXPECT_EQ(calls("start"), 1) << "the array did not resume 75 s after launch";
  loop.drain();
  EXPECT_TRUE(store->live.get());
}

TEST_F(StoreLateResume, WaitsAMomentForTheRoutedSpeakersThatAreArriving) {
  auto store = launchedBeforeTheAudioSystem();
  loop.advance(3);
  audioSystemAnswers(*store, {output("a", "Speaker A")});
  EXPECT_EQ(calls("start"), 0) << "started before the second speaker arrived";
  loop.advance(0.3);
  discovery->devices = {output("a", "Speaker A"), output("b", "Speaker B")};
  store->refreshDevices();
  EXPECT_EQ(calls("start"), 1);
  EXPECT_EQ(store->liveMemberUIDs.get(), (AppStore::IdSet{"a", "b"}));
}

TEST_F(StoreLateResume, ASpeakerThatDoesNotArriveHoldsTheStartBackOnlyAMoment) {
  auto store = launchedBeforeTheAudioSystem();
  audioSystemAnswers(*store, {output("a", "Speaker A")});
  EXPECT_EQ(calls("start"), 0);
  loop.advance(2);
  loop.drain();
  EXPECT_EQ(calls("start"), 1);
}
