#include "platform/audio/SimAudioSystem.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/HostClock.hpp"

namespace {

constexpr uint32_t F = SimAudioSystem::kCycleFrames;
// Frames of played output each device keeps for the room (a power of two, longer than the
// longest room delay plus the cycles between playing and hearing).
constexpr uint32_t kHistoryFrames = 1u << 17;
static_assert(kHistoryFrames > SimAudioSystem::kMaxRoomDelayFrames + 4 * F);
// Falling further behind than this many cycles re-anchors the clock instead of catching up.
constexpr uint64_t kMaxLagCycles = 8;
constexpr double kTwoPi = 6.283185307179586476925286766559;

uint32_t nextNoise(uint32_t& state) {
  uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return x;
}

float noiseSample(uint32_t& state, float amplitude) {
  return amplitude * float(double(nextNoise(state)) / 4294967296.0 * 2.0 - 1.0);
}

}  // namespace

double SimCapture::rms(uint32_t channel, uint32_t from, uint32_t to) const {
  to = std::min(to, frames);
  if (channel >= channels || from >= to) return 0;
  double sum = 0;
  for (uint32_t f = from; f < to; ++f) sum += double(at(f, channel)) * at(f, channel);
  return std::sqrt(sum / double(to - from));
}

struct SimAudioSystem::Device {
  AudioDeviceID id = 0;
  SimDeviceSpec deviceSpec;
  bool alive = true;
  bool present = true;
  uint32_t bufferFrames = F;
  std::map<uint32_t, float> volumes;
  bool muted = false;
  AudioChannelLayout outLayout, inLayout;
  SimLayoutWrite layoutWrite = SimLayoutWrite::accept;

  bool aggregate = false;
  std::vector<std::shared_ptr<Device>> subs;
  std::string mainSub;
  std::vector<std::string> drift;

  // IO side: this cycle's input, what the IO callbacks played this cycle, the played history
  // (for the room) and the capture.
  std::vector<float> input;
  std::vector<float> mix;
  std::vector<float> history;
  std::vector<float> captureBuf;
  uint32_t captureFrames = 0;
  uint32_t captureMax = 0;

  SimSignal signal;
  uint64_t signalStart = 0;
  uint32_t noiseState = 1;
  bool hasRoom = false;
  SimRoom room;
  std::vector<std::shared_ptr<Device>> roomSources;
  std::vector<double> roomAlpha;
  std::vector<double> roomState;

  bool answers() const { return alive && present; }
};

struct SimAudioSystem::Proc {
  AudioIOProcID id = 0;
  std::shared_ptr<Device> device;
  AudioIOCallback callback;
  bool started = false;
  std::vector<float> outStorage;
  std::vector<AudioBuffer> outBuffers;
  std::vector<Device*> outTargets;
  std::vector<AudioBuffer> inBuffers;
  std::vector<Device*> inSources;
};

// ---- Construction -----------------------------------------------------------------------------

std::vector<SimDeviceSpec> SimAudioSystem::standardDeviceSpecs(uint32_t tapChannels) {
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
  specs.push_back(s);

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

SimDeviceSpec SimAudioSystem::tapSpec(const std::string& uid, const std::string& name, uint32_t channels) {
  SimDeviceSpec s;
  s.uid = uid;
  s.name = name;
  s.transport = AudioTransport::virtualDevice;
  s.outputChannels = channels;
  s.inputChannels = channels;
  s.volume = 1.f;
  s.isTap = true;
  // A fresh tap declares nothing: its table reads 1, 2, 3, ... in order.
  for (uint32_t c = 1; c <= channels; ++c) s.layout.labels.push_back(c);
  return s;
}

AudioStatus SimAudioSystem::doCreateTapDevice(const std::string& uid, const std::string& name, uint32_t channels) {
  return addDevice(tapSpec(uid, name, channels)) ? AudioError::ok : AudioError::illegalOperation;
}

AudioStatus SimAudioSystem::doRemoveTapDevice(AudioDeviceID id) {
  std::string uid;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    Device* d = findLocked(id);
    if (!d) return AudioError::badObject;
    if (!d->deviceSpec.isTap) return AudioError::illegalOperation;
    uid = d->deviceSpec.uid;
  }
  return removeDevice(uid) ? AudioError::ok : AudioError::badObject;
}

