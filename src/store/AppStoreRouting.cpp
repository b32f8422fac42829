// Roles and the bookkeeping after every routing edit, the coverage warning, the selection, solo
// and mute, and the undo stack.
#include <algorithm>
#include <chrono>

#include "store/AppStore.hpp"

namespace {

// Same-tag edits closer than this share one undo entry.
constexpr double kUndoCoalesceSeconds = 1.5;
// Each entry is a copy of the whole speaker list, so this also bounds the memory the stack takes;
// the push that would make 21 drops the oldest.
constexpr std::size_t kUndoDepth = 20;

bool hasRole(const SpeakerDevice& d, Role role) {
  for (const auto& c : d.chans) {
    if (c.roles.contains(role)) return true;
  }
  return false;
}

}  // namespace

// The result is a position in the list as it stands now. Keep it only while no device is added,
// removed or moved, and treat an unlisted id as an ordinary case.
std::optional<std::size_t> AppStore::indexOf(const std::string& deviceId) const {
  const auto& list = speakers.get();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == deviceId) return i;
  }
  return std::nullopt;
}

void AppStore::afterRoutingEdit(std::size_t index) {
  // The index must be in range, since at() throws otherwise. The id is copied first because the
  // steps below may change the list. Pushing to the engine and placing on the stage are left to
  // the callers, so that setRoles can run for many devices with a single push at the end.
  std::string id = speakers->at(index).id;
  recomputeStatus(index);
  applyAutoArm();
  saveDevice(id);
  noteRoutingEdit(id);
}

// ---- roles ----

void AppStore::toggleRole(const std::string& deviceId, int channelId, Role role) {
  if (task.get()) {
    showToast("Routing is locked while a measurement runs.");
    return;
  }
  auto index = indexOf(deviceId);
  if (!index) return;
  const auto& chans = speakers->at(*index).chans;
  auto channel = std::find_if(chans.begin(), chans.end(), [&](const ChannelState& c) { return c.id == channelId; });
  if (channel == chans.end()) return;
  // The channel is found by its id but kept as a position, because the change below goes through
  // the list that mutate hands over, not through this read-only view.
  auto channelIndex = static_cast<std::size_t>(channel - chans.begin());

  // The snapshot has to be taken before the roles change, and after the early returns, so that a
  // refused toggle leaves no undo entry.
  pushUndo("role");
  speakers.mutate([&](std::vector<SpeakerDevice>& list) {
    RoleSet& roles = list[*index].chans[channelIndex].roles;
    if (roles.contains(role)) {
      roles.erase(role);
    } else {
      roles.insert(role);
    }
  });
  afterRoutingEdit(*index);
  autoPlace();
  pushEngineState(false);
  // Taking away the last role in the array leaves nothing to play, so a playing engine is stopped.
  if (live && routedCount() == 0) stopEngine(false);
  restartToAdmitNewMembers();
}

void AppStore::setSpeakerRole(const std::string& deviceId, Role role, bool on) {
  auto index = indexOf(deviceId);
  if (!index) return;
  // The channels are collected first because toggleRole changes the list this loop reads. Channels
  // already in the wanted state are left out: with on set, a device whose first channel has the
  // role gets only the others toggled. The toggles share the "role" tag, so in quick succession
  // they make one undo entry.
  std::vector<int> toToggle;
  for (const auto& c : speakers->at(*index).chans) {
    if (c.roles.contains(role) != on) toToggle.push_back(c.id);
  }
  for (int channelId : toToggle) toggleRole(deviceId, channelId, role);
}

void AppStore::dropRole(Role role, const std::string& deviceId) {
  if (task.get()) {
    showToast("Wait for the running task to finish.");
    return;
  }
  auto index = indexOf(deviceId);
  if (!index || speakers->at(*index).chans.empty()) return;  // nowhere to put it
  pushUndo("role");
  // The right role goes to the second channel where there is one; other roles, and any role on a
  // single-channel device, go to the first. The role is added to what the channel already carries.
  std::size_t channel = 0;
  if (speakers->at(*index).chans.size() >= 2 && role == Role::R) channel = 1;
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[*index].chans[channel].roles.insert(role); });
  afterRoutingEdit(*index);
  // Heard at once, and a newly routed device admitted, as after a toggle.
  pushEngineState(false);
  restartToAdmitNewMembers();
}

