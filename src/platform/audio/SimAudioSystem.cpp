// SimAudioSystem: construction with the standard devices, the lookups and listener book every
// other Sim*.cpp file uses, and the teardown of the IO thread. The other files hold the device
// set, the properties, the IO cycle, the room and the tap. Any normal thread, under lock_.
#include "platform/audio/SimDevice.hpp"

#include <algorithm>

using namespace simaudio;

// ---- Construction ---------------------------------------------------------------------------------

std::vector<SimDeviceSpec> SimAudioSystem::standardDeviceSpecs(uint32_t tapChannels) {
  // The order of the list matters: devices are added in it, and moveDefaultsAwayLocked takes the
  // first suitable one, so the USB device comes next when the speakers go.
  std::vector<SimDeviceSpec> specs;
  SimDeviceSpec s;
  s.uid = kSpeakerUID;
  s.name = "Built-in Speakers";
  s.transport = AudioTransport::builtIn;
  s.outputChannels = 2;
  s.outputLatencyFrames = 24;
  s.safetyOffsetFrames = 16;
  s.volumeElements = {0};
  s.volume = 0.6f;
  s.ownSpeakers = true;
  specs.push_back(s);

  // Resetting the reused spec keeps one device's settings, such as ownSpeakers, from leaking into
  // the next; fields not set below keep the defaults of SimDeviceSpec.
  s = {};
  s.uid = kMicrophoneUID;
  s.name = "Built-in Microphone";
  s.transport = AudioTransport::builtIn;
  s.outputChannels = 0;
  s.inputChannels = 1;
  s.inputLatencyFrames = 32;
  s.volumeElements = {};
  s.hasMute = false;
  specs.push_back(s);

  s = {};
  s.uid = kUSBUID;
  s.name = "USB Audio DAC";
  s.transport = AudioTransport::usb;
  s.outputChannels = 2;
  s.outputLatencyFrames = 48;
  s.safetyOffsetFrames = 32;
  s.streamLatencyFrames = 96;
  s.volumeElements = {1, 2};  // per-channel controls only
  s.volume = 0.8f;
  s.hasMute = false;
  specs.push_back(s);

  s = {};
  s.uid = kBluetoothUID;
  s.name = "Bluetooth Speaker";
  s.transport = AudioTransport::bluetooth;
  s.outputChannels = 2;
  s.outputLatencyFrames = 6000;
  s.safetyOffsetFrames = 200;
  s.streamLatencyFrames = 960;
  s.volume = 0.5f;
  s.batteryPercent = 64;
  specs.push_back(s);

  s = {};
  s.uid = kSoundbarUID;
  s.name = "Soundbar 5.1";
  s.transport = AudioTransport::hdmi;
  s.outputChannels = 6;
  s.outputLatencyFrames = 240;
  s.safetyOffsetFrames = 48;
  s.volume = 1.f;
  specs.push_back(s);

  specs.push_back(tapSpec(kTapUID, kTapName, tapChannels));
  return specs;
}

SimAudioSystem::SimAudioSystem() : SimAudioSystem(Options{}) {}

SimAudioSystem::SimAudioSystem(Options options) : options_(options) {
  // Must come before the specs are built, since the tap takes its channel count from here.
  if (options_.tapChannels == 0) options_.tapChannels = 2;
  anchorHost_ = options_.manualStartHostTime;
  if (options_.standardDevices) {
    // No listener can be registered during construction, so the callbacks collected here are none
    // and may be dropped.
    Fired ignored;
    std::lock_guard<UnfairLock> guard(lock_);
    for (const auto& deviceSpec : standardDeviceSpecs(options_.tapChannels)) addDeviceLocked(deviceSpec, ignored);
    if (auto* speaker = findLocked(std::string(kSpeakerUID))) defaultOutput_ = speaker->id;
    if (auto* mic = findLocked(std::string(kMicrophoneUID))) defaultInput_ = mic->id;
  }
  // Started last, so that the thread finds the devices and the defaults in place. With any other
  // pacing there is no thread, hence the joinable check in the destructor.
  if (options_.pacing == Pacing::realtime) ioThread_ = std::thread([this] { ioThreadMain(); });
}