SimAudioSystem::SimAudioSystem() : SimAudioSystem(Options{}) {}

SimAudioSystem::SimAudioSystem(Options options) : options_(options) {
  if (options_.tapChannels == 0) options_.tapChannels = 2;
  anchorHost_ = options_.manualStartHostTime;
  if (options_.standardDevices) {
    Fired ignored;
    std::lock_guard<UnfairLock> guard(lock_);
    for (const auto& deviceSpec : standardDeviceSpecs(options_.tapChannels)) addDeviceLocked(deviceSpec, ignored);
    if (auto* speaker = findLocked(std::string(kSpeakerUID))) defaultOutput_ = speaker->id;
    if (auto* mic = findLocked(std::string(kMicrophoneUID))) defaultInput_ = mic->id;
  }
  if (options_.pacing == Pacing::realtime) ioThread_ = std::thread([this] { ioThreadMain(); });
}

SimAudioSystem::~SimAudioSystem() {
  {
    std::lock_guard<std::mutex> wl(wakeMutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (ioThread_.joinable()) ioThread_.join();
}

// ---- Helpers -------------------------------------------------------------------------------------

SimAudioSystem::Device* SimAudioSystem::findLocked(AudioDeviceID id) {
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

void SimAudioSystem::collectLocked(AudioObjectID object, AudioProperty property, Fired& fired) {
  for (auto& [id, l] : listeners_) {
    if (l.object == object && l.property == property) fired.push_back(l.callback);
  }
}

void SimAudioSystem::fire(Fired fired) {
  for (auto& f : fired) notify_.async(std::move(f));
}

AudioDeviceID SimAudioSystem::addDeviceLocked(const SimDeviceSpec& deviceSpec, Fired& fired) {
  if (deviceSpec.uid.empty() || findLocked(deviceSpec.uid)) return 0;
  auto d = std::make_shared<Device>();
  d->id = nextDeviceID_++;
  d->deviceSpec = deviceSpec;
  for (uint32_t e : deviceSpec.volumeElements) d->volumes[e] = std::clamp(deviceSpec.volume, 0.f, 1.f);
  d->muted = deviceSpec.muted;
  d->outLayout = d->inLayout = deviceSpec.layout;
  d->input.assign(size_t(deviceSpec.inputChannels) * F, 0.f);
  d->mix.assign(size_t(deviceSpec.outputChannels) * F, 0.f);
  devices_.push_back(d);
  collectLocked(kAudioSystemObject, AudioProperty::deviceList, fired);
  return d->id;
}

void SimAudioSystem::stopProcsOfLocked(Device* device) {
  for (auto& [id, p] : procs_) {
    if (p->device.get() == device && p->started) {
      p->started = false;
      startedProcs_.fetch_sub(1);
    }
  }
}

void SimAudioSystem::moveDefaultsAwayLocked(Device* device, Fired& fired) {
  auto firstWith = [&](bool output) -> AudioDeviceID {
    for (auto& d : devices_) {
      if (d.get() == device || !d->answers() || d->aggregate) continue;
      if (output ? d->deviceSpec.outputChannels > 0 : d->deviceSpec.inputChannels > 0) return d->id;
    }
    return 0;
  };
  if (defaultOutput_ == device->id) {
    defaultOutput_ = firstWith(true);
    collectLocked(kAudioSystemObject, AudioProperty::defaultOutput, fired);
  }
  if (defaultInput_ == device->id) {
    defaultInput_ = firstWith(false);
    collectLocked(kAudioSystemObject, AudioProperty::defaultInput, fired);
  }
}

void SimAudioSystem::removeLocked(Device* device, Fired& fired) {
  stopProcsOfLocked(device);
  for (auto it = procs_.begin(); it != procs_.end();) {
    it = it->second->device.get() == device ? procs_.erase(it) : std::next(it);
  }
  device->present = false;
  moveDefaultsAwayLocked(device, fired);
  devices_.erase(std::find_if(devices_.begin(), devices_.end(), [&](auto& p) { return p.get() == device; }));
  collectLocked(kAudioSystemObject, AudioProperty::deviceList, fired);
}

template <class Change>
AudioStatus SimAudioSystem::changeDevice(AudioDeviceID id, Change&& change) {
  Fired fired;
  AudioStatus status = AudioError::badObject;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    Device* d = findLocked(id);
    if (!d) return status;
    status = change(*d, fired);
  }
  fire(std::move(fired));
  return status;
}

void SimAudioSystem::ensureHistoryLocked(Device* device) {
  if (device->history.empty() && device->deviceSpec.outputChannels > 0) {
    device->history.assign(size_t(kHistoryFrames) * device->deviceSpec.outputChannels, 0.f);
  }
}

// ---- Devices at run time ------------------------------------------------------------------------

AudioDeviceID SimAudioSystem::addDevice(const SimDeviceSpec& deviceSpec) {
  Fired fired;
  AudioDeviceID id;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    id = addDeviceLocked(deviceSpec, fired);
  }
  fire(std::move(fired));
  return id;
}

bool SimAudioSystem::removeDevice(const std::string& uid) {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    Device* d = findLocked(uid);
    if (!d) return false;
    std::fill(d->input.begin(), d->input.end(), 0.f);
    removeLocked(d, fired);
  }
  fire(std::move(fired));
  return true;
}

