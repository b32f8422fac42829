// The device list: the merge of the discovery's scan with the configured network nodes, the
// presence of every device and its notices, the channel meters, the Bluetooth battery, and the
// hidden devices.
#include <algorithm>
#include <cmath>

#include "nodes/list/NodeList.hpp"
#include "model/NodeUid.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Zone.hpp"
#include "platform/Settings.hpp"
#include "platform/WorkPool.hpp"
#include "store/AppStore.hpp"
#include "store/Persistence.hpp"

namespace {

// A routed device missing this long is released from the array.
constexpr double kSeatSeconds = 90;
// A node's latency when nothing better is known.
constexpr double kNodeSampleRate = 48000;
constexpr double kMeterGain = 1.6;

int roundedInt(double v) { return static_cast<int>(std::round(v)); }  // halves away from zero

// Roles the plan folds onto the fronts (centre, LFE, surrounds, through them the tops) when no
// playing speaker carries them. A front (L or R) has no such fold: a front that no playing
// speaker carries is not heard.
bool foldsOntoFronts(Role role) { return role != Role::L && role != Role::R; }

// Whether the speakers still playing carry everything the lost one played: each of its roles is
// on another present, unmuted, routed speaker, or folds onto a front that one of them plays.
bool carriedByOthers(const SpeakerDevice& lost, const std::vector<SpeakerDevice>& next) {
  RoleSet playing;
  for (const auto& o : next) {
    if (o.id == lost.id || o.status == DeviceStatus::lost || o.muted) continue;
    for (const auto& c : o.chans) playing = playing | c.roles;
  }
  const bool front = playing.contains(Role::L) || playing.contains(Role::R);
  bool any = false;
  for (const auto& c : lost.chans) {
    for (Role role : c.roles) {
      any = true;
      if (!playing.contains(role) && !(front && foldsOntoFronts(role))) return false;
    }
  }
  return any;
}

DeviceStatus routedStatus(const SpeakerDevice& d) {
  return d.isRouted() ? DeviceStatus::connected : DeviceStatus::ready;
}

// Whole seconds since the probe last heard its node; none when it never did.
std::optional<int64_t> silentSeconds(const NetNodeProbe& probe) {
  auto silent = probe.silentFor();
  if (!silent || std::isnan(*silent)) return std::nullopt;
  return static_cast<int64_t>(std::floor(std::max(*silent, 0.0)));
}

// Whole seconds of the silence that the node's latest answers ended; none when none has.
std::optional<int64_t> endedSilenceSeconds(const NetNodeProbe& probe) {
  auto silent = probe.endedSilence();
  if (!silent || std::isnan(*silent)) return std::nullopt;
  return static_cast<int64_t>(std::floor(std::max(*silent, 0.0)));
}

}  // namespace

