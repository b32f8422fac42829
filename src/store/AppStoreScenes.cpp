// Scenes and the scene watch: saving, applying and deleting named set-ups of the whole array,
// and the watch of the set scene, which holds devices that join later out of it until the user
// admits or dismisses them. Stored under "scenes" and "scene.watch".
#include <algorithm>

#include "platform/Identifiers.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"
#include "store/AppStore.hpp"

namespace {

// Both names are storage keys: after a change, what was saved under the old name is no longer
// found.
constexpr char kScenesKey[] = "scenes";
constexpr char kSceneWatchKey[] = "scene.watch";

// applyScene compares this set from before and after its edits to decide whether a playing array
// must restart.
AppStore::IdSet routedIDs(const std::vector<SpeakerDevice>& list) {
  AppStore::IdSet ids;
  for (const auto& d : list) {
    if (d.isRouted()) ids.insert(d.id);
  }
  return ids;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The counterpart of applySceneDevice: a setting added to one must be added to the other, or
// scenes will drop it.
AppStore::SceneDef::SceneDevice sceneDevice(const SpeakerDevice& d) {
  AppStore::SceneDef::SceneDevice s;
  s.roles = AppStore::roleCodes(d);
  for (const auto& c : d.chans) s.trims.push_back(c.trim);
  s.preset = std::string(toRaw(d.preset));
  s.loud = d.dsp.loud;
  s.bass = d.dsp.bass;
  s.exciter = d.dsp.exciter;
  s.bleed = d.dsp.bleed;
  s.xover = d.dsp.xover;
  s.delay = d.dsp.delay;
  s.center = d.dsp.center;
  return s;
}

// Writes a scene's entry into a listed device: roles and trims of the channels both have, the
// preset (an unknown word is Movie) and the voicing.
void applySceneDevice(SpeakerDevice& d, const AppStore::SceneDef::SceneDevice& s) {
  AppStore::restoreRoles(d, s.roles);
  // The shorter side sets the end: two trims on a single-channel device use only the first, and
  // channels beyond the stored trims keep the trim they have.
  for (std::size_t j = 0; j < s.trims.size() && j < d.chans.size(); ++j) d.chans[j].trim = s.trims[j];
  d.preset = fromRaw<Preset>(s.preset).value_or(Preset::movie);
  // The values go in by position, so their order must follow that of DSPParams.
  d.dsp = DSPParams{s.loud, s.bass, s.exciter, s.bleed, s.xover, s.delay, s.center};
}

// One channel with a role is enough; a device whose channels are all empty counts as unrouted.
bool carriesRoles(const AppStore::RoleCodes& roles) {
  return std::any_of(roles.begin(), roles.end(), [](const auto& codes) { return !codes.empty(); });
}

}  // namespace

void AppStore::readScenes() {
  Settings& s = Settings::standard();
  // Stored data that cannot be decoded gives an empty list; with no stored data the list is left
  // untouched.
  if (auto data = s.dataValue(kScenesKey)) scenes.initialise(decodeScenes(*data).value_or(std::vector<SceneDef>{}));
  if (auto data = s.dataValue(kSceneWatchKey)) sceneWatch.initialise(decodeSceneWatch(*data));
}

void AppStore::saveScene(const std::string& name) {
  const std::string trimmed = Text::trimSpaces(name);
  if (trimmed.empty()) return;
  SceneDef scene;
  scene.id = Identifiers::newUUID();
  scene.name = trimmed;
  scene.master = master;
  scene.separation = separation;
  scene.eqOn = eqOn;
  // Each listed device gets an entry, routed or not. An entry without roles is what keeps
  // applyScene from reporting that device as missing later.
  for (const auto& d : speakers.get()) scene.devices[d.id] = sceneDevice(d);

  std::vector<SceneDef> list;
  for (const auto& s : scenes.get()) {
    // Saving under an existing name replaces that scene: the old one is left out and the new one
    // goes to the end with a new id. The names must match exactly after trimming, so a difference
    // in case makes a second scene.
    if (s.name != trimmed) list.push_back(s);
  }
  list.push_back(scene);
  scenes.set(std::move(list));
  persistScenes();
  armSceneWatch(scene);
  showToast("Scene \u201c" + trimmed + "\u201d saved.");
}

void AppStore::applyScene(const SceneDef& scene) {
  if (task.get()) {
    showToast("Wait for the running task to finish.");
    return;
  }
  pushUndo("scene");
  // Taken before any role changes, for the comparison further down.
  const IdSet before = routedIDs(speakers);

  int missing = 0;
  for (const auto& named : scene.devices) {
    const std::string& id = named.first;
    const SceneDef::SceneDevice& entry = named.second;  // a plain reference: lambdas capture it
    auto index = indexOf(id);
    if (!index) {
      // An absent speaker counts as missing only if the scene gave it a role, since the others
      // would not have played anyway.
      if (carriesRoles(entry.roles)) ++missing;
      continue;
    }
    speakers.mutate([&](std::vector<SpeakerDevice>& list) { applySceneDevice(list[*index], entry); });
    recomputeStatus(*index);
    saveDevice(id);
    // This and the two calls above are the steps of afterRoutingEdit without applyAutoArm, which
    // runs once after the loop instead of for each device.
    noteRoutingEdit(id);
  }

  std::vector<std::string> reparked;
  // Parking runs once the scene's roles are in place, and before the routed set is read again, so
  // that the restart decision sees its result.
  if (videoMode) reparked = parkHighLatencyDevices(false);

  master.set(scene.master);
  separation.set(scene.separation);
  eqOn.set(scene.eqOn);
  // The new watch replaces whatever noteRoutingEdit changed in the old one: all devices listed now
  // become members.
  armSceneWatch(scene);
  autoPlace();
  applyAutoArm();
  pushEngineState(false);
  const IdSet after = routedIDs(speakers);

  std::string notice = "Scene \u201c" + scene.name + "\u201d applied";
  if (missing > 0) notice += " \u2014 " + std::to_string(missing) + " speaker(s) not connected";
  if (!reparked.empty()) notice += "; video mode re-parked " + joined(reparked);
  if (live) {
    // Only a change in which devices are routed needs a restart: going from A and B to A and C
    // restarts the array, while new roles on the same two are covered by the push above. With
    // nothing routed the array stops and stays stopped.
    if (!after.empty() && after != before) {
      stopEngine(true);
      startStop();
      notice += "; array restarted for the new layout";
    } else if (after.empty()) {
      stopEngine(false);
      notice += "; array stopped (nothing routed)";
    }
  }
  showToast(notice + ".");
}

void AppStore::deleteScene(const std::string& id) {
  std::vector<SceneDef> list;
  for (const auto& s : scenes.get()) {
    if (s.id != id) list.push_back(s);
  }
  scenes.set(std::move(list));
  persistScenes();
  // Deleting the watched scene ends the watch, and the roles kept for its newcomers go with it.
  // Those devices stay without roles until the user assigns some.
  if (const auto& watch = sceneWatch.get(); watch && watch->sceneID == id) sceneWatch.set(std::nullopt);
}

void AppStore::armSceneWatch(const SceneDef& scene) {
  SceneWatch watch;
  watch.sceneID = scene.id;
  watch.name = scene.name;
  // Members are all devices listed at this moment, routed or not, so only a device that turns up
  // later can be held out.
  for (const auto& d : speakers.get()) watch.members.insert(d.id);
  sceneWatch.set(std::move(watch));
}

void AppStore::persistScenes() {
  // A list that cannot be encoded leaves the stored one as it was.
  if (auto data = encodeScenes(scenes)) Settings::standard().setData(kScenesKey, *data);
}

void AppStore::sceneWatchDidChange(const std::optional<SceneWatch>&) {
  // The new value is read from the property itself. An ended watch removes its key, so the next
  // launch finds none.
  if (const auto& watch = sceneWatch.get()) {
    Settings::standard().setData(kSceneWatchKey, encodeSceneWatch(*watch));
  } else {
    Settings::standard().remove(kSceneWatchKey);
  }
}

bool AppStore::holdOutOfScene(SpeakerDevice& device) {
  const auto& current = sceneWatch.get();
  // Without a watch nothing is held out, and a member that comes back is let in as it is.
  if (!current || current->members.count(device.id)) return false;
  SceneWatch watch = *current;
  // The roles must be noted before they are cleared below, since sceneAdmit restores them from
  // this entry.
  watch.newcomers[device.id] = roleCodes(device);
  // Copied before the watch is moved away, because the notice below still needs the name.
  const std::string sceneName = watch.name;
  sceneWatch.set(std::move(watch));
  for (auto& c : device.chans) c.roles.clear();
  device.status = DeviceStatus::ready;
  showToast(shortName(device.name) + " joined \u2014 held out of scene \u201c" + sceneName +
            "\u201d. Use the Scenes menu to add it.");
  return true;
}

void AppStore::sceneAdmit(const std::string& deviceId) {
  const auto& current = sceneWatch.get();
  if (!current) return;
  auto held = current->newcomers.find(deviceId);
  if (held == current->newcomers.end()) return;
  // Checked before the watch changes, so a newcomer that is not listed right now stays one and can
  // be admitted later.
  auto index = indexOf(deviceId);
  if (!index) return;
  // A copy, because the entry belongs to the watch that is replaced a few lines below.
  const RoleCodes roles = held->second;
  SceneWatch watch = *current;
  watch.newcomers.erase(deviceId);
  watch.members.insert(deviceId);
  sceneWatch.set(std::move(watch));

  // Roles and the link hold are worked out on a copy and stored in one change, so the list never
  // shows the step between.
  SpeakerDevice device = speakers->at(*index);
  restoreRoles(device, roles);
  const bool linkHeld = holdForLink(device, {});
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[*index] = device; });
  recomputeStatus(*index);
  saveDevice(deviceId);
  autoPlace();
  applyAutoArm();
  pushEngineState(false);
  // A device held back for its link gets neither the restart nor the notice about missing roles.
  if (linkHeld) return;
  if (device.isRouted()) {
    restartToAdmitNewMembers();
  } else {
    showToast(shortName(device.name) + " is in the scene now \u2014 it had no roles before; assign some to hear it.");
  }
}

void AppStore::sceneDismiss(const std::string& deviceId) {
  const auto& current = sceneWatch.get();
  if (!current) return;
  SceneWatch watch = *current;
  // Unlike sceneAdmit, this discards the kept roles. The device still becomes a member, so it is
  // not held out again, but it stays silent until given a role.
  watch.newcomers.erase(deviceId);
  watch.members.insert(deviceId);
  sceneWatch.set(std::move(watch));
}

AppStore::IdSet AppStore::sceneNewcomerIDs() const {
  IdSet ids;
  const auto& watch = sceneWatch.get();
  if (!watch) return ids;
  for (const auto& d : speakers.get()) {
    // The watch can name newcomers that have since left, so only listed ones are returned.
    if (watch->newcomers.count(d.id)) ids.insert(d.id);
  }
  return ids;
}

std::vector<SpeakerDevice> AppStore::sceneNewcomers() const { return listedIn(sceneNewcomerIDs()); }

std::vector<SpeakerDevice> AppStore::listedIn(const IdSet& ids) const {
  std::vector<SpeakerDevice> list;
  // The result follows the order of the speaker list, not that of the id set.
  for (const auto& d : speakers.get()) {
    if (ids.count(d.id)) list.push_back(d);
  }
  return list;
}
