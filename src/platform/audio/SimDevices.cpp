// The simulated device set and its changes at run time (add, remove, fail, latency, layout-write
// behaviour), the device descriptions, and the aggregate ("array") devices. Any normal thread;
// listeners fire on the notification queue after lock_ is released.
#include "platform/audio/SimDevice.hpp"

#include <algorithm>

using namespace simaudio;

// ---- Devices at run time --------------------------------------------------------------------------

AudioDeviceId SimAudioSystem::addDevice(const SimDeviceSpec& deviceSpec) {
  // Callbacks are collected into `fired` while lock_ is held and run through fire() only after the
  // inner block has released it. Methods that change a single existing device get the same
  // sequence from changeDevice; the ones that add devices or touch system-wide state spell it out
  // as here.
  Fired fired;
  AudioDeviceId id;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    id = addDeviceLocked(deviceSpec, fired);
  }
  fire(std::move(fired));
  return id;
}

void SimAudioSystem::chooseUnlistedDefault(const std::string& uid) {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    // Both fields change under one lock hold, so a reader sees either the old default or the
    // pending name with id 0, which stands for no device (real ids count up from 100).
    unlistedDefault_ = uid;
    defaultOutput_ = 0;
    collectLocked(kSystemObjectId, AudioProperty::defaultOutput, fired);
  }
  fire(std::move(fired));
}

AudioDeviceId SimAudioSystem::listChosenDefault(const SimDeviceSpec& deviceSpec) {
  Fired fired;
  AudioDeviceId id;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    id = addDeviceLocked(deviceSpec, fired);
    // An id of 0 means the device was refused (its uid is empty or taken), so it must not become
    // the default.
    if (id != 0) defaultOutput_ = id;
    unlistedDefault_.reset();
  }
  fire(std::move(fired));
  return id;
}

std::optional<std::string> SimAudioSystem::doDefaultOutputName() {
  std::lock_guard<UnfairLock> guard(lock_);
  return unlistedDefault_;
}

void SimAudioSystem::restartService() {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    // Only the event is raised: the devices, their ids and the answer of doServiceRunning() stay
    // as they were, unlike a loseService() and restoreService() pair.
    collectLocked(kSystemObjectId, AudioProperty::serviceRestarted, fired);
  }
  fire(std::move(fired));
}

void SimAudioSystem::loseService() {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    // A second loss must not get past this point: it would replace the saved specs with whatever
    // is listed now, normally nothing, and restoreService() would have no devices to bring back.
    if (lostServiceDevices_) return;
    std::vector<SimDeviceSpec> kept;
    for (auto& d : devices_) {
      // Only the spec is saved. A latency set through setDeviceLatency() is stored there and so
      // survives the outage, while state kept in Device itself, such as the room, the input signal
      // or the read faults, is not part of what is saved.
      if (!d->aggregate) kept.push_back(d->deviceSpec);
    }
    lostServiceDevices_ = std::move(kept);
    while (!devices_.empty()) {
      // This shared_ptr copy keeps the Device valid while removeLocked() drops the list's own
      // reference. The loop relies on that call to shrink devices_.
      std::shared_ptr<Device> d = devices_.back();
      // An aggregate's `subs` can hold the Device after it leaves the list, so its input buffer is
      // silenced rather than left with the last cycle's samples.
      std::fill(d->input.begin(), d->input.end(), 0.f);
      removeLocked(d.get(), fired);
    }
  }
  fire(std::move(fired));
}

void SimAudioSystem::restoreService() {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    if (!lostServiceDevices_) return;
    // The specs were saved in list order and each is added at the end, so the system order is
    // kept. The saved list is reset only after the loop because the loop reads from it, and the
    // lock hides the half-restored state from readers.
    for (const auto& deviceSpec : *lostServiceDevices_) addDeviceLocked(deviceSpec, fired);
    lostServiceDevices_.reset();
    collectLocked(kSystemObjectId, AudioProperty::serviceRestarted, fired);
  }
  fire(std::move(fired));
}