void AppStore::refreshDevices() {
  // 1. The discovery's outputs, and whether the audio system is there to list them.
  std::vector<RealOutputDevice> scan = discovery->scan();
  noteAudioSystem(discovery->audioSystemRunning());
  const std::vector<SpeakerDevice> current = speakers.get();
  auto find = [](const std::vector<SpeakerDevice>& list, const std::string& id) -> const SpeakerDevice* {
    for (const auto& d : list) {
      if (d.id == id) return &d;
    }
    return nullptr;
  };

  // 2. The configured nodes, chosen by how they answer.
  IdSet sleeping;
  std::map<std::string, std::string> linkWords;
  if (!discovery->isNull()) {
    std::weak_ptr<AppStore> weak = weak_from_this();
    for (const auto& node : NetNode::configuredNodes()) {
      auto probe = NetNodeProbe::forNode(node.uid);
      probe->kick([weak] {
        if (auto store = weak.lock()) store->refreshDevices();
      });
      const SpeakerDevice* known = find(current, node.uid);
      bool listed = known && known->status != DeviceStatus::lost;
      bool take = false, asleep = false;
      switch (probe->presence().kind) {
        case Lifecycle::Presence::Kind::answering: take = true; break;
        case Lifecycle::Presence::Kind::rehoming: take = listed; break;
        case Lifecycle::Presence::Kind::asleep: take = asleep = listed; break;
        case Lifecycle::Presence::Kind::gone:
        case Lifecycle::Presence::Kind::never: break;
      }
      NetNodeSender::setAsleep(node.uid, take && asleep);
      if (!take) continue;
      if (asleep) sleeping.insert(node.uid);
      if (auto word = probe->transport()) linkWords[node.uid] = *word;
      RealOutputDevice entry;
      entry.uid = node.uid;
      entry.coreAudioID = 0;
      entry.name = node.name;
      entry.channels = probe->negotiated().lanes;
      entry.sampleRate = kNodeSampleRate;
      entry.transport = DeviceTransport::network;
      entry.latencyMs = AppStore::nodeLatencyMs(node.uid, *probe);
      scan.push_back(std::move(entry));
    }
  }
  auto connOf = [&](const RealOutputDevice& entry) {
    auto word = linkWords.find(entry.uid);
    return word != linkWords.end() ? word->second : std::string(toRaw(entry.transport));
  };

  // 3. The slots the known devices stand on.
  std::set<int> used;
  IdSet scanned;
  for (const auto& entry : scan) {
    scanned.insert(entry.uid);
    if (const SpeakerDevice* known = find(current, entry.uid)) {
      if (auto slot = StageLayout::slotIndex({known->x, known->y})) used.insert(*slot);
    }
  }

  // 4. The merge.
  const Time now = wallNow();
  std::vector<SpeakerDevice> next;
  for (const auto& entry : scan) {
    if (excludedDevices->count(entry.uid)) continue;
    if (const SpeakerDevice* known = find(current, entry.uid)) {
      SpeakerDevice d = *known;
      d.name = entry.name;
      d.conn = connOf(entry);
      d.lat = roundedInt(entry.latencyMs);
      d.sr = roundedInt(entry.sampleRate / 1000);
      std::string name = shortName(d.name);
      if (d.status == DeviceStatus::lost) {
        d.status = routedStatus(d);
        if (lostSince->count(d.id)) lostSince.mutate([&](DateMap& m) { m.erase(d.id); });
        // One lost in an outage of the audio system comes back with the system: the notice
        // about the array's return covers it. In video mode a routed member that is back waits
        // for the next start, and the membership pass says so.
        const bool fromOutage = lostInOutage_.erase(d.id) > 0;
        const bool waitsForStart = live && videoMode && d.isRouted();
        if (!linkHold->empty() && linkHold->count(d.id)) {
          for (auto& c : d.chans) c.roles.clear();
          d.status = DeviceStatus::ready;
        } else if (holdForLink(d, routedNetIn(next))) {
          Persistence::save(d);
        } else if ((grade(d).link == GradeLink::array || !d.isRouted()) && !fromOutage && !waitsForStart) {
          showToast(name + " is back in the array.");
        }
      } else if (isNodeUid(d.id)) {
        auto probe = NetNodeProbe::forNode(d.id);
        int64_t silent = silentSeconds(*probe).value_or(0);
        bool markedAsleep = sleeping.count(d.id) > 0;
        if (markedAsleep && d.status != DeviceStatus::asleep) {
          d.status = DeviceStatus::asleep;
          showToast(Lifecycle::sleepNotice(name, silent, d.isRouted()), "sleep", d.id,
                    {{"silent_s", double(silent)}, {"misses", double(probe->missStreak())}});
        } else if (!markedAsleep && d.status == DeviceStatus::asleep) {
          d.status = routedStatus(d);
          // It has answered, so the silence to report is the one its answer ended.
          silent = endedSilenceSeconds(*probe).value_or(silent);
          auto pending = pendingRejoin.find(d.id);
          if (pending == pendingRejoin.end()) {
            showToast(Lifecycle::wakeNotice(name, silent, d.isRouted()), "wake", d.id, {{"silent_s", double(silent)}});
          } else {
            NetNodeProbe::Adoption adoption = pending->second;
            pendingRejoin.erase(pending);
            showToast(Lifecycle::rejoinNotice(name, adoption.transport, adoption.ip, silent, false), "rejoin", d.id,
                      {{"silent_s", double(silent)}, {"epoch", double(adoption.epoch)}});
          }
        }
      }
      next.push_back(std::move(d));
      continue;
    }

    // A new device: the first free slot (a zone node on the zone ring), defaults, its record.
    std::vector<StageLayout::Point> occupied;
    for (const auto& d : current) occupied.push_back({d.x, d.y});
    for (const auto& d : next) occupied.push_back({d.x, d.y});
    int slot = StageLayout::firstFree(used, occupied);
    used.insert(slot);
    StageLayout::Point place = NetNode::isZone(entry.uid)
                                   ? StageLayout::zonePosition(StageLayout::firstFreeZone(occupied))
                                   : StageLayout::position(slot);
    SpeakerDevice d;
    d.id = entry.uid;
    d.name = entry.name;
    d.kind = inferKind(entry.name);
    d.scale = slot == 0 ? 1.0 : std::max(1.0 - 0.03 * slot, 0.88);
    d.conn = connOf(entry);
    d.status = DeviceStatus::ready;
    d.x = place.x;
    d.y = place.y;
    d.lat = roundedInt(entry.latencyMs);
    d.sr = roundedInt(entry.sampleRate / 1000);
    int channels = entry.channels > 1 ? entry.channels : 1;
    for (int i = 1; i <= channels; ++i) d.chans.push_back(ChannelState{i, {}, 0.0});
    Persistence::restore(d);
    if (NetNode::isPrimary(d.id) && !d.isRouted() && !Settings::standard().contains(Persistence::key(d.id))) {
      const Role defaults[] = {Role::L, Role::R, Role::SUB, Role::C};
      for (std::size_t i = 0; i < d.chans.size() && i < 4; ++i) d.chans[i].roles = {defaults[i]};
    }
    d.status = routedStatus(d);
    if (linkHold->count(d.id)) {
      for (auto& c : d.chans) c.roles.clear();
      d.status = DeviceStatus::ready;
    } else if (!holdOutOfScene(d) && holdForLink(d, routedNetIn(next))) {
      Persistence::save(d);
    }
    bool bluetooth = entry.transport == DeviceTransport::bluetooth;
    next.push_back(std::move(d));
    if (bluetooth) fetchBattery(entry.uid, entry.name);
  }

  // 5. Devices that vanished from the scan.
  for (const auto& d : current) {
    if (scanned.count(d.id)) continue;
    if (excludedDevices->count(d.id)) continue;
    if (!d.isRouted()) {
      if (lostSince->count(d.id)) lostSince.mutate([&](DateMap& m) { m.erase(d.id); });
      lostInOutage_.erase(d.id);
      continue;
    }
    // Only a device still present after this refresh carries the sound: two devices lost in
    // the same refresh cannot carry each other.
    bool others = std::any_of(next.begin(), next.end(), [&](const SpeakerDevice& o) {
      return o.id != d.id && o.isRouted() && o.status != DeviceStatus::lost;
    });
    // A lost member is no longer played: when it is back it is a newcomer the array admits.
    if (liveMemberUIDs->count(d.id)) liveMemberUIDs.mutate([&](IdSet& ids) { ids.erase(d.id); });
    std::string name = shortName(d.name);
    if (d.status != DeviceStatus::lost) {
      SpeakerDevice gone = d;
      gone.status = DeviceStatus::lost;
      lostSince.mutate([&](DateMap& m) { m[d.id] = now; });
      next.push_back(std::move(gone));
      if (audioSystemGone) {
        // The outage's notice covers every speaker it takes.
        lostInOutage_.insert(d.id);
        continue;
      }
      std::optional<int64_t> silent;
      if (isNodeUid(d.id)) silent = silentSeconds(*NetNodeProbe::forNode(d.id));
      // The notice claims that the others carry its sound only when the plan really plays its
      // roles on them; with other speakers that do not, it claims neither that nor that it was
      // the only one.
      const bool carried = others && carriedByOthers(d, next);
      const bool alone = live && !others;
      showToast(Lifecycle::dropNotice(name, carried || alone ? bool(live) : false, carried, silent), "leave", d.id,
                {{"seat_s", kSeatSeconds}, {"silent_s", double(silent.value_or(0))}});
      continue;
    }
    // The seat clock runs only while the audio system is there: one lost in an outage keeps its
    // place until the system has been back for the whole seat.
    auto since = lostSince->find(d.id);
    const Time seatFrom = since == lostSince->end() ? now : std::max(since->second, audioBackSince_);
    if (!audioSystemGone && since != lostSince->end() &&
        std::chrono::duration<double>(now - seatFrom).count() > kSeatSeconds) {
      lostSince.mutate([&](DateMap& m) { m.erase(d.id); });
      lostInOutage_.erase(d.id);
      showToast(Lifecycle::releaseNotice(name, static_cast<int64_t>(kSeatSeconds), others), "release", d.id,
                {{"seat_s", kSeatSeconds}});
      continue;
    }
    next.push_back(d);
  }

  // 6. Publish.
  const IdSet oldKnown = knownPresent;
  discoveryEpoch.mutate([](int& epoch) { ++epoch; });
  speakers.set(std::move(next));
  IdSet present;
  for (const auto& d : speakers.get()) {
    if (d.status != DeviceStatus::lost) present.insert(d.id);
  }
  knownPresent.set(present);

  // 7. Selection, auto-arm and the media side's first start.
  IdSet keep;
  for (const auto& id : selected.get()) {
    if (indexOf(id)) keep.insert(id);
  }
  selected.set(std::move(keep));
  applyAutoArm();
  syncDashboard();
  if (!theaterStarted) {
    theaterStarted.set(true);
    startTheaterReturn();
    startNowPlayingLoop();
  }

  // 8. A returning routed device whose link is not an array link: its latency changed.
  for (const auto& d : speakers.get()) {
    if (isNodeUid(d.id) || !d.isRouted() || !everPresent->count(d.id)) continue;
    if (oldKnown.empty() || oldKnown.count(d.id)) continue;
    if (grade(d).link == GradeLink::array) continue;
    showToast(shortName(d.name) + " reconnected — its latency changed; " +
              (syncTracking ? "sync tracking will re-lock it." : "run Calibrate (or enable Sync tracking)."));
  }

  // 9.
  IdSet ever = everPresent;
  ever.insert(present.begin(), present.end());
  everPresent.set(std::move(ever));

  // 10. to 13.
  if (videoMode) {
    parkHighLatencyDevices(true);
  } else {
    restoreStashedDevices(true);
  }
  autoPlace();
  applyAutoArm();
  if (live && routedCount() == 0) stopEngine(false);
  pushEngineState(false);
  tryAutoResume();
  restartToAdmitNewMembers();
}

