/*
 * Drives the store's periodic meter tick and checks what one tick does: it counts up, adds a
 * sample to the leveler and sync-trim histories while live, feeds the web remote, and reloads
 * shared switches when another process has changed them. The first test lets the timer of the
 * simulated loop do the ticking, to check the period and the stop. The others mostly call the tick
 * directly, so they can script the engine's values before each one. Engine and server calls are
 * recorded and cleared just before the part under test, which makes the counts exact.
 */
#include <gtest/gtest.h>

#include "StoreFixture.hpp"
#include "support/TempDir.hpp"

namespace {

class StoreMeterClock : public StoreFixture {
 protected:
  void tick(AppStore& store) { AppStoreTestAccess::meterTick(store); }
  static int count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
};

}  // namespace

TEST_F(StoreMeterClock, TheClockTicksEveryPeriodWhileLiveAndAStopEndsItKeepingTheCount) {
  auto store = liveStore({makeSpeaker("a", {{Role::L}})});
  int64_t before = store->tick.get();
  // Ten periods of 0.133 s make 1.33 s. The extra millisecond keeps rounding from leaving the
  // tenth tick just beyond the end.
  loop.advance(0.133 * 10 + 0.001);
  EXPECT_EQ(store->tick.get(), before + 10);
  EXPECT_EQ(store->levelerHistory->size(), 10u);
  EXPECT_EQ(store->syncTrimHistory->at("a").size(), 10u);

  store->startStop();
  EXPECT_TRUE(store->levelerHistory->empty());
  EXPECT_TRUE(store->syncTrimHistory->empty());
  EXPECT_FALSE(store->meterTimer);
  // One more second would hold seven further periods, so an unchanged count shows that the clock
  // has really ended.
  loop.advance(1.0);
  EXPECT_EQ(store->tick.get(), before + 10);
}

TEST_F(StoreMeterClock, HistoriesKeepTheLastNinetyOldestFirstAndFollowRouting) {
  auto store = liveStore({makeSpeaker("a", {{Role::L}}), makeSpeaker("b", {{Role::R}})});
  for (int i = 1; i <= 100; ++i) {
    engine->script.levelerRideDB = i;
    engine->script.measurement["b"].syncTrimMs = i;
    // b is unrouted for ticks 6 to 10.
    if (i == 6) setSpeakers(*store, {makeSpeaker("a", {{Role::L}}), makeSpeaker("b", {{}})});
    if (i == 11) setSpeakers(*store, {makeSpeaker("a", {{Role::L}}), makeSpeaker("b", {{Role::R}})});
    tick(*store);
    if (i == 12) {
      // The samples jump from 5 to 11: being unrouted pauses a speaker's history, without clearing
      // it or filling the gap with zeros.
      EXPECT_EQ(store->syncTrimHistory->at("b"), (std::vector<double>{1, 2, 3, 4, 5, 11, 12}));
    }
    if (i == 90) {
      EXPECT_EQ(store->levelerHistory->size(), 90u);
    }
    if (i == 91) {
      // The 91st sample pushes out the first, so the oldest is now 2. After 100 ticks the oldest
      // is 11.
      EXPECT_EQ(store->levelerHistory->front(), 2);
    }
  }
  ASSERT_EQ(store->levelerHistory->size(), 90u);
  EXPECT_EQ(store->levelerHistory->front(), 11);
  EXPECT_EQ(store->levelerHistory->back(), 100);
  // b was sampled on 95 of the 100 ticks, still more than the limit, so its history is full as
  // well.
  EXPECT_EQ(store->syncTrimHistory->at("b").size(), 90u);
  EXPECT_EQ(store->syncTrimHistory->at("b").back(), 100);
  EXPECT_EQ(store->syncTrimHistory->at("a").size(), 90u);
}