void AppStore::setRoles(const std::string& deviceId, const std::vector<RoleSet>& sets) {
  auto index = indexOf(deviceId);
  if (!index) return;
  // The given sets replace the roles outright, matched to channels by position. Two sets on a
  // six-channel device leave channels three to six without roles, and the trims go back to zero.
  // No undo entry is made here: applyArrange pushes one before its first call.
  speakers.mutate([&](std::vector<SpeakerDevice>& list) {
    auto& chans = list[*index].chans;
    for (std::size_t j = 0; j < chans.size(); ++j) {
      chans[j].roles = j < sets.size() ? sets[j] : RoleSet{};
      chans[j].trim = 0;
    }
  });
  afterRoutingEdit(*index);
}

void AppStore::noteRoutingEdit(const std::string& deviceId) {
  // A device routed by hand is no longer held out by the link budget.
  if (linkHold->count(deviceId)) linkHold.mutate([&](RoleCodesMap& holds) { holds.erase(deviceId); });

  // Routing a newcomer of the scene watch by hand admits it.
  if (const auto& watch = sceneWatch.get(); watch && watch->newcomers.count(deviceId)) {
    // The watch is changed on a copy and set as a whole. As a member the device passes
    // holdOutOfScene the next time it joins.
    SceneWatch changed = *watch;
    changed.newcomers.erase(deviceId);
    changed.members.insert(deviceId);
    sceneWatch.set(std::move(changed));
  }

  RoleCodesMap stash = videoStash();
  // The map is a local copy, so it is written back only when the device really had an entry in it.
  if (stash.erase(deviceId)) setVideoStash(stash);
  if (!videoMode) return;
  auto index = indexOf(deviceId);
  if (!index) return;
  const SpeakerDevice& device = speakers->at(*index);
  // The notice is only for a routed device whose link falls short of the array grade; one that
  // keeps array time has nothing to announce.
  if (!device.isRouted() || grade(device).link == GradeLink::array) return;
  showToast(shortName(device.name) + " re-joins with its full latency — video mode no longer covers it.");
}

// ---- coverage ----

std::optional<std::string> AppStore::coverageWarning() const {
  // The checks run from the gravest to the mildest and the first hit is returned, so one warning
  // shows at a time. An array with nothing routed gets none.
  if (routedCount() == 0) return std::nullopt;
  RoleSet coverage = roleCoverage();
  bool left = coverage.contains(Role::L);
  bool right = coverage.contains(Role::R);
  if (!left && !right) return "No front left or front right routed — the array has no stereo field.";
  if (left != right) return "Only one of front left / front right is routed — the image will pull to one side.";
  for (const auto& d : speakers.get()) {
    if (hasRole(d, Role::SUB) && (d.kind == DeviceKind::laptop || d.conn == "Built-in")) {
      return "Bass (SUB) on " + shortName(d.name) +
             " sends the low band to speakers that physically can't play it — and high-passes its mains. Untick SUB "
             "there.";
    }
  }
  for (const auto& d : speakers.get()) {
    // Bluetooth warns at any latency, other links only above the limit: 40 passes, 41 warns.
    // Built-in speakers were caught by the loop above.
    if (hasRole(d, Role::SUB) && (d.conn == "Bluetooth" || d.lat > 40)) {
      return "SUB rides " + shortName(d.name) + "'s high-latency link — the bass handoff will smear. Prefer a wired woofer.";
    }
  }
  return std::nullopt;
}

// ---- selection, solo and mute ----