void SimAudioSystem::restartService() {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    collectLocked(kAudioSystemObject, AudioProperty::serviceRestarted, fired);
  }
  fire(std::move(fired));
}

bool SimAudioSystem::failDevice(const std::string& uid) {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    Device* d = findLocked(uid);
    if (!d) return false;
    d->alive = false;
    std::fill(d->input.begin(), d->input.end(), 0.f);
    stopProcsOfLocked(d);
    collectLocked(d->id, AudioProperty::deviceAlive, fired);
    for (auto& agg : devices_) {
      if (!agg->aggregate) continue;
      for (auto& sub : agg->subs) {
        if (sub.get() == d) collectLocked(agg->id, AudioProperty::ioStoppedAbnormally, fired);
      }
    }
  }
  fire(std::move(fired));
  return true;
}

bool SimAudioSystem::setDeviceLatency(const std::string& uid, uint32_t outputLatencyFrames,
                                      uint32_t safetyOffsetFrames) {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    Device* d = findLocked(uid);
    if (!d) return false;
    if (d->deviceSpec.outputLatencyFrames != outputLatencyFrames) {
      d->deviceSpec.outputLatencyFrames = outputLatencyFrames;
      collectLocked(d->id, AudioProperty::latency, fired);
    }
    if (d->deviceSpec.safetyOffsetFrames != safetyOffsetFrames) {
      d->deviceSpec.safetyOffsetFrames = safetyOffsetFrames;
      collectLocked(d->id, AudioProperty::safetyOffset, fired);
    }
  }
  fire(std::move(fired));
  return true;
}

bool SimAudioSystem::setLayoutWriteBehavior(const std::string& uid, SimLayoutWrite behavior) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d) return false;
  d->layoutWrite = behavior;
  return true;
}

std::vector<std::string> SimAudioSystem::driftCompensated(AudioDeviceID aggregate) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(aggregate);
  return d ? d->drift : std::vector<std::string>{};
}

// ---- Inputs and capture ---------------------------------------------------------------------------

bool SimAudioSystem::setInputSignal(const std::string& uid, SimSignal signal) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || d->aggregate || d->deviceSpec.inputChannels == 0) return false;
  d->signal = std::move(signal);
  d->signalStart = cycle_ * F;
  d->noiseState = d->signal.seed ? d->signal.seed : 1;
  d->hasRoom = false;
  d->roomSources.clear();
  return true;
}

