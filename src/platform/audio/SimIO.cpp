// The simulated IO: process callbacks, the 512-frame cycle that runs them (on the IO thread under realtime
// pacing, on the caller's thread under manual pacing) and the capture of what each output played.
// The cycle runs with lock_ held and allocates nothing.
#include "platform/audio/SimDevice.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/HostClock.hpp"

using namespace simaudio;

// Covers the half-open range from..to, with the end cut to the frames captured and the mean taken
// over the cut range: asking for 0 to 10000 of a 4800-frame capture divides by 4800. A channel out
// of range or an empty range gives 0, which also keeps the divisor above zero.
double SimCapture::rms(uint32_t channel, uint32_t from, uint32_t to) const {
  to = std::min(to, frames);
  if (channel >= channels || from >= to) return 0;
  double sum = 0;
  for (uint32_t f = from; f < to; ++f) sum += double(at(f, channel)) * at(f, channel);
  return std::sqrt(sum / double(to - from));
}

// ---- Output capture -------------------------------------------------------------------------------

bool SimAudioSystem::startCapture(const std::string& uid, uint32_t maxFrames) {
  std::lock_guard<UnfairLock> guard(lock_);
  Device* d = findLocked(uid);
  if (!d || d->aggregate || d->deviceSpec.outputChannels == 0) return false;
  // The whole buffer is allocated here so that runCycleLocked can copy into it without allocating.
  // A second call discards what the first one captured.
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

// ---- The IO cycle (runs with lock_ held; allocates nothing) ---------------------------------------

void SimAudioSystem::runCycleLocked() {
  // Cycle k takes the input block that starts at k * F, runs at (k + 1) * F when that block is
  // complete, and has its output due at (k + 2) * F. With F at 512, cycle 3 has input from frame
  // 1536 and output from frame 2560.
  const uint64_t k = cycle_;
  auto host = [&](uint64_t frame) { return anchorHost_ + frame * 62500ull / 3ull; };  // 1e9 / 48000
  AudioProcessTimes times;
  times.inputSampleTime = double(k * F);
  times.outputSampleTime = double((k + 2) * F);
  times.inputHostTime = host(k * F);
  times.nowHostTime = host((k + 1) * F);
  times.outputHostTime = host((k + 2) * F);

  // Input is made once per device before the first callback runs, so procs on the same device read
  // the same block.
  for (auto& d : devices_) {
    if (d->aggregate || !d->alive || d->deviceSpec.inputChannels == 0) continue;
    generateInputLocked(*d, k * F);
    if (d->deviceSpec.isTap) tapInputLocked(*d);
  }

  for (auto& [id, p] : procs_) {
    if (!p->started || !p->device->answers()) continue;
    // The output buffers arrive zeroed without a clear here: they are made zeroed, and what the
    // callback wrote is zeroed below as it is mixed into its device.
    for (size_t i = 0; i < p->inBuffers.size(); ++i) p->inBuffers[i].data = p->inSources[i]->input.data();
    AudioBufferListView in{p->inBuffers.data(), uint32_t(p->inBuffers.size())};
    AudioBufferListView out{p->outBuffers.data(), uint32_t(p->outBuffers.size())};
    // The callback runs with lock_ held, so a slow one holds up the other methods here that take
    // the lock.
    p->callback(in, out, times);
    for (size_t i = 0; i < p->outBuffers.size(); ++i) {
      Device* target = p->outTargets[i];
      float* src = p->outBuffers[i].data;
      const size_t n = p->outBuffers[i].sampleCount();
      // Output for a target that does not answer is dropped, but the buffer must still be zeroed,
      // because the callback is handed it again next cycle as silence.
      if (!target->answers()) {
        std::fill_n(src, n, 0.f);
        continue;
      }
      float* dst = target->mix.data();
      target->mixed = true;
      // Adding instead of copying lets several procs share a device: 0.25 from one and 0.5 from
      // another play as 0.75. The sum is not clipped.
      for (size_t s = 0; s < n; ++s) {
        dst[s] += src[s];
        src[s] = 0.f;
      }
    }
  }

  // The mix is filed under the frame at which it is heard, the same number as outputSampleTime, so
  // the room can find it by input frame minus delay.
  const uint64_t playedFirst = (k + 2) * F;
  for (auto& d : devices_) {
    if (d->aggregate || d->deviceSpec.outputChannels == 0) continue;
    const uint32_t ch = d->deviceSpec.outputChannels;
    if (!d->history.empty()) {
      // A cycle starts on a multiple of F and the ring holds a whole number of cycles: the
      // cycle's frames are one run of slots.
      static_assert(kHistoryFrames % F == 0);
      const size_t slot = size_t(playedFirst & (kHistoryFrames - 1)) * ch;
      std::copy_n(d->mix.data(), size_t(F) * ch, d->history.data() + slot);
    }
    if (d->captureFrames < d->captureMax) {
      // The last block may be partial: with captureMax at 1000 the cycles store 512, then 488,
      // then nothing.
      uint32_t n = std::min(F, d->captureMax - d->captureFrames);
      std::copy_n(d->mix.data(), size_t(n) * ch, d->captureBuf.data() + size_t(d->captureFrames) * ch);
      d->captureFrames += n;
    }
    if (d->deviceSpec.isTap) keepTapLoopLocked(*d);
    // A mix no callback wrote to is still zero.
    if (d->mixed) std::fill(d->mix.begin(), d->mix.end(), 0.f);
    d->mixed = false;
  }
  cycle_ = k + 1;
  cycles_.fetch_add(1);
}

// Returns false without running a cycle under realtime pacing, where the IO thread owns the clock.
// The lock is taken afresh for each cycle, so other threads can get in between cycles.
bool SimAudioSystem::runCycles(uint32_t n) {
  if (options_.pacing != Pacing::manual) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::lock_guard<UnfairLock> guard(lock_);
    runCycleLocked();
  }
  return true;
}

