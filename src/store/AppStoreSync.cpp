// Sync tracking and its automatic arming, and the facts about which members are routed that
// the status texts, the web remote and the TV face read.
#include <cstdlib>

#include "nodes/link/Tier.hpp"
#include "model/NodeUid.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

constexpr std::size_t kMaxPlayingNodes = 8;  // the engine never streams to more at once

}  // namespace

bool AppStore::bestEffortMemberRouted() const {
  for (const auto& d : speakers.get()) {
    if (d.isRouted() && !isNodeUid(d.id) && linkClass(linkSample(d)) != GradeLink::array) return true;
  }
  return false;
}

bool AppStore::nodeMemberRouted() const {
  for (const auto& d : speakers.get()) {
    if (d.isRouted() && d.status != DeviceStatus::lost && isNodeUid(d.id)) return true;
  }
  return false;
}

std::vector<std::string> AppStore::playingNodeUIDs() const {
  std::vector<std::string> uids;
  for (const auto& d : speakers.get()) {
    if (d.isRouted() && d.status != DeviceStatus::lost) uids.push_back(d.id);
  }
  uids = NetNode::orderedNet(uids);
  if (uids.size() > kMaxPlayingNodes) uids.resize(kMaxPlayingNodes);
  return uids;
}

std::vector<std::shared_ptr<NetNodeProbe>> AppStore::playingNodeProbes() const {
  std::vector<std::shared_ptr<NetNodeProbe>> probes;
  for (const auto& uid : playingNodeUIDs()) probes.push_back(NetNodeProbe::forNode(uid));
  return probes;
}

std::optional<std::string> AppStore::nodeDeadlineText() const {
  if (!live || !nodeMemberRouted()) return std::nullopt;
  const auto probes = playingNodeProbes();
  if (probes.empty()) return std::nullopt;
  uint64_t worst = 0;
  for (const auto& probe : probes) {
    const NetNodeProbe::Telemetry t = probe->telemetry();
    if (t.mode != 2) return std::nullopt;
    // The magnitude of the most negative error does not fit a signed integer.
    const uint64_t magnitude = t.derrUs < 0 ? 0 - static_cast<uint64_t>(t.derrUs) : static_cast<uint64_t>(t.derrUs);
    worst = std::max(worst, magnitude);
  }
  return "±" + std::to_string(worst) + " µs";
}

void AppStore::applyAutoArm() {
  if (!syncAutoArm) return;
  const bool wanted = bestEffortMemberRouted();
  if (wanted == syncTracking) return;
  autoArmTransition.set(true);
  syncTracking.set(wanted);
  autoArmTransition.set(false);
}

void AppStore::syncTrackingDidChange(const bool& old) {
  if (old == syncTracking) return;
  Settings& s = Settings::standard();
  if (autoArmTransition) {
    showToast(syncTracking ? "Bluetooth-class link in the array — closed-loop tracking armed (the mic is what holds "
                             "it in sync)."
                           : "No Bluetooth-class members — tracking stands down; clock discipline and calibration "
                             "hold sync.");
    // Auto-arming reads as on only while "syncTracking" was never stored; writing it below
    // would switch auto-arming off at the next launch without the user ever touching it.
    if (!s.contains("sync.autoarm")) s.setBool("sync.autoarm", syncAutoArm);
  }
  s.setBool("syncTracking", syncTracking);
  pushEngineState(false);
}

void AppStore::syncAutoArmDidChange(const bool& old) {
  if (old == syncAutoArm) return;
  Settings::standard().setBool("sync.autoarm", syncAutoArm);
  applyAutoArm();
}