// Sets quit_ under wakeMutex_, so a thread that checks it under the same mutex before sleeping
// cannot miss the wake-up. The join has to finish before the members the thread uses are
// destroyed.
SimAudioSystem::~SimAudioSystem() {
  {
    std::lock_guard<std::mutex> wl(wakeMutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (ioThread_.joinable()) ioThread_.join();
}

// ---- Helpers --------------------------------------------------------------------------------------

SimAudioSystem::Device* SimAudioSystem::findLocked(AudioDeviceId id) {
  // The pointer is borrowed from devices_ and is good only while the caller holds lock_; null
  // means no such device.
  for (auto& d : devices_) {
    if (d->id == id) return d.get();
  }
  return nullptr;
}

SimAudioSystem::Device* SimAudioSystem::findLocked(const std::string& uid) {
  for (auto& d : devices_) {
    if (d->deviceSpec.uid == uid) return d.get();
  }
  return nullptr;
}

// Copies the matching callbacks instead of calling them, because lock_ is held here; the caller
// passes the list to fire afterwards. Being copies, they still run if their listener is removed in
// between.
void SimAudioSystem::collectLocked(AudioObjectId object, AudioProperty property, Fired& fired) {
  for (auto& [id, l] : listeners_) {
    if (l.object == object && l.property == property) fired.push_back(l.callback);
  }
}

void SimAudioSystem::fire(Fired fired) {
  for (auto& f : fired) notify_.async(std::move(f));
}

// Returns 0, which is no device's id, for an empty or already present uid, and then adds and
// reports nothing. Otherwise the device is appended and a deviceList change is collected for the
// caller to fire.
AudioDeviceId SimAudioSystem::addDeviceLocked(const SimDeviceSpec& deviceSpec, Fired& fired) {
  if (deviceSpec.uid.empty() || findLocked(deviceSpec.uid)) return 0;
  auto d = std::make_shared<Device>();
  d->id = nextDeviceID_++;
  d->deviceSpec = deviceSpec;
  // Each listed element starts at the same clamped level: elements {1, 2} at 0.8 give two entries
  // and none for element 0.
  for (uint32_t e : deviceSpec.volumeElements) d->volumes[e] = std::clamp(deviceSpec.volume, 0.f, 1.f);
  d->muted = deviceSpec.muted;
  if (deviceSpec.layout.tag != 0 || !deviceSpec.layout.labels.empty()) d->outLayout = d->inLayout = deviceSpec.layout;
  // Buffers get their full size here, F samples per channel: six outputs and no inputs make a mix
  // of 6 * F and an empty input. Only a tap gets a loop buffer.
  d->input.assign(size_t(deviceSpec.inputChannels) * F, 0.f);
  d->mix.assign(size_t(deviceSpec.outputChannels) * F, 0.f);
  if (deviceSpec.isTap) d->loop.assign(size_t(deviceSpec.outputChannels) * F, 0.f);
  devices_.push_back(d);
  collectLocked(kSystemObjectId, AudioProperty::deviceList, fired);
  return d->id;
}

// Only procs still marked started are counted down, so a second call for the same device leaves
// startedProcs_ right. The procs stay registered; removeLocked erases them.
void SimAudioSystem::stopProcsOfLocked(Device* device) {
  for (auto& [id, p] : procs_) {
    if (p->device.get() == device && p->started) {
      p->started = false;
      startedProcs_.fetch_sub(1);
    }
  }
}

void SimAudioSystem::moveDefaultsAwayLocked(Device* device, Fired& fired) {
  // The leaving device is skipped explicitly because it is still in devices_ at this point.
  // Aggregates are never chosen as a replacement, and 0 means nothing is left to take over.
  auto firstWith = [&](bool output) -> AudioDeviceId {
    for (auto& d : devices_) {
      if (d.get() == device || !d->answers() || d->aggregate) continue;
      if (output ? d->deviceSpec.outputChannels > 0 : d->deviceSpec.inputChannels > 0) return d->id;
    }
    return 0;
  };
  if (defaultOutput_ == device->id) {
    defaultOutput_ = firstWith(true);
    collectLocked(kSystemObjectId, AudioProperty::defaultOutput, fired);
  }
  if (defaultInput_ == device->id) {
    defaultInput_ = firstWith(false);
    collectLocked(kSystemObjectId, AudioProperty::defaultInput, fired);
  }
}

// The order counts. Procs are stopped before they are erased, or startedProcs_ would stay too
// high, and the defaults move while the device is still listed. Erasing it from devices_ may free
// it, so device must not be used after that, by the caller either.
void SimAudioSystem::removeLocked(Device* device, Fired& fired) {
  stopProcsOfLocked(device);
  for (auto it = procs_.begin(); it != procs_.end();) {
    it = it->second->device.get() == device ? procs_.erase(it) : std::next(it);
  }
  device->present = false;
  moveDefaultsAwayLocked(device, fired);
  devices_.erase(std::find_if(devices_.begin(), devices_.end(), [&](auto& p) { return p.get() == device; }));
  collectLocked(kSystemObjectId, AudioProperty::deviceList, fired);
}

AudioStatus SimAudioSystem::doAddListener(AudioObjectId object, AudioProperty property, std::function<void()> callback,
                                          AudioListenerID* listener) {
  std::lock_guard<UnfairLock> guard(lock_);
  if (object != kSystemObjectId && !findLocked(object)) return AudioError::badObject;
  // Makes the next listenerFailures_ registrations fail: with 2, two calls return unspecified and
  // the third registers. A call for an unknown object returns earlier and uses none of them up.
  if (listenerFailures_ > 0) {
    --listenerFailures_;
    return AudioError::unspecified;
  }
  AudioListenerID id = nextListenerID_++;
  listeners_[id] = Listener{object, property, std::move(callback)};
  *listener = id;
  return AudioError::ok;
}

// An id that is unknown or already removed gives badObject. removeLocked leaves the listeners of a
// removed device in the book, so they still count in listenerCount until they are taken out here.
AudioStatus SimAudioSystem::doRemoveListener(AudioListenerID listener) {
  std::lock_guard<UnfairLock> guard(lock_);
  return listeners_.erase(listener) ? AudioError::ok : AudioError::badObject;
}

size_t SimAudioSystem::listenerCount() {
  std::lock_guard<UnfairLock> guard(lock_);
  return listeners_.size();
}