void AppStore::noteAudioSystem(bool running) {
  const bool wasGone = audioSystemGone.get();
  audioSystemGone.set(!running);
  if (running && wasGone) {
    audioBackSince_ = wallNow();
    resumeWindowFromNow();
  }
  if (!running && live) liveInterrupted.set(true);
  if (running || wasGone) return;
  showToast(live ? "The computer\u2019s audio system stopped \u2014 the array starts again when it is back."
                 : "The computer\u2019s audio system stopped \u2014 its speakers return when it is back.",
            "audio");
}

std::vector<double> AppStore::meters(const SpeakerDevice& device) const {
  std::size_t n = std::clamp<std::size_t>(device.chans.size(), 2, 6);
  std::vector<double> levels(n, 0.0);
  if (!isAudible(device)) return levels;
  for (std::size_t i = 0; i < n; ++i) {
    levels[i] = std::min(kMeterGain * engine->channelRms(device.id, static_cast<int>(i)), 1.0);
  }
  return levels;
}

void AppStore::fetchBattery(const std::string& uid, const std::string& name) {
  std::weak_ptr<AppStore> weak = weak_from_this();
  std::shared_ptr<DeviceDiscovery> source = discovery;
  WorkPool::utility().async([weak, source, uid, name] {
    auto percent = source->batteryPercent(name);
    if (!percent || weak.expired()) return;
    MainLoop::main().post([weak, uid, value = *percent] {
      auto store = weak.lock();
      if (!store) return;
      auto index = store->indexOf(uid);
      if (!index) return;
      store->speakers.mutate([&](std::vector<SpeakerDevice>& list) {
        list[*index].extra = "battery " + std::to_string(value) + "%";
      });
    });
  });
}