void AppStore::tapDevice(const std::string& deviceId, bool additive) {
  auto index = indexOf(deviceId);
  if (!index) return;
  const SpeakerDevice& device = speakers->at(*index);
  // A tap wakes a sleeping device in the list, but a network node keeps its status.
  if (device.status == DeviceStatus::asleep && !device.isNetworkNode()) {
    speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[*index].status = DeviceStatus::ready; });
  }
  IdSet next = selected;
  if (additive) {
    // erase returns how many ids it removed, so zero means the device was not selected and is
    // added. A plain tap on the only selected device clears the selection, and one on a device
    // among several narrows it to that device.
    if (!next.erase(deviceId)) next.insert(deviceId);
  } else if (next == IdSet{deviceId}) {
    next.clear();
  } else {
    next = {deviceId};
  }
  selected.set(std::move(next));
}

void AppStore::selectAll() {
  IdSet all;
  for (const auto& d : speakers.get()) all.insert(d.id);
  selected.set(std::move(all));
}

std::vector<SpeakerDevice> AppStore::selectionDevices() const {
  std::vector<SpeakerDevice> out;
  // Walking the list gives the devices in list order and passes over selected ids that are no
  // longer listed.
  for (const auto& d : speakers.get()) {
    if (selected->count(d.id)) out.push_back(d);
  }
  return out;
}

std::string AppStore::selectionHint() const {
  if (speakers->empty()) return "No output devices found";
  std::size_t n = selected->size();
  if (n == 0) return "Click a speaker to tune it";
  if (n == 1) return "1 selected — Ctrl-click others to link them";
  if (mode.get() == ConsoleMode::tune) return std::to_string(n) + " linked — edits apply to all";
  return std::to_string(n) + " linked";
}

void AppStore::toggleSolo(const std::string& deviceId) {
  auto index = indexOf(deviceId);
  if (!index) return;
  // Solo and mute make no undo entry of their own and are not saved here, but undo() puts back the
  // values its snapshot holds.
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[*index].solo = !list[*index].solo; });
  pushEngineState(false);
}

void AppStore::toggleMute(const std::string& deviceId) {
  auto index = indexOf(deviceId);
  if (!index) return;
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[*index].muted = !list[*index].muted; });
  pushEngineState(false);
}

// ---- undo ----

void AppStore::pushUndo(const std::string& tag) {
  Time now = wallNow();
  // Each merged push moves the time forward, so the window slides: pushes at 0, 1 and 2 seconds
  // share one entry, and one at 3.6 opens another. A merged push takes no snapshot and relies on
  // the earlier one.
  if (tag == lastUndoTag.get() &&
      std::chrono::duration<double>(now - lastUndoTime.get()).count() < kUndoCoalesceSeconds) {
    lastUndoTime.set(now);
    return;
  }
  lastUndoTag.set(tag);
  lastUndoTime.set(now);
  undoStack.mutate([&](std::vector<std::vector<SpeakerDevice>>& stack) {
    // This stores the list as it is now, so callers must push before they edit.
    stack.push_back(speakers.get());
    if (stack.size() > kUndoDepth) stack.erase(stack.begin());
  });
}

void AppStore::undo() {
  if (undoStack->empty()) return;
  // A copy, because pop_back destroys the entry that back() refers to.
  std::vector<SpeakerDevice> snapshot = undoStack->back();
  undoStack.mutate([](std::vector<std::vector<SpeakerDevice>>& stack) { stack.pop_back(); });
  lastUndoTag.set("");
  // Devices are matched by id and only the fields below are put back. A device that has left is
  // skipped, one that joined since keeps its settings, and live facts such as name and latency
  // stay current.
  for (const auto& old : snapshot) {
    auto index = indexOf(old.id);
    if (!index) continue;
    speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      SpeakerDevice& d = list[*index];
      d.chans = old.chans;
      d.dsp = old.dsp;
      d.preset = old.preset;
      d.muted = old.muted;
      d.solo = old.solo;
      d.x = old.x;
      d.y = old.y;
      d.userPlaced = old.userPlaced;
    });
    recomputeStatus(*index);
    saveDevice(old.id);
  }
  // Placement depends on the roles of all devices, so it runs once after the loop.
  autoPlace();
  applyAutoArm();
  pushEngineState(false);
  if (live && routedCount() == 0) stopEngine(false);
  showToast("Undone.");
}