bool SimAudioSystem::setRoom(const std::string& uid, const SimRoom& room) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || d->aggregate || d->deviceSpec.inputChannels == 0) return false;
  std::vector<std::shared_ptr<Device>> sources;
  for (const auto& p : room.paths) {
    std::shared_ptr<Device> src;
    for (auto& cand : devices_) {
      if (cand->deviceSpec.uid == p.deviceUID && !cand->aggregate) src = cand;
    }
    if (!src || p.channel >= src->deviceSpec.outputChannels || p.delayFrames > kMaxRoomDelayFrames) return false;
    sources.push_back(src);
  }
  for (auto& src : sources) ensureHistoryLocked(src.get());
  d->room = room;
  d->roomSources = std::move(sources);
  d->roomAlpha.clear();
  for (const auto& p : room.paths) {
    double rate = d->deviceSpec.sampleRate > 0 ? d->deviceSpec.sampleRate : kSampleRate;
    d->roomAlpha.push_back(p.lowpassHz > 0 ? 1.0 - std::exp(-kTwoPi * p.lowpassHz / rate) : 1.0);
  }
  d->roomState.assign(room.paths.size(), 0.0);
  d->noiseState = room.seed ? room.seed : 1;
  d->hasRoom = true;
  return true;
}

bool SimAudioSystem::startCapture(const std::string& uid, uint32_t maxFrames) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || d->aggregate || d->deviceSpec.outputChannels == 0) return false;
  d->captureBuf.assign(size_t(maxFrames) * d->deviceSpec.outputChannels, 0.f);
  d->captureFrames = 0;
  d->captureMax = maxFrames;
  return true;
}

std::optional<SimCapture> SimAudioSystem::capture(const std::string& uid) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || d->aggregate) return std::nullopt;
  SimCapture c;
  c.channels = d->deviceSpec.outputChannels;
  c.frames = d->captureFrames;
  c.samples.assign(d->captureBuf.begin(), d->captureBuf.begin() + size_t(c.frames) * c.channels);
  return c;
}

// ---- The IO cycle (runs with lock_ held; allocates nothing) ------------------------------------------

void SimAudioSystem::generateInputLocked(Device& d, uint64_t firstFrame) {
  const uint32_t channels = d.deviceSpec.inputChannels;
  float* out = d.input.data();
  const double rate = d.deviceSpec.sampleRate > 0 ? d.deviceSpec.sampleRate : kSampleRate;
  if (d.hasRoom) {
    for (uint32_t i = 0; i < F; ++i) {
      uint64_t t = firstFrame + i;
      double sum = 0;
      for (size_t p = 0; p < d.room.paths.size(); ++p) {
        const SimRoomPath& path = d.room.paths[p];
        const Device& src = *d.roomSources[p];
        double x = 0;
        if (t >= path.delayFrames && !src.history.empty()) {
          uint64_t played = t - path.delayFrames;
          x = src.history[size_t(played & (kHistoryFrames - 1)) * src.deviceSpec.outputChannels + path.channel];
        }
        d.roomState[p] += d.roomAlpha[p] * (x - d.roomState[p]);
        sum += double(path.gain) * d.roomState[p];
      }
      float v = float(sum) + (d.room.noiseAmplitude > 0 ? noiseSample(d.noiseState, d.room.noiseAmplitude) : 0.f);
      for (uint32_t c = 0; c < channels; ++c) out[size_t(i) * channels + c] = v;
    }
    return;
  }
  const SimSignal& s = d.signal;
  if (s.kind == SimSignal::Kind::silence) {
    std::fill(d.input.begin(), d.input.end(), 0.f);
    return;
  }
  for (uint32_t i = 0; i < F; ++i) {
    uint64_t t = firstFrame + i - std::min<uint64_t>(d.signalStart, firstFrame + i);
    for (uint32_t c = 0; c < channels; ++c) {
      float v;
      if (s.kind == SimSignal::Kind::noise) {
        v = s.playsOn(c) ? noiseSample(d.noiseState, s.amplitude) : 0.f;
      } else {
        v = s.sampleAt(t, c, rate);
      }
      out[size_t(i) * channels + c] = v;
    }
  }
}