void AppStore::saveDevice(const std::string& deviceId) {
  if (auto index = indexOf(deviceId)) Persistence::save(speakers->at(*index));
}

// ---- hidden devices ----

void AppStore::excludeDevice(const std::string& deviceId) {
  if (task.get()) {
    showToast("Wait for the running task to finish.");
    return;
  }
  auto index = indexOf(deviceId);
  if (!index) return;
  pushUndo("exclude");
  std::string name = speakers->at(*index).name;
  excludedNames.mutate([&](NameMap& names) { names[deviceId] = name; });
  excludedDevices.mutate([&](IdSet& ids) { ids.insert(deviceId); });
  persistExcluded();
  if (linkHold->count(deviceId)) linkHold.mutate([&](RoleCodesMap& holds) { holds.erase(deviceId); });
  speakers.mutate([&](std::vector<SpeakerDevice>& list) {
    for (auto& c : list[*index].chans) c.roles.clear();
  });
  saveDevice(deviceId);
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list.erase(list.begin() + static_cast<long>(*index)); });
  if (selected->count(deviceId)) selected.mutate([&](IdSet& ids) { ids.erase(deviceId); });
  autoPlace();
  applyAutoArm();
  pushEngineState(false);
  if (live && routedCount() == 0) stopEngine(false);
  showToast(shortName(name) + " removed from the array — restore it from the Hidden menu.");
}

void AppStore::restoreDevice(const std::string& deviceId) {
  excludedDevices.mutate([&](IdSet& ids) { ids.erase(deviceId); });
  excludedNames.mutate([&](NameMap& names) { names.erase(deviceId); });
  persistExcluded();
  refreshDevices();
  showToast("Restored — it will appear if connected.");
}

void AppStore::persistExcluded() {
  Settings& s = Settings::standard();
  s.set("excludedDevices", nlohmann::json(std::vector<std::string>(excludedDevices->begin(), excludedDevices->end())));
  nlohmann::json names = nlohmann::json::object();
  for (const auto& [id, name] : excludedNames.get()) names[id] = name;
  s.set("excludedNames", names);
}
