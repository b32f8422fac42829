#include "render/DeviceEngineState.hpp"

#include <algorithm>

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
