// The node timing checks of the harness pass on the landed node code with the figures the clock
// fit, the pacing rules and the hub's slot rules give, and the jitter-margin check puts every
// seam it replaces back and only reads the global Wi-Fi default.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/harness/nodes/HarnessChecksJitterMargin.hpp"
#include "diagnostics/harness/nodes/HarnessChecksNodeClock.hpp"
#include "diagnostics/harness/nodes/HarnessChecksSender.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/host/Uplink.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"

namespace {

// Compared whole, so a reworded or recomputed figure in the check must be changed here too. The
// alignment figures hang together: 176 + 75 = 251, and 3600 frames for 75 ms is 48 frames per
// millisecond.
const std::string kJitterPassText =
    "resolver explicit/clamp/Ethernet 0/loopback 0/Wi-Fi 75/unknown 75/global 0 \u2192 0; bound: 75 at pipe 120, "
    "40 beside lag 400 at pipe 210, 0 beside 440, 0 at pipe 700; entry round trip 999\u2192400, null, \"150\", "
    "\u22129\u21920, silent re-hello keeps, setJitter nil/primary/unknown; alignment: max 176\u2192251, w and bt "
    "+75, node delay 10 unchanged, margin 0 identical, published +3600 fr, deep wired +51, zone margin moves "
    "nothing, whole-home 400 + margin";

// A private in-memory standard domain for one test.
class PrivateDefaults {
 public:
  // setStandard hands back the store it replaces, so one call both installs the empty domain and
  // keeps the old one for the destructor.
  PrivateDefaults() : kept_(Settings::setStandard(Settings::inMemory())) {}
  // Runs on every way out of the test scope, a failed ASSERT included, so later tests in the
  // process get the earlier domain back.
  ~PrivateDefaults() { Settings::setStandard(kept_); }

 private:
  std::shared_ptr<Settings> kept_;
};

}  // namespace

TEST(HarnessNodeTiming, ClockChecksReportTheFitsKnownAnswers) {
  struct Case {
    const char* name;
    std::function<HarnessSelfTest::Outcome()> check;
    std::string detail;
  };
  // The texts hold tighter than the checks' own bounds: an error of 0.1 µs would pass H20's limit
  // of 100 but no longer match "err 0.0". In H24 a bias of 2000 is half the difference of the two
  // path delays, which therefore differ by 4000 µs.
  const Case cases[] = {
      {"H20", HarnessChecks::clockConstantOffset, "err 0.0 µs (<100), locked 1"},
      {"H21", HarnessChecks::clockDrift, "extrapolated err -0.1 µs (<100)"},
      {"H22", HarnessChecks::clockOutlierGate, "rejected 3 (=3), err 0.0 µs"},
      {"H23", HarnessChecks::clockRebootHeals, "post-jump err 0.0 µs (<100)"},
      {"H25", HarnessChecks::clockRouteChangeHeals, "post-roam err 0.0 µs (<200), floor 9000 µs"},
      {"H26", HarnessChecks::clockWarmCoeffs, "nil below 8: yes, round-trip exact"},
      {"H24", HarnessChecks::clockAsymmetryBound, "bias 2000.0 µs (= (up\u2212down)/2 = 2000)"},
  };
  for (const Case& c : cases) {
    const auto out = c.check();
    EXPECT_TRUE(out.pass) << c.name << ": " << out.detail;
    EXPECT_EQ(out.detail, c.detail) << c.name;
    EXPECT_TRUE(out.table.empty()) << c.name;
  }
}

TEST(HarnessNodeTiming, PacingAndHubChecksPassWithTheirFigures) {
  const auto h34 = HarnessChecks::senderPacing();
  EXPECT_TRUE(h34.pass) << h34.detail;
  EXPECT_EQ(h34.detail,
            "due ok, budget ok (steady 9, 1 ms 16, 3 ms 48, 300 ms 64, ring 64/546), lateMs ok, late sends ok, "
            "histogram ok (p99 5100 µs), ring model ok (max backlog 15396 fr, max pass 64 pk, recovered 12 ms "
            "after the stall), over-ring stall ok (fill 16384, 5 passes)");

  const auto h45 = HarnessChecks::senderHubSlots();
  EXPECT_TRUE(h45.pass) << h45.detail;
  // rfind with position 0 can match only at the start, which makes this a prefix test. The text is
  // held in three pieces because the figures between them are left open.
  EXPECT_EQ(h45.detail.rfind("order ok, same-instant plan ok (a [9], c [64] of 240, d [34] ring 34), re-pass ok "
                             "(15 due \u2192 [15], 30 due \u2192 [16], a full ring \u2192 [64]), model ok (500 wakes, ",
                             0),
            0u)
      << h45.detail;
  EXPECT_NE(h45.detail.find(" with and without churn), stall ok (max pass 64, recovered "), std::string::npos)
      << h45.detail;
  // 9 is the length of ", line ok"; the two must change together.
  EXPECT_EQ(h45.detail.substr(h45.detail.size() - 9), ", line ok") << h45.detail;
}

