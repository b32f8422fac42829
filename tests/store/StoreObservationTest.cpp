/*
 * Checks how a change to a store property reaches its subscribers. Setting a Prop runs its hook at
 * once and, if the value differs, marks its id with the registrar; draining the loop then hands
 * the marked ids to the subscribers as one StoreChanges. Two tests use a registrar and a property
 * of their own, the last a whole store. Each subscription object has to be kept, because dropping
 * it ends the deliveries.
 */
#include <gtest/gtest.h>

#include <vector>

#include "StoreFixture.hpp"

namespace {

// One delivery as the list of property ids it named.
std::vector<StoreProp> idsOf(const StoreChanges& changes) {
  // Ids come out in the order of the enum, not in the order of the changes, so expected lists must
  // follow the enum.
  std::vector<StoreProp> ids;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes.test(i)) ids.push_back(static_cast<StoreProp>(i));
  }
  return ids;
}

using StoreObservation = StoreFixture;

}  // namespace

TEST_F(StoreObservation, EqualAssignmentRunsTheHookButNotifiesNobodyAndMutateAlwaysNotifies) {
  StoreRegistrar observation;
  Prop<int> prop(observation, StoreProp::tick, 3);
  std::vector<int> hookOld;
  prop.setHook([&](const int& old) { hookOld.push_back(old); });
  std::vector<std::vector<StoreProp>> deliveries;
  auto sub = observation.observe([&](const StoreChanges& c) { deliveries.push_back(idsOf(c)); });

  prop.set(3);
  loop.drain();
  EXPECT_TRUE(deliveries.empty());
  // The hook receives the value from before the assignment, here equal to the new one.
  EXPECT_EQ(hookOld, std::vector<int>{3});

  prop.mutate([](int& v) { v += 0; });  // in place: always a change
  loop.drain();
  EXPECT_EQ(deliveries, (std::vector<std::vector<StoreProp>>{{StoreProp::tick}}));
  EXPECT_EQ(hookOld, (std::vector<int>{3, 3}));

  prop.initialise(9);  // neither hook nor mark
  loop.drain();
  EXPECT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(hookOld.size(), 2u);
  EXPECT_EQ(prop.get(), 9);

  sub.reset();  // dropped: told nothing more
  prop.set(10);
  loop.drain();
  EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(StoreObservation, AHookThatClampsItsOwnPropertyConvergesAndIsDeliveredOnce) {
  StoreRegistrar observation;
  Prop<double> prop(observation, StoreProp::lipsyncTrimMs, 0);
  int hookRuns = 0;
  prop.setHook([&](const double&) {
    ++hookRuns;
    if (prop.get() > 150) prop.set(150);
  });
  int deliveries = 0;
  auto sub = observation.observe([&](const StoreChanges&) { ++deliveries; });
  prop.set(400);
  EXPECT_EQ(prop.get(), 150);
  // The first run sees 400 and sets 150, which runs the hook again; the second sees 150 and stops.
  // Both changes fall in one turn, hence the single delivery below.
  EXPECT_EQ(hookRuns, 2);
  loop.drain();
  EXPECT_EQ(deliveries, 1);
}

TEST_F(StoreObservation, ChangesOfOneTurnArriveTogetherAndASubscribersChangeComesNext) {
  auto store = makeStore(true);
  std::vector<std::vector<StoreProp>> first, second;
  auto a = store->observe([&](const StoreChanges& c) {
    first.push_back(idsOf(c));
    if (first.size() == 1) store->showRemote.set(true);  // a change made while being told
  });
  auto b = store->observe([&](const StoreChanges& c) { second.push_back(idsOf(c)); });
  loop.drain();
  EXPECT_TRUE(first.empty());  // construction notified nobody

  store->live.set(true);
  store->taskPct.set(0.5);
  store->tick.mutate([](int64_t& t) { ++t; });
  loop.drain();
  // One drain delivers both batches, the second holding what the first subscriber changed.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (std::vector<StoreProp>{StoreProp::live, StoreProp::taskPct, StoreProp::tick}));
  EXPECT_EQ(first[1], std::vector<StoreProp>{StoreProp::showRemote});
  // The second subscriber is told after showRemote changed, yet its first batch does not contain
  // it.
  EXPECT_EQ(second, first);  // every subscriber, in subscription order, the same deliveries
}