void SimAudioSystem::runCycleLocked() {
  const uint64_t k = cycle_;
  auto host = [&](uint64_t frame) { return anchorHost_ + frame * 62500ull / 3ull; };  // 1e9 / 48000
  AudioIOTimes times;
  times.inputSampleTime = double(k * F);
  times.outputSampleTime = double((k + 2) * F);
  times.inputHostTime = host(k * F);
  times.nowHostTime = host((k + 1) * F);
  times.outputHostTime = host((k + 2) * F);

  for (auto& d : devices_) {
    if (!d->aggregate && d->alive && d->deviceSpec.inputChannels > 0) generateInputLocked(*d, k * F);
  }

  for (auto& [id, p] : procs_) {
    if (!p->started || !p->device->answers()) continue;
    std::fill(p->outStorage.begin(), p->outStorage.end(), 0.f);
    for (size_t i = 0; i < p->inBuffers.size(); ++i) p->inBuffers[i].data = p->inSources[i]->input.data();
    AudioBufferListView in{p->inBuffers.data(), uint32_t(p->inBuffers.size())};
    AudioBufferListView out{p->outBuffers.data(), uint32_t(p->outBuffers.size())};
    p->callback(in, out, times);
    for (size_t i = 0; i < p->outBuffers.size(); ++i) {
      Device* target = p->outTargets[i];
      if (!target->answers()) continue;
      const float* src = p->outBuffers[i].data;
      float* dst = target->mix.data();
      const size_t n = p->outBuffers[i].sampleCount();
      for (size_t s = 0; s < n; ++s) dst[s] += src[s];
    }
  }

  const uint64_t playedFirst = (k + 2) * F;
  for (auto& d : devices_) {
    if (d->aggregate || d->deviceSpec.outputChannels == 0) continue;
    const uint32_t ch = d->deviceSpec.outputChannels;
    if (!d->history.empty()) {
      for (uint32_t i = 0; i < F; ++i) {
        size_t slot = size_t((playedFirst + i) & (kHistoryFrames - 1)) * ch;
        std::copy_n(d->mix.data() + size_t(i) * ch, ch, d->history.data() + slot);
      }
    }
    if (d->captureFrames < d->captureMax) {
      uint32_t n = std::min(F, d->captureMax - d->captureFrames);
      std::copy_n(d->mix.data(), size_t(n) * ch, d->captureBuf.data() + size_t(d->captureFrames) * ch);
      d->captureFrames += n;
    }
    std::fill(d->mix.begin(), d->mix.end(), 0.f);
  }
  cycle_ = k + 1;
  cycles_.fetch_add(1);
}

bool SimAudioSystem::runCycles(uint32_t n) {
  if (options_.pacing != Pacing::manual) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::lock_guard<UnfairLock> guard(lock_);
    runCycleLocked();
  }
  return true;
}

void SimAudioSystem::wakeIOThread() {
  { std::lock_guard<std::mutex> wl(wakeMutex_); }
  wake_.notify_all();
}