TEST(HarnessNodeTiming, ClockFitAbuseNotesEverySceneAndLocksCleanlyWithinEightSeconds) {
  const auto h47 = HarnessChecks::clockFitAbuse();
  EXPECT_TRUE(h47.pass) << h47.detail;
  const char* starts[] = {"clean lock ", "jitter15 accepted ", "jitter120 unlocked ", "stall unlocked ",
                          "deaf unlock 30 s relock ", "roam unlocked 0 s, unbiased after ", "jittery roam relock "};
  std::vector<std::string> notes;
  // Splits the detail at "; ". The note is stored before the end test, so the last one, which has
  // no separator after it, is kept too: at is then npos and substr stops at the end of the text.
  for (std::size_t from = 0;;) {
    const std::size_t at = h47.detail.find("; ", from);
    notes.push_back(h47.detail.substr(from, at - from));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  // Must stop the test on a mismatch, since the loop below uses the index of notes to read starts.
  ASSERT_EQ(notes.size(), std::size(starts)) << h47.detail;
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(notes[i].rfind(starts[i], 0), 0u) << notes[i];
  // stoi reads the digits after the lead and ignores what follows them.
  const int firstLocked = std::stoi(notes[0].substr(std::string("clean lock ").size()));
  EXPECT_GE(firstLocked, 0);
  EXPECT_LE(firstLocked, 8);
}

TEST(HarnessSeams, JitterMarginPassesAndLeavesSentinelsInItsSeams) {
  // Declared first so that it outlives the seams and the final look at the standard domain, which
  // starts out empty here.
  PrivateDefaults defaults;
  const std::vector<NetNode::Entry> listSentinel = {NetNode::Entry("net:sentinel", "10.9.9.9", "S")};
  const std::string storedSentinel = "[{\"uid\": \"net:stored\", \"host_or_ip\": \"10.1.1.1\"}]";
  {
    // Each seam gets a recognisable value before the check runs. The check puts its own values
    // over them, so finding the sentinels afterwards shows that it restored what it found and did
    // not merely clear it.
    HostsStoreSeam store(storedSentinel);
    HostsOverrideSeam list(listSentinel);
    HostUplinkSeam uplink(std::string("sentinel-link"));
    WifiJitterSeam wifi(123);
    const auto h46 = HarnessChecks::jitterMargin();
    EXPECT_TRUE(h46.pass) << h46.detail;
    EXPECT_EQ(h46.detail, kJitterPassText);
    EXPECT_EQ(NetNode::hostsOverride(), listSentinel);
    EXPECT_EQ(store.text(), storedSentinel);
    // The line above shows that this store's text is unchanged; this one shows that reads through
    // the current store still give that text.
    EXPECT_EQ(NetNode::currentHostsStore().read(), storedSentinel);
    EXPECT_EQ(NetNode::hostUplinkOverride(), "sentinel-link");
    EXPECT_EQ(NetNode::wifiJitterOverride(), 123);
  }
  // Looked at once the seams are gone: neither the check nor the override of 123 left a stored
  // value behind.
  EXPECT_FALSE(Settings::standard().contains(NetNode::kWifiJitterKey));
}

TEST(HarnessSeams, JitterMarginFailsOnAGlobalWifiDefaultItFindsStored) {
  PrivateDefaults defaults;
  // Stored before the check runs, yet the detail calls it written: a value that was already there
  // fails the check as well.
  Settings::standard().setInteger(NetNode::kWifiJitterKey, 50);
  const auto h46 = HarnessChecks::jitterMargin();
  EXPECT_FALSE(h46.pass);
  EXPECT_EQ(h46.detail, "node.jitter.wifi.ms written");
  EXPECT_EQ(Settings::standard().integerValue(NetNode::kWifiJitterKey), 50);  // read, never written
}

// H22 over a fit without its round-trip gate: it takes every reply, the three that queued in the
// network among them, and predicts the mean of their symmetric offsets.
TEST(HarnessNodeTiming, OutlierGateFailsOnAFitThatTakesEveryRoundTrip) {
  // Shared because the two functions below are separate objects, and copying them must still leave
  // both on the same list.
  auto offsets = std::make_shared<std::vector<double>>();
  HarnessChecks::ClockFitPort ungated;
  // The clock offset is the mean of the two one-way differences, exact when both legs take equally
  // long. With t0 0, recv and send 1500 and t3 1000 it gives (1500 + 500) / 2 = 1000. If the
  // outward leg queues 4000 longer, it gives (5500 + 500) / 2 = 3000, wrong by half the extra
  // delay.
  ungated.ingest = [offsets](double t0, double t3, double recv, double send, double) {
    offsets->push_back(((recv - t0) + (send - t3)) / 2.0);
    return true;
  };
  ungated.predictOffset = [offsets](double) -> std::optional<double> {
    // No prediction before the first reply, which also keeps the mean from dividing by zero.
    if (offsets->empty()) return std::nullopt;
    double sum = 0;
    for (double o : *offsets) sum += o;
    return sum / double(offsets->size());
  };
  ungated.rejected = [] { return int64_t(0); };
  const auto out = HarnessChecks::clockOutlierGateWith(ungated);
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail, "rejected 0 (=3), err 11727.3 \u00b5s");
  // The counterpart to the failure: a fresh fit from the harness passes the same check, so the
  // fault lies in the ungated port and not in the scene.
  EXPECT_TRUE(HarnessChecks::clockOutlierGateWith(HarnessChecks::freshClockFit()).pass);
}
