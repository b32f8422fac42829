// The lifecycle checks fail when their subject breaks: the lock debounce check over a debouncer
// that takes every reply as a new one.
#include <gtest/gtest.h>

#include <cstdint>

#include "diagnostics/harness/app/HarnessChecksLifecycle.hpp"
#include "model/Lifecycle.hpp"

// H37 over an update that loses the replies' sequence numbers (each reply counts as a further
// one): a single bad reply seen again and again flips the lock, and the check names the rules
// that broke.
TEST(HarnessLifecycleChecks, LockHysteresisFailsWhenEveryReplyCountsAsNew) {
  std::int64_t next = 1000;
  const auto forgetful = [&next](Lifecycle::LockHysteresis& lock, bool locked, std::int64_t, Lifecycle::Time at) {
    return lock.update(locked, ++next, at);
  };
  const auto out = HarnessChecks::lockHysteresisWith(forgetful);
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail,
            "single bad STAT parked (1); cleared pending; flip at 5 s (Verdict(changed: false, forS: 0)); same reply "
            "counted; further reply (Verdict(changed: false, forS: 0))");
  EXPECT_TRUE(HarnessChecks::lockHysteresis().pass);
}