// startedProcs_ changes without wakeMutex_ held. Passing through the mutex first means the IO
// thread is either waiting already or has yet to test its condition, so the notify cannot fall
// between its test and its wait.
void SimAudioSystem::wakeIOThread() {
  { std::lock_guard<std::mutex> wl(wakeMutex_); }
  wake_.notify_all();
}

// Sleeps on wake_ while nothing is started, otherwise waits for the end of the current period and
// runs one cycle. wakeMutex_ guards the reading of quit_ and is released during the timed sleep
// and the cycle, so wakeIOThread does not wait for them.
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
        // Only the anchor moves; cycle_ keeps counting, so sample times stay continuous. With
        // cycle_ at 10 the anchor becomes now minus 10 periods, which puts the deadline, 11
        // periods after it, one period from now.
        anchorHost_ = now + cycleNanos - (cycle_ + 1) * cycleNanos;
        running = true;
      }
      deadline = anchorHost_ + (cycle_ + 1) * cycleNanos;
    }
    timespec ts{time_t(deadline / HostClock::kNanosPerSecond), long(deadline % HostClock::kNanosPerSecond)};
    // The deadline is absolute, so resuming after a signal does not lengthen the wait.
    // clock_nanosleep returns the error itself and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    {
      std::lock_guard<UnfairLock> guard(lock_);
      // The last proc may have been stopped during the sleep.
      if (startedProcs_.load() > 0) runCycleLocked();
    }
    wl.lock();
  }
}

// ---- process callbacks -------------------------------------------------------------------------------------

AudioStatus SimAudioSystem::doCreateProcess(AudioDeviceId id, AudioProcessCallback callback, AudioProcessHandle* proc) {
  std::lock_guard<UnfairLock> guard(lock_);
  if (createFailure_ != AudioError::ok) return createFailure_;
  std::shared_ptr<Device> dev;
  for (auto& d : devices_) {
    if (d->id == id) dev = d;
  }
  if (!dev) return AudioError::badObject;
  if (!dev->alive) return AudioError::deviceDead;
  auto p = std::make_unique<Proc>();
  p->id = nextProcID_++;
  // The proc shares ownership of its device. The raw pointers in outTargets and inSources depend
  // on that device, or on the members it holds as an aggregate.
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
  // Sized once for all parts, since outBuffers point into it and a later resize could move it.
  // Parts with 2 and 4 output channels need 1024 + 2048 floats, and the second buffer starts at
  // 1024.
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

// A cycle holds lock_ from start to end, so once this has the lock the callback is not running on
// the IO thread and will not be called again. A started proc is also taken off startedProcs_, or
// the IO thread would never go idle.
AudioStatus SimAudioSystem::doDestroyProcess(AudioDeviceId id, AudioProcessHandle proc) {
  std::lock_guard<UnfairLock> guard(lock_);
  auto it = procs_.find(proc);
  if (it == procs_.end() || it->second->device->id != id) return AudioError::badObject;
  if (it->second->started) startedProcs_.fetch_sub(1);
  procs_.erase(it);
  return AudioError::ok;
}

// The call is counted even if it fails. Starting a started proc succeeds without raising
// startedProcs_ again, which keeps that count equal to the procs marked started.
AudioStatus SimAudioSystem::doStartProcess(AudioDeviceId id, AudioProcessHandle proc) {
  ioStartCalls_.fetch_add(1);
  {
    std::lock_guard<UnfairLock> guard(lock_);
    auto it = procs_.find(proc);
    if (it == procs_.end() || it->second->device->id != id) return AudioError::badObject;
    Proc& p = *it->second;
    if (!p.device->alive) return AudioError::deviceDead;
    if (startFailure_ != AudioError::ok) return startFailure_;
    if (p.started) return AudioError::ok;
    p.started = true;
    startedProcs_.fetch_add(1);
  }
  // Called after lock_ is released, so the two locks are not nested, and after the count is
  // raised, so the woken thread sees work to do.
  wakeIOThread();
  return AudioError::ok;
}

// Stopping a stopped proc succeeds and leaves the count alone. A dead device is no obstacle,
// unlike in doStartProcess.
AudioStatus SimAudioSystem::doStopProcess(AudioDeviceId id, AudioProcessHandle proc) {
  ioStopCalls_.fetch_add(1);
  std::lock_guard<UnfairLock> guard(lock_);
  auto it = procs_.find(proc);
  if (it == procs_.end() || it->second->device->id != id) return AudioError::badObject;
  if (it->second->started) {
    it->second->started = false;
    startedProcs_.fetch_sub(1);
  }
  return AudioError::ok;
}

// Compares the UID of the device the proc was created on. A device that runs just as a member of
// an aggregate is not reported under its own UID.
bool SimAudioSystem::ioRunning(const std::string& uid) {
  std::lock_guard<UnfairLock> guard(lock_);
  for (const auto& [id, proc] : procs_) {
    if (proc->started && proc->device->deviceSpec.uid == uid) return true;
  }
  return false;
}

// Both statuses stay in force until set again, and AudioError::ok lifts them. Procs already
// running carry on.
void SimAudioSystem::setIOFailures(AudioStatus createStatus, AudioStatus startStatus) {
  std::lock_guard<UnfairLock> guard(lock_);
  createFailure_ = createStatus;
  startFailure_ = startStatus;
}
