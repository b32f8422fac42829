// The lifecycle checks the store's tick runs once a second on the main thread: address
// adoptions and whether a playing node's stream followed, the sync lock of each node while
// video mode is on (parking and restoring), late-audio holes on a node's path, and the
// room-health sample. Each reads the node pollers, senders and the recorder through their own
// readers, which take and release their own locks one after another: no two locks are held at
// once, and each hold is a copy of a few fields.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "nodes/link/Transport.hpp"
#include "model/NodeUid.hpp"
#include "nodes/host/LoadWatch.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "nodes/link/Zone.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"
#include "store/AppStore.hpp"

namespace {

// A move's follow check is judged this long after the move.
constexpr double kFollowCheckSeconds = 5.0;
// An adoption whose reason begins so is a move to another path, not a return to the same one.
constexpr char kUpgradeWhy[] = "wire answers";

double secondsFromTo(AppStore::Time from, AppStore::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

// The magnitude of a signed error; the most negative value has no positive counterpart.
std::uint64_t magnitude(std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ---- address adoptions ----

void AppStore::announceAdoptions(Time now) {
  for (const auto& entry : NetNode::configuredNodes()) {
    const std::string& uid = entry.uid;
    const std::optional<NetNodeProbe::Adoption> adoption = NetNodeProbe::forNode(uid)->lastAdoption();
    if (!adoption) continue;
    auto announced = announcedAdoption.find(uid);
    if (announced != announcedAdoption.end() && announced->second == adoption->epoch) continue;
    announcedAdoption[uid] = adoption->epoch;
    if (live && contains(playingNodeUIDs(), uid)) followChecks[uid] = FollowCheck{adoption->ip, now};
    const auto index = indexOf(uid);
    if (index && speakers->at(*index).status == DeviceStatus::asleep) {
      pendingRejoin[uid] = *adoption;
      continue;
    }
    showToast(Lifecycle::rejoinNotice(nodeDisplayName(uid), adoption->transport, adoption->ip, std::nullopt,
                                      adoption->why.starts_with(kUpgradeWhy)),
              "rejoin", uid, {{"epoch", static_cast<double>(adoption->epoch)}});
  }

  for (auto it = followChecks.begin(); it != followChecks.end();) {
    if (!(secondsFromTo(it->second.at, now) >= kFollowCheckSeconds)) {
      ++it;
      continue;
    }
    const std::string uid = it->first;
    const std::string ip = it->second.ip;
    it = followChecks.erase(it);
    if (!live || !contains(playingNodeUIDs(), uid)) continue;
    const std::string destination = NetNodeSender::streamAddress(uid).value_or("nowhere yet");
    const std::string name = nodeDisplayName(uid);
    const std::map<std::string, double> n{{"after_s", kFollowCheckSeconds}};
    if (destination.starts_with(ip + ":")) {
      recordNotice(name + ": its stream followed to " + destination, "follow", uid, n, false);
    } else {
      showToast(Lifecycle::followFailedNotice(name, destination, ip), "follow-failed", uid, n);
    }
  }
}

// ---- sync lock under video mode ----

void AppStore::videoLockCheck(Time now) {
  bool changed = false;
  for (std::size_t i = 0; i < speakers->size(); ++i) {
    const SpeakerDevice device = speakers->at(i);
    const std::string& uid = device.id;
    if (!isNodeUid(uid)) continue;
    // A zone is checked only as the primary node (which never counts as a zone).
    if (NetNode::isZone(uid)) continue;
    const auto probe = NetNodeProbe::forNode(uid);
    if (!probe->seen() || device.status == DeviceStatus::asleep || device.status == DeviceStatus::lost) continue;
    const bool locked = grade(device).link == GradeLink::array;
    Lifecycle::LockHysteresis& state = lockState[uid];
    const Lifecycle::LockHysteresis::Verdict verdict = state.update(locked, probe->replySeq(), now);
    if (!videoMode || !verdict.changed || !state.stable) continue;
    const NetNodeProbe::Telemetry telemetry = probe->telemetry();
    const std::uint64_t derr = magnitude(telemetry.derrUs);
    const std::string name = nodeDisplayName(uid);

    if (*state.stable) {
      RoleCodesMap stash = videoStash();
      auto row = stash.find(uid);
      if (row == stash.end()) continue;
      const RoleCodes rows = row->second;
      stash.erase(row);
      setVideoStash(stash);
      speakers.mutate([&](std::vector<SpeakerDevice>& list) { restoreRoles(list[i], rows); });
      recomputeStatus(i);
      saveDevice(uid);
      showToast(Lifecycle::lockBackNotice(name, derr, verdict.forS), "lock-back", uid,
                {{"derr_us", static_cast<double>(derr)}, {"for_s", static_cast<double>(verdict.forS)}});
    } else {
      if (!device.isRouted()) continue;
      RoleCodesMap stash = videoStash();
      stash[uid] = roleCodes(device);
      setVideoStash(stash);
      speakers.mutate([&](std::vector<SpeakerDevice>& list) {
        for (auto& c : list[i].chans) c.roles = RoleSet{};
      });
      recomputeStatus(i);
      saveDevice(uid);
      showToast(Lifecycle::lockLostNotice(name, derr, verdict.forS, telemetry.mode), "lock-lost", uid,
                {{"derr_us", static_cast<double>(derr)},
                 {"for_s", static_cast<double>(verdict.forS)},
                 {"mode", static_cast<double>(telemetry.mode)}});
    }
    changed = true;
  }
  if (!changed) return;
  autoPlace();
  applyAutoArm();
  pushEngineState(false);
  if (live && routedCount() == 0) stopEngine(false);
  restartToAdmitNewMembers();
}

// ---- delivery holes ----

void AppStore::deliveryHoleCheck() {
  if (!live) return;
  for (const auto& device : speakers.get()) {
    const std::string& uid = device.id;
    if (!isNodeUid(uid)) continue;
    const auto probe = NetNodeProbe::forNode(uid);
    const NetNodeProbe::Telemetry telemetry = probe->telemetry();
    const std::int64_t holes = telemetry.deliveryHoles;
    auto announced = holesAnnounced.find(uid);
    if (announced != holesAnnounced.end() ? announced->second >= holes : holes == 0) continue;
    holesAnnounced[uid] = holes;
    const std::optional<std::string> transport = NetNode::linkTransport(uid, probe->facts());
    // A node that did not run (its process stopped, its computer slept) is told as its computer.
    const bool stopped = telemetry.lastHoleStopped;
    const std::string text = Lifecycle::holeNotice(
        nodeDisplayName(uid), telemetry.lastHoleMs, telemetry.lastHoleUnderruns, holes,
        transport ? std::optional<std::string_view>(*transport) : std::nullopt,
        stopped ? std::optional<std::int64_t>(telemetry.lastStopMs) : std::nullopt);
    std::map<std::string, double> n{{"hole_ms", static_cast<double>(telemetry.lastHoleMs)},
                                    {"underruns", static_cast<double>(telemetry.lastHoleUnderruns)},
                                    {"holes", static_cast<double>(holes)}};
    if (stopped) n["stopped_ms"] = static_cast<double>(telemetry.lastStopMs);
    const char* kind = stopped ? "node-stopped" : "link-hole";
    // Only the first hole of the store's life interrupts; later ones are kept for the record.
    if (!holeToastShown) {
      holeToastShown = true;
      showToast(text, kind, uid, n);
    } else {
      recordNotice(text, kind, uid, n, true);
    }
  }
}

// ---- room health ----

void AppStore::roomHealthSample(double t) {
  RoomHealth::Recorder& recorder = RoomHealth::Recorder::shared();
  if (!recorder.due(t)) return;

  const double load1 = RoomHealth::loadAverage1().value_or(0.0);
  const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // The busy detector times its 30 s and 5 minutes on the same steady clock.
  NetNode::feedLoadWatch(load1, cores, t);
  const double usedMbps = live ? NetNode::sentMbps() : linkPlannedMbps();
  recorder.recordHost(t, load1, cores, RoomHealth::hostUplink(), usedMbps, NetNode::linkBudgetMbps());

  for (const auto& entry : NetNode::configuredNodes()) {
    const std::string& uid = entry.uid;
    const auto probe = NetNodeProbe::forNode(uid);
    const NetNodeProbe::Telemetry telemetry = probe->telemetry();
    const auto index = indexOf(uid);
    const bool asleep = (index && speakers->at(*index).status == DeviceStatus::asleep) ||
                        probe->presence().kind == Lifecycle::Presence::Kind::asleep;
    const bool wired = NetNode::linkTransport(uid, probe->facts()) == std::optional<std::string>("Ethernet");
    const auto sender = NetNodeSender::existing(uid);
    const bool congested = sender && (sender->loopWord() & NetNodeSender::kLoopCongested);
    const bool linkDown = sender && (sender->loopWord() & NetNodeSender::kLoopLinkDown);
    recorder.recordNode(uid, nodeDisplayName(uid), t, RoomHealth::cls(gradeForNode(uid).cls, asleep),
                        telemetry.deliveryHoles, telemetry.lastHoleMs, telemetry.servoSkips, wired, congested,
                        NetNodeSender::clockUncertaintyUs(uid), linkDown, probe->pathLossPercent());
  }
}