void SimAudioSystem::ioThreadMain() {
  setCurrentThreadName("sim.audio.io");
  std::unique_lock<std::mutex> wl(wakeMutex_);
  bool running = false;
  const uint64_t cycleNanos = uint64_t(F) * 62500ull / 3ull;
  while (!quit_) {
    if (startedProcs_.load() <= 0) {
      running = false;
      wake_.wait(wl, [&] { return quit_ || startedProcs_.load() > 0; });
      continue;
    }
    wl.unlock();
    uint64_t deadline;
    {
      std::lock_guard<UnfairLock> guard(lock_);
      uint64_t now = HostClock::now();
      uint64_t next = anchorHost_ + (cycle_ + 1) * cycleNanos;
      // Starting, or fallen too far behind: anchor the clock so the next cycle is one period away.
      if (!running || now > next + kMaxLagCycles * cycleNanos) {
        anchorHost_ = now + cycleNanos - (cycle_ + 1) * cycleNanos;
        running = true;
      }
      deadline = anchorHost_ + (cycle_ + 1) * cycleNanos;
    }
    timespec ts{time_t(deadline / HostClock::kNanosPerSecond), long(deadline % HostClock::kNanosPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    {
      std::lock_guard<UnfairLock> guard(lock_);
      if (startedProcs_.load() > 0) runCycleLocked();
    }
    wl.lock();
  }
}

// ---- Backend operations ------------------------------------------------------------------------------

std::vector<AudioDeviceID> SimAudioSystem::doDeviceIDs() {
  std::lock_guard<UnfairLock> guard(lock_);
  std::vector<AudioDeviceID> ids;
  for (auto& d : devices_) ids.push_back(d->id);
  return ids;
}

std::optional<AudioDeviceInfo> SimAudioSystem::doDeviceInfo(AudioDeviceID id) {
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
  i.outputSafetyOffsetFrames = d->deviceSpec.safetyOffsetFrames;
  i.inputSafetyOffsetFrames = d->deviceSpec.safetyOffsetFrames;
  i.outputStreamLatencyFrames = d->deviceSpec.streamLatencyFrames;
  i.inputStreamLatencyFrames = d->deviceSpec.streamLatencyFrames;
  i.bufferFrames = d->bufferFrames;
  i.alive = d->alive;
  if (d->aggregate) {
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

AudioStatus SimAudioSystem::doSetNominalSampleRate(AudioDeviceID id, double hz) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    if (d.deviceSpec.sampleRate != hz) {
      d.deviceSpec.sampleRate = hz;
      collectLocked(id, AudioProperty::nominalSampleRate, fired);
    }
    return AudioError::ok;
  });
}

AudioStatus SimAudioSystem::doSetBufferFrames(AudioDeviceID id, uint32_t frames) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d) return AudioError::badObject;
  // The simulated clock runs fixed cycles.
  return frames == F ? AudioError::ok : AudioError::notSupported;
}

std::optional<AudioDeviceID> SimAudioSystem::doDefaultDevice(AudioScope scope) {
  std::lock_guard<UnfairLock> guard(lock_);
  AudioDeviceID id = scope == AudioScope::input ? defaultInput_ : defaultOutput_;
  if (id == 0) return std::nullopt;
  return id;
}

AudioStatus SimAudioSystem::doSetDefaultDevice(AudioScope scope, AudioDeviceID id) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    AudioDeviceID& slot = scope == AudioScope::input ? defaultInput_ : defaultOutput_;
    if (slot != id) {
      slot = id;
      collectLocked(kAudioSystemObject,
                    scope == AudioScope::input ? AudioProperty::defaultInput : AudioProperty::defaultOutput, fired);
    }
    return AudioError::ok;
  });
}

std::optional<float> SimAudioSystem::doVolumeScalar(AudioDeviceID id, uint32_t element) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->alive) return std::nullopt;
  auto it = d->volumes.find(element);
  if (it == d->volumes.end()) return std::nullopt;
  return it->second;
}

AudioStatus SimAudioSystem::doSetVolumeScalar(AudioDeviceID id, uint32_t element, float scalar) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    auto it = d.volumes.find(element);
    if (it == d.volumes.end()) return AudioError::notSupported;
    if (it->second != scalar) {
      it->second = scalar;
      collectLocked(id, AudioProperty::volume, fired);
    }
    return AudioError::ok;
  });
}

std::optional<bool> SimAudioSystem::doMute(AudioDeviceID id, uint32_t element) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->alive || !d->deviceSpec.hasMute || element != 0) return std::nullopt;
  return d->muted;
}

AudioStatus SimAudioSystem::doSetMute(AudioDeviceID id, uint32_t element, bool muted) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    if (!d.deviceSpec.hasMute || element != 0) return AudioError::notSupported;
    if (d.muted != muted) {
      d.muted = muted;
      collectLocked(id, AudioProperty::mute, fired);
    }
    return AudioError::ok;
  });
}

std::optional<AudioChannelLayout> SimAudioSystem::doPreferredLayout(AudioDeviceID id, AudioScope scope) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->alive || d->aggregate) return std::nullopt;
  const AudioChannelLayout& l = scope == AudioScope::input ? d->inLayout : d->outLayout;
  if (l.tag == 0 && l.labels.empty()) return std::nullopt;
  return l;
}