bool SimAudioSystem::doServiceRunning() {
  std::lock_guard<UnfairLock> guard(lock_);
  // The saved list doubles as the "lost" flag, so even an empty list, from a system that had no
  // devices, counts as not running.
  return !lostServiceDevices_.has_value();
}

bool SimAudioSystem::removeDevice(const std::string& uid) {
  return changeDevice(uid, [&](Device& d, Fired& fired) -> AudioStatus {
    std::fill(d.input.begin(), d.input.end(), 0.f);
    removeLocked(&d, fired);
    return AudioError::ok;
  }) == AudioError::ok;
}

bool SimAudioSystem::failDevice(const std::string& uid) {
  return changeDevice(uid, [&](Device& d, Fired& fired) -> AudioStatus {
    // A failed device stays in devices_, unlike a removed one: it is still listed and described,
    // with `alive` false, and doCreateArray() refuses it with deviceDead.
    d.alive = false;
    std::fill(d.input.begin(), d.input.end(), 0.f);
    stopProcsOfLocked(&d);
    collectLocked(d.id, AudioProperty::deviceAlive, fired);
    // Members are matched by object identity. An aggregate's own `alive` flag is left as it is;
    // its listeners learn of the failure through ioStoppedAbnormally.
    for (auto& agg : devices_) {
      if (!agg->aggregate) continue;
      for (auto& sub : agg->subs) {
        if (sub.get() == &d) collectLocked(agg->id, AudioProperty::ioStoppedAbnormally, fired);
      }
    }
    return AudioError::ok;
  }) == AudioError::ok;
}

bool SimAudioSystem::setDeviceLatency(const std::string& uid, uint32_t outputLatencyFrames,
                                      uint32_t safetyOffsetFrames) {
  return changeDevice(uid, [&](Device& d, Fired& fired) -> AudioStatus {
    // Each value is compared separately, so only real changes notify: going from (0, 0) to (480,
    // 0) fires latency alone, and repeating the call fires nothing but still returns true.
    if (d.deviceSpec.outputLatencyFrames != outputLatencyFrames) {
      d.deviceSpec.outputLatencyFrames = outputLatencyFrames;
      collectLocked(d.id, AudioProperty::latency, fired);
    }
    if (d.deviceSpec.safetyOffsetFrames != safetyOffsetFrames) {
      d.deviceSpec.safetyOffsetFrames = safetyOffsetFrames;
      collectLocked(d.id, AudioProperty::safetyOffset, fired);
    }
    return AudioError::ok;
  }) == AudioError::ok;
}

bool SimAudioSystem::setReadFaults(const std::string& uid, SimReadFaults faults) {
  return changeDevice(uid, [&](Device& d, Fired&) {
    // The faults only mask what doDeviceInfo() reports. The spec keeps the real values, so passing
    // a default SimReadFaults brings them back.
    d.readFaults = faults;
    return AudioError::ok;
  }) == AudioError::ok;
}

bool SimAudioSystem::setLayoutWriteBehavior(const std::string& uid, SimLayoutWrite behavior) {
  return changeDevice(uid, [&](Device& d, Fired&) {
    d.layoutWrite = behavior;
    return AudioError::ok;
  }) == AudioError::ok;
}

std::vector<std::string> SimAudioSystem::driftCompensated(AudioDeviceId aggregate) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(aggregate);
  // An empty list can mean an unknown id, a plain device or an aggregate created without drift
  // compensation.
  return d ? d->drift : std::vector<std::string>{};
}

// ---- Descriptions ---------------------------------------------------------------------------------

std::vector<AudioDeviceId> SimAudioSystem::doDeviceIDs() {
  std::lock_guard<UnfairLock> guard(lock_);
  std::vector<AudioDeviceId> ids;
  for (auto& d : devices_) ids.push_back(d->id);
  return ids;
}

