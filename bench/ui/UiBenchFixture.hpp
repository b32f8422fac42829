#pragma once
// The tests' UI fixture (offscreen Qt, a recording engine, a manual clock) for a benchmark:
// set up and torn down by hand around the measured loop.
#include "support/ui/UiFixture.hpp"

class UiBenchFixture : public UiFixture {
 public:
  void TestBody() override {}
  void setUp() { SetUp(); }
  void tearDown() { TearDown(); }
  using UiFixture::context;
  using UiFixture::drainLoop;
  using UiFixture::engine;
  using UiFixture::store;
};
