// Video mode: while it is on, every routed device that cannot hold the array's deadline is
// parked (its roles kept in the "videoStash" default, its channels emptied); when it ends the
// parked devices get their roles back.
#include <algorithm>

#include "nodes/link/Zone.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

}  // namespace

// For a network node, a stable verdict in lockState, true or false, overrides the link grade. A
// node without a verdict is judged by its link like other devices.
bool AppStore::videoSafe(const SpeakerDevice& device) const {
  if (device.isNetworkNode()) {
    auto lock = lockState.find(device.id);
    if (lock != lockState.end() && lock->second.stable) return *lock->second.stable;
  }
  return grade(device).link == GradeLink::array;
}

std::vector<std::string> AppStore::parkHighLatencyDevices(bool announce) {
  std::vector<std::string> parked;
  for (std::size_t i = 0; i < speakers->size(); ++i) {
    const SpeakerDevice& device = speakers->at(i);
    if (!Lifecycle::parkable(videoSafe(device), device.isRouted(), device.status, NetNode::isZone(device.id))) continue;
    // The stash is read and written back for each device, and before the channels are emptied
    // below: roleCodes() must see the roles while they still exist.
    RoleCodesMap stash = videoStash();
    stash[device.id] = roleCodes(device);
    setVideoStash(stash);
    // Copied because `device` refers into the list that the mutate below changes.
    const std::string id = device.id, name = device.name;
    speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      for (auto& c : list[i].chans) c.roles = RoleSet{};
      list[i].status = DeviceStatus::ready;
    });
    saveDevice(id);
    parked.push_back(shortName(name));
  }
  if (announce && !parked.empty()) showToast("Video mode parked " + joinedNames(parked) + ".");
  return parked;
}

std::vector<std::string> AppStore::restoreStashedDevices(bool announce) {
  RoleCodesMap stash = videoStash();
  if (stash.empty()) return {};
  std::vector<std::string> restored;
  for (auto it = stash.begin(); it != stash.end();) {
    auto index = indexOf(it->first);
    // A device not in the list at present keeps its stash entry, so a later restore can still give
    // its roles back.
    if (!index) {
      ++it;
      continue;
    }
    const RoleCodes rows = it->second;
    speakers.mutate([&](std::vector<SpeakerDevice>& list) { restoreRoles(list[*index], rows); });
    // Parking left the status at ready, so it is worked out again from the restored roles before
    // the device is saved.
    recomputeStatus(*index);
    saveDevice(it->first);
    restored.push_back(shortName(speakers->at(*index).name));
    it = stash.erase(it);
  }
  setVideoStash(stash);
  if (announce && !restored.empty()) showToast("Restored " + joinedNames(restored) + " from video-mode parking.");
  return restored;
}

void AppStore::videoModeDidChange(const bool& old) {
  if (old == videoMode || revertingVideoMode) return;
  if (task->has_value()) {
    showToast("Wait for the running task to finish.");
    // Setting the switch back can bring control into this handler again; the flag makes that
    // nested call return at once. The refused value is not stored, since the setting is written
    // further down.
    revertingVideoMode.set(true);
    videoMode.set(old);
    revertingVideoMode.set(false);
    return;
  }
  Settings::standard().setBool("videoMode", videoMode);
  if (videoMode && wholeHome) {
    wholeHome.set(false);
    showToast("Whole-home step off — video mode keeps the array's own timing; zones keep playing, lagging.", "video");
  }
  if (videoMode) {
    enterVideoMode();
  } else {
    exitVideoMode();
  }
  pushEngineState(false);
}

// Parking comes first because the placement and applyAutoArm() work from the members still routed:
// if the last best-effort one was parked, automatic arming turns tracking off. The parking's own
// notice is suppressed in favour of the one here.
void AppStore::enterVideoMode() {
  const std::vector<std::string> parked = parkHighLatencyDevices(false);
  autoPlace();
  applyAutoArm();
  showToast(parked.empty() ? "Video mode — no high-latency devices to drop."
                           : "Video mode — dropped " + joinedNames(parked) + "; array re-aligned tight.");
  // Parking may have emptied the array, and a live engine is then stopped.
  if (live && routedCount() == 0) {
    stopEngine(false);
    showToast("Video mode dropped every routed device — array stopped.");
  }
}

void AppStore::exitVideoMode() {
  const std::vector<std::string> restored = restoreStashedDevices(false);
  autoPlace();
  applyAutoArm();
  std::string text = restored.empty() ? "Video mode off." : "Video mode off — restored " + joinedNames(restored) + ".";
  // A live array is stopped and started again only if some device came back; otherwise it plays on
  // undisturbed by this step.
  if (!restored.empty() && live) {
    stopEngine(true);
    startStop();
    text += " Restarting the array to include them…";
  }
  showToast(text, "video");
  restartToAdmitNewMembers();
}