std::optional<AudioDeviceInfo> SimAudioSystem::doDeviceInfo(AudioDeviceId id) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d) return std::nullopt;
  AudioDeviceInfo i;
  i.id = d->id;
  i.uid = d->deviceSpec.uid;
  i.name = d->deviceSpec.name;
  i.transport = d->deviceSpec.transport;
  i.outputChannels = d->deviceSpec.outputChannels;
  i.inputChannels = d->deviceSpec.inputChannels;
  i.nominalSampleRate = d->deviceSpec.sampleRate;
  i.outputLatencyFrames = d->deviceSpec.outputLatencyFrames;
  i.inputLatencyFrames = d->deviceSpec.inputLatencyFrames;
  // The spec has one safety offset and one stream latency, and each is reported for both
  // directions.
  i.outputSafetyOffsetFrames = d->deviceSpec.safetyOffsetFrames;
  i.inputSafetyOffsetFrames = d->deviceSpec.safetyOffsetFrames;
  i.outputStreamLatencyFrames = d->deviceSpec.streamLatencyFrames;
  i.inputStreamLatencyFrames = d->deviceSpec.streamLatencyFrames;
  i.bufferFrames = d->bufferFrames;
  // The faults are applied after the copy so that they override it. The latency fault leaves the
  // safety offsets readable.
  if (d->readFaults.rate) i.nominalSampleRate = 0;
  if (d->readFaults.latency) {
    i.outputLatencyFrames = i.inputLatencyFrames = 0;
    i.outputStreamLatencyFrames = i.inputStreamLatencyFrames = 0;
  }
  if (d->readFaults.bufferFramesZero) i.bufferFrames = 0;
  i.alive = d->alive;
  i.ownSpeakers = d->deviceSpec.ownSpeakers;
  if (d->aggregate) {
    // Each member adds one stream per direction in which it has channels: a 2-out speaker with a
    // 2-in, 2-out tap adds two output streams and one input stream.
    for (auto& s : d->subs) {
      i.outputStreams += s->deviceSpec.outputChannels > 0 ? 1 : 0;
      i.inputStreams += s->deviceSpec.inputChannels > 0 ? 1 : 0;
    }
  } else {
    i.outputStreams = d->deviceSpec.outputChannels > 0 ? 1 : 0;
    i.inputStreams = d->deviceSpec.inputChannels > 0 ? 1 : 0;
  }
  return i;
}

// ---- Aggregates -----------------------------------------------------------------------------------

AudioStatus SimAudioSystem::doCreateArray(const AudioArrayDescription& desc, AudioDeviceId* created) {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    // Every refusal comes before addDeviceLocked(), so a failed creation changes nothing, fires
    // nothing and leaves *created unwritten.
    if (findLocked(desc.uid)) return AudioError::illegalOperation;
    std::vector<std::shared_ptr<Device>> subs;
    for (const auto& uid : desc.memberUIDs) {
      std::shared_ptr<Device> sub;
      // The list is searched directly because findLocked() gives a raw pointer, while the
      // aggregate needs shared ownership of its members.
      for (auto& d : devices_) {
        if (d->deviceSpec.uid == uid) sub = d;
      }
      if (!sub) return AudioError::badObject;
      if (sub->aggregate) return AudioError::illegalOperation;
      if (!sub->alive) return AudioError::deviceDead;
      subs.push_back(sub);
    }
    SimDeviceSpec deviceSpec;
    deviceSpec.uid = desc.uid;
    deviceSpec.name = desc.name;
    deviceSpec.transport = AudioTransport::aggregate;
    deviceSpec.outputChannels = 0;
    deviceSpec.inputChannels = 0;
    // The spec's default is a main volume on element 0, so it has to be emptied for the aggregate
    // to have no volume control of its own.
    deviceSpec.volumeElements = {};
    deviceSpec.hasMute = false;
    // Without a named main member the first one is used, which requires memberUIDs not to be
    // empty.
    std::string main = desc.mainMemberUID.empty() ? desc.memberUIDs.front() : desc.mainMemberUID;
    for (auto& s : subs) {
      // Channels add up, the safety offset is the largest of the members', and rate and output
      // latency come from the main member. Members with 2 and 6 outputs and offsets of 24 and 48
      // frames give 8 outputs and an offset of 48.
      deviceSpec.outputChannels += s->deviceSpec.outputChannels;
      deviceSpec.inputChannels += s->deviceSpec.inputChannels;
      deviceSpec.safetyOffsetFrames = std::max(deviceSpec.safetyOffsetFrames, s->deviceSpec.safetyOffsetFrames);
      if (s->deviceSpec.uid == main) {
        deviceSpec.sampleRate = s->deviceSpec.sampleRate;
        deviceSpec.outputLatencyFrames = s->deviceSpec.outputLatencyFrames;
      }
    }
    AudioDeviceId id = addDeviceLocked(deviceSpec, fired);
    Device* agg = findLocked(id);
    // The device is added as a plain one and turned into an aggregate under the same lock hold, so
    // neither an IO cycle nor a reader can see it without its members.
    agg->aggregate = true;
    agg->subs = std::move(subs);
    agg->mainSub = main;
    agg->drift = desc.driftCompensatedUIDs;
    agg->input.clear();
    agg->mix.clear();
    *created = id;
  }
  fire(std::move(fired));
  return AudioError::ok;
}

