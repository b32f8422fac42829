/*
 * Answers discovery questions by asking the audio system afresh and translating its device
 * records. scan() and tapLookup() walk the same id list: one filters and converts the outputs, the
 * other gathers candidates for TapPreference::pick(), whose choice tapUID() and tapName() reduce
 * to one field. Only battery readings are cached. One mutex guards that cache and the callback,
 * and it is released before the callback runs or a battery is queried. The device-list listener
 * captures this object, so the destructor has to remove it.
 */
#include "model/AudioSystemDiscovery.hpp"

#include <algorithm>

#include "model/AggregateManager.hpp"
#include "model/TapPreference.hpp"
#include "platform/MainLoop.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

template <class List>
bool contains(const List& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Both Bluetooth variants become one transport, and a kind without its own case becomes other.
DeviceTransport transportOf(AudioTransport t) {
  switch (t) {
    case AudioTransport::builtIn: return DeviceTransport::builtIn;
    case AudioTransport::usb: return DeviceTransport::usb;
    case AudioTransport::bluetooth:
    case AudioTransport::bluetoothLE: return DeviceTransport::bluetooth;
    case AudioTransport::airPlay: return DeviceTransport::airplay;
    default: return DeviceTransport::other;
  }
}

}  // namespace

AudioSystemDiscovery::AudioSystemDiscovery() : AudioSystemDiscovery(sharedAudioSystem()) {}

AudioSystemDiscovery::AudioSystemDiscovery(std::shared_ptr<AudioSystem> system) : system_(std::move(system)) {}

AudioSystemDiscovery::~AudioSystemDiscovery() {
  // Zero means nothing is registered, either because the listener was never installed or because
  // registration failed.
  if (listener_) system_->removeListener(listener_);
}

void AudioSystemDiscovery::installDeviceListListener() {
  if (listener_) return;
  // Left empty when there is no main loop; otherwise each notification is posted there, away from
  // the notifying thread.
  AudioExecutor onMain;
  if (MainLoop::hasMain()) {
    MainLoop* loop = &MainLoop::main();
    onMain = [loop](std::function<void()> f) { loop->post(std::move(f)); };
  }
  AudioListenerID id = 0;
  // The id is kept only on success, so after a failure listener_ stays 0 and a later call tries
  // again.
  if (system_->addListener(kSystemObjectId, AudioProperty::deviceList, onMain,
                           [this] {
                             // Fetched at each notification, so a callback set after registration
                             // is still used. It is a copy taken under the lock and run outside
                             // it, so it may call setOnDevicesChanged() without deadlock.
                             auto callback = onDevicesChanged();
                             if (callback) callback();
                           },
                           &id) == AudioError::ok) {
    listener_ = id;
  }
}

bool AudioSystemDiscovery::isHidden(const std::string& name, const std::optional<std::string>& uid) {
  if (uid && (contains(TapPreference::uids, *uid) || contains(TapPreference::mirrorUIDs, *uid) ||
              contains(RealAggregateManager::allUIDs, *uid))) {
    return true;
  }
  return contains(TapPreference::names, name) || contains(TapPreference::mirrorNames, name) ||
         contains(RealAggregateManager::allNames, name);
}

std::vector<RealOutputDevice> AudioSystemDiscovery::scan() {
  std::vector<RealOutputDevice> out;
  for (AudioDeviceId id : system_->deviceIDs()) {
    auto info = system_->deviceInfo(id);
    if (!info || !info->alive || info->outputChannels == 0) continue;
    // An empty uid becomes none, which leaves the hiding decision to the name alone.
    std::optional<std::string> uid;
    if (!info->uid.empty()) uid = info->uid;
    if (isHidden(info->name, uid)) continue;
    RealOutputDevice d;
    d.uid = info->uid;
    d.coreAudioID = id;
    d.name = info->name;
    d.channels = int(info->outputChannels);
    d.sampleRate = info->nominalSampleRate;
    d.transport = transportOf(info->transport);
    // A missing rate would divide by zero, so 48000 stands in for the latency only; d.sampleRate
    // keeps the reported value. For example, 480 + 96 + 0 frames at 48000 Hz give 12 ms.
    double rate = info->nominalSampleRate > 0 ? info->nominalSampleRate : 48000.0;
    double frames = double(info->outputLatencyFrames) + double(info->outputSafetyOffsetFrames) +
                    double(info->outputStreamLatencyFrames);
    d.latencyMs = frames / rate * 1000.0;
    out.push_back(std::move(d));
  }
  return out;
}

bool AudioSystemDiscovery::audioSystemRunning() { return system_->serviceRunning(); }

std::optional<int> AudioSystemDiscovery::batteryPercent(const std::string& deviceName) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = batteryCache_.find(deviceName);
    if (it != batteryCache_.end() && now - it->second.at < kBatteryCacheTime) return it->second.percent;
  }
  // Queried without the lock because it may take long. Two threads that both miss the cache may
  // both query, and the last to finish sets the entry.
  auto percent = system_->batteryPercent(deviceName);
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown battery is cached too, so it is not asked for again until the entry expires. Its
  // age counts from before the query.
  batteryCache_[deviceName] = Battery{percent, now};
  return percent;
}

std::function<void()> AudioSystemDiscovery::onDevicesChanged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return onDevicesChanged_;
}

void AudioSystemDiscovery::setOnDevicesChanged(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  onDevicesChanged_ = std::move(callback);
}

std::optional<AudioSystemDiscovery::TapDevice> AudioSystemDiscovery::tapLookup() {
  std::vector<TapPreference::Candidate> candidates;
  std::vector<AudioDeviceInfo> infos;
  for (AudioDeviceId id : system_->deviceIDs()) {
    auto info = system_->deviceInfo(id);
    if (!info) continue;
    TapPreference::Candidate c;
    if (!info->uid.empty()) c.uid = info->uid;
    if (!info->name.empty()) c.name = info->name;
    c.isAggregate = info->isAggregate();
    // The tap is usable when its input (what the system plays into it) can be captured.
    c.usable = info->alive && info->inputStreams > 0;
    candidates.push_back(c);
    // Grows in step with candidates, skipping the same ids, so the picked index fits both lists.
    infos.push_back(*info);
  }
  auto index = TapPreference::pick(candidates);
  if (!index) return std::nullopt;
  const AudioDeviceInfo& i = infos[*index];
  return TapDevice{i.id, i.uid, i.name};
}

std::optional<std::string> AudioSystemDiscovery::tapUID() {
  auto tap = tapLookup();
  if (!tap) return std::nullopt;
  return tap->uid;
}

std::optional<std::string> AudioSystemDiscovery::tapName() {
  auto tap = tapLookup();
  if (!tap) return std::nullopt;
  return tap->name;
}
