#include "render/DeviceEngineState.hpp"

#include <algorithm>
#include <atomic>

ChannelDSPState::ChannelDSPState(int delayCapacity) : delay(delayCapacity) {}

void ChannelDSPState::lfClear() {
  lfE = 0;
  lfW0 = lfW1 = lfW2 = lfW3 = lfW4 = -1;
  lfCfW = lfCtrG = lfLatG = lfAddLG = lfAddRG = -1;
  difLPL = difLPR = prSgn = 0;
  prL.reset();
  prR.reset();
  prS0.reset();
  lfDirty = false;
}

void ChannelDSPState::resetHistories() {
  std::fill(delay.buf.begin(), delay.buf.end(), 0.f);
  delay.writeIdx = 0;
  delay.cur = -1;
  delay.xfFrom = 0;
  delay.xfLeft = 0;
  room.fill(BiquadState{});
  hp.fill(BiquadState{});
  sub.fill(BiquadState{});
  hpLow.fill(BiquadState{});
  handLP.fill(BiquadState{});
  handHP.fill(BiquadState{});
  presence = height7k = height12k = BiquadState{};
  cfLow.fill(BiquadState{});
  cfHigh.fill(BiquadState{});
  cfRing.fill(0.f);
  cfPos = 0;
  exBand = exPostHP = exPostLP = BiquadState{};
  exFast = exSlow = exPeak = 0;
  excFixed = excDynamic = BiquadState{};
  excCoeffs = BiquadCoeffs{};
  excEnv = 0;
  auditionPhase = 0;
}

DeviceEngineState::DeviceEngineState(double sampleRate)
    : limiter(sampleRate), syncRing(kSyncRingSize, 0.f) {}

void DeviceEngineState::writeSyncRing(int64_t at, const float* samples, int n) {
  // Each sample is a release store (a plain store on x86): a copy that reads it also sees the
  // reach stored before it.
  syncReach.store(at + n, std::memory_order_relaxed);
  float* ring = syncRing.data();
  for (int f = 0; f < n; ++f) {
    std::atomic_ref<float>(ring[(at + f) & (kSyncRingSize - 1)]).store(samples[f], std::memory_order_release);
  }
}

int64_t DeviceEngineState::copySyncRing(std::vector<float>& into) const {
  const int64_t written = syncWrite.load(std::memory_order_acquire);
  into.resize(kSyncRingSize);
  auto* ring = const_cast<float*>(syncRing.data());
  for (int i = 0; i < kSyncRingSize; ++i) into[size_t(i)] = std::atomic_ref<float>(ring[i]).load(std::memory_order_acquire);
  // Every sample the copy took that the writer stored after `written` lies below `reached`; the
  // positions it may have laid over are the copy's oldest ones.
  const int64_t reached = syncReach.load(std::memory_order_relaxed);
  const int64_t overwritten = std::min<int64_t>(reached - written, kSyncRingSize);
  for (int64_t p = written; p < written + overwritten; ++p) into[size_t(p & (kSyncRingSize - 1))] = 0.f;
  return written;
}