AudioStatus SimAudioSystem::doSetPreferredLayout(AudioDeviceID id, AudioScope scope, const AudioChannelLayout& layout) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.alive) return AudioError::deviceDead;
    if (d.aggregate) return AudioError::notSupported;
    switch (d.layoutWrite) {
      case SimLayoutWrite::refuse: return AudioError::illegalOperation;
      case SimLayoutWrite::ignore: return AudioError::ok;  // accepted, but the device keeps its table
      case SimLayoutWrite::accept: break;
    }
    (scope == AudioScope::input ? d.inLayout : d.outLayout) = layout;
    collectLocked(id, AudioProperty::preferredLayout, fired);
    return AudioError::ok;
  });
}

AudioStatus SimAudioSystem::doSetPublishedLatencyFrames(AudioDeviceID id, uint32_t frames) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.deviceSpec.isTap) return AudioError::notSupported;
    if (!d.alive) return AudioError::deviceDead;
    if (d.deviceSpec.outputLatencyFrames != frames) {
      d.deviceSpec.outputLatencyFrames = frames;
      collectLocked(id, AudioProperty::latency, fired);
    }
    return AudioError::ok;
  });
}

AudioStatus SimAudioSystem::doCreateAggregate(const AudioAggregateDescription& desc, AudioDeviceID* created) {
  Fired fired;
  {
    std::lock_guard<UnfairLock> guard(lock_);
    if (findLocked(desc.uid)) return AudioError::illegalOperation;
    std::vector<std::shared_ptr<Device>> subs;
    for (const auto& uid : desc.subDeviceUIDs) {
      std::shared_ptr<Device> sub;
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
    deviceSpec.volumeElements = {};
    deviceSpec.hasMute = false;
    std::string main = desc.mainSubDeviceUID.empty() ? desc.subDeviceUIDs.front() : desc.mainSubDeviceUID;
    for (auto& s : subs) {
      deviceSpec.outputChannels += s->deviceSpec.outputChannels;
      deviceSpec.inputChannels += s->deviceSpec.inputChannels;
      deviceSpec.safetyOffsetFrames = std::max(deviceSpec.safetyOffsetFrames, s->deviceSpec.safetyOffsetFrames);
      if (s->deviceSpec.uid == main) {
        deviceSpec.sampleRate = s->deviceSpec.sampleRate;
        deviceSpec.outputLatencyFrames = s->deviceSpec.outputLatencyFrames;
      }
    }
    AudioDeviceID id = addDeviceLocked(deviceSpec, fired);
    Device* agg = findLocked(id);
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

AudioStatus SimAudioSystem::doDestroyAggregate(AudioDeviceID id) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.aggregate) return AudioError::illegalOperation;
    removeLocked(&d, fired);
    return AudioError::ok;
  });
}

std::optional<AudioAggregateComposition> SimAudioSystem::doAggregateComposition(AudioDeviceID id) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(id);
  if (!d || !d->aggregate) return std::nullopt;
  AudioAggregateComposition c;
  for (auto& s : d->subs) c.subDeviceUIDs.push_back(s->deviceSpec.uid);
  c.mainSubDeviceUID = d->mainSub;
  return c;
}

AudioStatus SimAudioSystem::doSetMainSubDevice(AudioDeviceID id, const std::string& subDeviceUID) {
  return changeDevice(id, [&](Device& d, Fired& fired) -> AudioStatus {
    if (!d.aggregate) return AudioError::notSupported;
    if (d.mainSub != subDeviceUID) {
      d.mainSub = subDeviceUID;
      for (auto& s : d.subs) {
        if (s->deviceSpec.uid == subDeviceUID) d.deviceSpec.sampleRate = s->deviceSpec.sampleRate;
      }
      collectLocked(id, AudioProperty::mainSubDevice, fired);
    }
    return AudioError::ok;
  });
}

