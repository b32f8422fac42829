// Jitter margins.
#include "nodes/link/JitterMargin.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "nodes/host/LoadWatch.hpp"
#include "nodes/host/Uplink.hpp"
#include "nodes/link/JitterMarginLearn.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/link/Zone.hpp"
#include "platform/Settings.hpp"

namespace NetNode {

namespace {

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
// The slot has no lock of its own: hold overrideMutex() for as long as the reference is used.
std::optional<int>& overrideSlot() {
  static std::optional<int> value;
  return value;
}

// Takes a long long so that callers can add the busy extra before the cut without overflowing an
// int.
int clampMargin(long long ms) { return int(std::clamp<long long>(ms, 0, kMaxJitterMarginMs)); }

}  // namespace

void setWifiJitterOverride(std::optional<int> ms) {
  std::lock_guard<std::mutex> g(overrideMutex());
  overrideSlot() = ms;
}

// Returns a copy made under the lock, so the caller's value stays put if another thread sets the
// override meanwhile.
std::optional<int> wifiJitterOverride() {
  std::lock_guard<std::mutex> g(overrideMutex());
  return overrideSlot();
}

int wifiJitterDefaultMs() {
  if (auto o = wifiJitterOverride()) return clampMargin(*o);
  const auto stored = Settings::standard().object(kWifiJitterKey);
  if (stored && stored->is_number() && !stored->is_boolean()) {
    const double v = stored->get<double>();
    // NaN has to leave here: std::clamp would hand it back unchanged, and converting it to an int
    // is undefined.
    if (std::isnan(v)) return kDefaultWifiJitterMs;
    // Taken as an integer (toward zero), clamped; out-of-range values clamp like any other.
    return int(std::clamp(std::trunc(v), 0.0, double(kMaxJitterMarginMs)));
  }
  return kDefaultWifiJitterMs;
}

int resolveJitterMs(std::optional<int> explicitMs, const std::optional<std::string>& transport,
                    int wifiDefault, bool hostOnWifi, bool hostBusy) {
  if (explicitMs) return clampMargin(*explicitMs);
  // A Wi-Fi default of 0 switches the extra off too, so without an explicit margin it yields 0 for
  // every transport. With a default of 75, a busy host gives a Wi-Fi node 75 + 25 = 100.
  const long long busyExtra = (hostBusy && wifiDefault > 0) ? kBusyJitterExtraMs : 0;
  long long ms;
  if (transport && *transport == "loopback")
    ms = 0;
  else if (transport && *transport == "Ethernet" && !hostOnWifi)
    ms = hostBusy ? (long long)wifiDefault + busyExtra : 0;
  else
    ms = (long long)wifiDefault + busyExtra;
  return clampMargin(ms);
}

int automaticJitterMs(const std::optional<std::string>& transport) {
  // An unknown uplink does not equal "Wi-Fi", so an Ethernet node is then treated as if the host
  // were wired.
  return resolveJitterMs(std::nullopt, transport, wifiJitterDefaultMs(), hostUplink() == "Wi-Fi",
                         hostBusy());
}

// With a pipe of 200 and a zone lag of 300, 650 - 200 - 300 leaves a room of 150, so a setting of
// 250 comes out as 150.
int effectiveJitterMs(int setting, int zoneLagMs, int pipeMs) {
  const long long budgetLeft = pipeMs <= kPlayoutBudgetMs
                                   ? (long long)kPlayoutBudgetMs - std::max(pipeMs, 0)
                                   : 0;
  const long long room = budgetLeft - std::max(zoneLagMs, 0);
  // Without this return a negative room would win the min below and come out as a negative margin.
  if (room < 0) return 0;
  return int(std::min<long long>({std::max(setting, 0), room, kMaxJitterMarginMs}));
}

std::string jitterReasonFor(const std::optional<std::string>& transport,
                            const std::optional<std::string>& hostUplink, bool hostBusy) {
  const std::string t = transport.value_or("Wi-Fi");
  std::string reason =
      (t == "Ethernet" && hostUplink == "Wi-Fi") ? "Ethernet node · this computer on Wi-Fi" : t;
  if (hostBusy && t != "loopback") reason += " · this computer busy";
  return reason;
}

int jitterSettingMs(const std::string& uid, const ProbeFacts& facts) {
  std::optional<int> explicitMs;
  if (auto e = entry(uid)) explicitMs = e->jitterMs;
  const int automatic = resolveJitterMs(explicitMs, linkTransport(uid, facts), wifiJitterDefaultMs(),
                                        hostUplink() == "Wi-Fi", hostBusy());
  if (explicitMs) return automatic;
  // The larger of the two, not their sum: a remembered stall of 210 ms asks for 210 + 40 = 250,
  // which replaces an automatic 75. The ceiling limits the learned part only, so an automatic
  // margin above it stands.
  return std::max(automatic, learnedJitterMs(uid, stallClockNow()));
}

int jitterMarginMs(const std::string& uid, const ProbeFacts& facts) {
  return effectiveJitterMs(jitterSettingMs(uid, facts), zoneLagMs(uid, facts), zonePipeMs(facts));
}

std::string jitterReason(const std::string& uid, const ProbeFacts& facts) {
  std::string reason = jitterReasonFor(linkTransport(uid, facts), hostUplink(), hostBusy());
  const auto e = entry(uid);
  const StallMemory memory = stallMemory(uid, stallClockNow());
  // Shows the stall itself, without the headroom that the learned margin adds. The memory was aged
  // to now above, so a stall that has faded away adds no words.
  if ((!e || !e->jitterMs) && memory.worstMs > 0) reason += " \u00b7 stalls up to " + std::to_string(memory.worstMs) + " ms";
  return reason;
}

// Neither range nor finiteness is checked here; a caller must do both before converting to an int,
// as jitterCeilingMs does.
std::optional<double> defaultsMs(const std::string& key) {
  const auto stored = Settings::standard().object(key);
  if (!stored || !stored->is_number() || stored->is_boolean()) return std::nullopt;
  return stored->get<double>();
}

}  // namespace NetNode