TEST_F(StoreMeterClock, AStoppedTickEmptiesTheHistoriesOnceAndOtherwiseLeavesThemAlone) {
  auto store = makeStore();
  // A trim history without a leveler history does not arise from live ticks. It is set by hand to
  // show that a stopped tick looks at the leveler history alone before emptying both.
  store->syncTrimHistory.set({{"x", {1.0}}});
  tick(*store);
  EXPECT_EQ(store->syncTrimHistory->size(), 1u);  // the leveler history was already empty

  store->levelerHistory.set({1.0});
  tick(*store);
  EXPECT_TRUE(store->levelerHistory->empty());
  EXPECT_TRUE(store->syncTrimHistory->empty());
}

TEST_F(StoreMeterClock, TheRemoteGetsFaceMetersWhileLiveAndABroadcastOnEveryTick) {
  engine->script.simulated = false;  // a store with a web remote
  auto store = liveStore({makeSpeaker("a", {{Role::L}})});
  ASSERT_EQ(servers.size(), 1u);
  auto& server = *servers[0];
  server.calls.clear();
  for (int i = 0; i < 3; ++i) tick(*store);
  EXPECT_EQ(count(server.calls, "pushFaceMeters"), 3);
  EXPECT_EQ(count(server.calls, "broadcast"), 3);

  store->stopEngine(false);
  server.calls.clear();
  tick(*store);
  EXPECT_EQ(server.calls, (std::vector<std::string>{"broadcast"}));
}

TEST_F(StoreMeterClock, AnotherProcessRaisingTheGenerationReloadsTheFourSwitchesOnce) {
  TempDir dir;
  auto mine = Settings::openFile(dir.path() / "defaults.json");
  // Two Settings objects on one file stand in for two processes: what `other` writes, the store
  // has to find through `mine`.
  auto other = Settings::openFile(dir.path() / "defaults.json");
  Settings::setStandard(mine);
  settings = mine;
  auto store = liveStore({makeSpeaker("a", {{Role::L}})});
  // This tick takes in the generation as it stands, so the calls recorded after the clearing
  // belong to the reload alone.
  tick(*store);
  engine->clearCalls();

  other->setBool("loudness.leveler", false);
  other->setDouble("separation", 1.7);
  other->setDouble("dialog.enhance", 0.25);
  other->setBool("height.virtual", true);
  // The generation is raised after the values, because it is the sign to read them. A tick between
  // the two would otherwise take the new number with old values.
  other->setInteger("ab.gen", 5);
  tick(*store);
  EXPECT_EQ(store->abGen.get(), 5);
  EXPECT_FALSE(store->levelerOn.get());
  // The stored 1.7 is brought down to the upper end of the range, 1.0. Further down, -0.2 is
  // brought up to 0.0.
  EXPECT_EQ(store->separation.get(), 1.0);
  EXPECT_EQ(store->dialogEnhance.get(), 0.25);
  EXPECT_TRUE(store->heightVirtual.get());
  auto names = engine->callNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "applyLive");
  EXPECT_EQ(names.back(), "apply");
  // leveler and height apply at once, dialogue and separation push coalesced; the final pair
  // replaces their pending apply.
  EXPECT_EQ(count(names, "applyLive"), 5);
  EXPECT_EQ(count(names, "apply"), 3);
  EXPECT_FALSE(store->applyTimer);

  std::size_t seen = engine->calls().size();
  // Half a second gives a leftover delayed apply time to fire, and the same generation must not
  // start a second reload.
  loop.advance(0.5);
  tick(*store);
  EXPECT_EQ(engine->calls().size(), seen);

  // Lowering counts too; a missing leveler key reads as on.
  other->remove("loudness.leveler");
  other->setDouble("separation", -0.2);
  other->setInteger("ab.gen", 4);
  tick(*store);
  EXPECT_EQ(store->abGen.get(), 4);
  EXPECT_TRUE(store->levelerOn.get());
  EXPECT_EQ(store->separation.get(), 0.0);

  // A separation that is not a number is left alone.
  other->setString("separation", "0.5");
  other->setInteger("ab.gen", 6);
  tick(*store);
  EXPECT_EQ(store->separation.get(), 0.0);
  // The standard settings are shared by the whole test process, so they are cleared before the
  // next test can read this file.
  Settings::setStandard(nullptr);
}