AudioStatus SimAudioSystem::doCreateIOProc(AudioDeviceID id, AudioIOCallback callback, AudioIOProcID* proc) {
  std::lock_guard<UnfairLock> guard(lock_);
  std::shared_ptr<Device> dev;
  for (auto& d : devices_) {
    if (d->id == id) dev = d;
  }
  if (!dev) return AudioError::badObject;
  if (!dev->alive) return AudioError::deviceDead;
  auto p = std::make_unique<Proc>();
  p->id = nextProcID_++;
  p->device = dev;
  p->callback = std::move(callback);
  std::vector<Device*> parts;
  if (dev->aggregate) {
    for (auto& s : dev->subs) parts.push_back(s.get());
  } else {
    parts.push_back(dev.get());
  }
  size_t outSamples = 0;
  for (Device* part : parts) outSamples += size_t(part->deviceSpec.outputChannels) * F;
  p->outStorage.assign(outSamples, 0.f);
  size_t offset = 0;
  for (Device* part : parts) {
    if (part->deviceSpec.outputChannels > 0) {
      AudioBuffer b;
      b.numberChannels = part->deviceSpec.outputChannels;
      b.dataByteSize = part->deviceSpec.outputChannels * F * 4u;
      b.data = p->outStorage.data() + offset;
      offset += size_t(part->deviceSpec.outputChannels) * F;
      p->outBuffers.push_back(b);
      p->outTargets.push_back(part);
    }
    if (part->deviceSpec.inputChannels > 0) {
      AudioBuffer b;
      b.numberChannels = part->deviceSpec.inputChannels;
      b.dataByteSize = part->deviceSpec.inputChannels * F * 4u;
      b.data = part->input.data();
      p->inBuffers.push_back(b);
      p->inSources.push_back(part);
    }
  }
  *proc = p->id;
  procs_[p->id] = std::move(p);
  return AudioError::ok;
}

AudioStatus SimAudioSystem::doDestroyIOProc(AudioDeviceID id, AudioIOProcID proc) {
  std::lock_guard<UnfairLock> guard(lock_);
  auto it = procs_.find(proc);
  if (it == procs_.end() || it->second->device->id != id) return AudioError::badObject;
  if (it->second->started) startedProcs_.fetch_sub(1);
  procs_.erase(it);
  return AudioError::ok;
}

AudioStatus SimAudioSystem::doStartIO(AudioDeviceID id, AudioIOProcID proc) {
  {
    std::lock_guard<UnfairLock> guard(lock_);
    auto it = procs_.find(proc);
    if (it == procs_.end() || it->second->device->id != id) return AudioError::badObject;
    Proc& p = *it->second;
    if (!p.device->alive) return AudioError::deviceDead;
    if (p.started) return AudioError::ok;
    p.started = true;
    startedProcs_.fetch_add(1);
  }
  wakeIOThread();
  return AudioError::ok;
}

AudioStatus SimAudioSystem::doStopIO(AudioDeviceID id, AudioIOProcID proc) {
  std::lock_guard<UnfairLock> guard(lock_);
  auto it = procs_.find(proc);
  if (it == procs_.end() || it->second->device->id != id) return AudioError::badObject;
  if (it->second->started) {
    it->second->started = false;
    startedProcs_.fetch_sub(1);
  }
  return AudioError::ok;
}

AudioStatus SimAudioSystem::doAddListener(AudioObjectID object, AudioProperty property, std::function<void()> callback,
                                          AudioListenerID* listener) {
  std::lock_guard<UnfairLock> guard(lock_);
  if (object != kAudioSystemObject && !findLocked(object)) return AudioError::badObject;
  AudioListenerID id = nextListenerID_++;
  listeners_[id] = Listener{object, property, std::move(callback)};
  *listener = id;
  return AudioError::ok;
}

AudioStatus SimAudioSystem::doRemoveListener(AudioListenerID listener) {
  std::lock_guard<UnfairLock> guard(lock_);
  return listeners_.erase(listener) ? AudioError::ok : AudioError::badObject;
}

std::optional<int> SimAudioSystem::doBatteryPercent(const std::string& deviceName) {
  std::lock_guard<UnfairLock> guard(lock_);
  for (auto& d : devices_) {
    if (d->deviceSpec.name == deviceName && d->deviceSpec.batteryPercent &&
        (d->deviceSpec.transport == AudioTransport::bluetooth || d->deviceSpec.transport == AudioTransport::bluetoothLE)) {
      return d->deviceSpec.batteryPercent;
    }
  }
  return std::nullopt;
}