AudioStatus SimAudioSystem::doDestroyArray(AudioDeviceId id) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    // Plain devices are refused here, so this call can't remove one. The members are list entries
    // of their own and stay.
    if (!d.aggregate) return AudioError::illegalOperation;
    removeLocked(&d, fired);
    return AudioError::ok;
  });
}

std::optional<AudioArrayComposition> SimAudioSystem::doArrayComposition(AudioDeviceId id) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->aggregate) return std::nullopt;
  AudioArrayComposition c;
  for (auto& s : d->subs) c.memberUIDs.push_back(s->deviceSpec.uid);
  c.mainMemberUID = d->mainSub;
  return c;
}

AudioStatus SimAudioSystem::doSetMainMember(AudioDeviceId id, const std::string& memberUID) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.aggregate) return AudioError::notSupported;
    // The refusal is counted before the uid is compared, so a write naming the current main member
    // uses one up too. With 2 refusals set, two writes fail and the third is handled normally.
    if (mainSubRefusals_ > 0) {
      --mainSubRefusals_;
      return AudioError::illegalOperation;
    }
    if (d.mainSub != memberUID) {
      d.mainSub = memberUID;
      // The aggregate's rate is a copy of its main member's, so it is taken again when the main
      // member changes.
      for (auto& s : d.subs) {
        if (s->deviceSpec.uid == memberUID) d.deviceSpec.sampleRate = s->deviceSpec.sampleRate;
      }
      collectLocked(id, AudioProperty::mainMember, fired);
    }
    return AudioError::ok;
  });
}

std::optional<int> SimAudioSystem::doBatteryPercent(const std::string& deviceName) {
  std::lock_guard<UnfairLock> guard(lock_);
  for (auto& d : devices_) {
    // The lookup is by name, which need not be unique, so a namesake without a battery level or on
    // another transport is passed over and the search goes on.
    if (d->deviceSpec.name == deviceName && d->deviceSpec.batteryPercent &&
        (d->deviceSpec.transport == AudioTransport::bluetooth || d->deviceSpec.transport == AudioTransport::bluetoothLE)) {
      return d->deviceSpec.batteryPercent;
    }
  }
  return std::nullopt;
}

void SimAudioSystem::setLoadedModuleNames(std::optional<std::vector<std::string>> names) {
  // The module list has a mutex of its own, so reading or scripting it never waits for an IO
  // cycle, which holds lock_ while it runs.
  std::lock_guard<std::mutex> lock(modulesMutex_);
  modules_ = std::move(names);
}

std::optional<std::vector<std::string>> SimAudioSystem::doLoadedModuleNames() {
  std::lock_guard<std::mutex> lock(modulesMutex_);
  return modules_;
}
