#include "render/RenderFrontEnd.hpp"

#include <algorithm>
#include <cmath>

#include "render/LayoutDiffuse.hpp"

RenderFrontEnd::RenderFrontEnd(double rate)
    : sampleRate(rate),
      scratchL(kMaxBlock, 0.f),
      scratchR(kMaxBlock, 0.f),
      scratchC(kMaxBlock, 0.f),
      scratchLFE(kMaxBlock, 0.f),
      scratchLs(kMaxBlock, 0.f),
      scratchRs(kMaxBlock, 0.f),
      scratchTL(kMaxBlock, 0.f),
      scratchTR(kMaxBlock, 0.f),
      bus(rate),
      layoutFloorRho(LayoutDiffuse::rearFloorRho()),
      layoutRampN(LayoutRamp::rampN()),
      layoutRampE(kMaxCycle, 0.f),
      leveler(rate),
      drc(rate),
      demoScratch(size_t(kMaxCycle) * 6, 0.f),
      deviceScratch(size_t(kMaxBlock) * kMaxDeviceChannels, 0.f),
      deviceSum(kMaxBlock, 0.f) {
  for (auto& stage : netStages) stage.assign(size_t(kMaxCycle) * kMaxNetLanes, 0.f);
}

void RenderFrontEnd::runDetectors(int frames) {
  if (!discCaptured) {
    // No discrete capture in this block: an active discrete state is dropped at once.
    groups_.fill(DetectorGroup{});
    discreteActive = rearsActive = heightsActive = widesActive = false;
    topRowsActive = {false, false, false};
    activeTopRows = 0;
    topRowsLatched = 0;
    return;
  }
  const float gain = vgain;
  const float peaks[7] = {discDetPeak,   rearsRawPeak,  heightsRawPeak, rowRawPeak[0],
                          rowRawPeak[1], rowRawPeak[2], widesRawPeak};
  const int64_t hold = int64_t(5.0 * sampleRate);
  for (size_t g = 0; g < groups_.size(); ++g) {
    DetectorGroup& grp = groups_[g];
    const float p = std::isfinite(peaks[g]) ? peaks[g] : 0.f;
    grp.env += 0.2f * (p * gain - grp.env);
    if (grp.env > 3.16e-6f) {
      grp.on = true;
      grp.silent = 0;
    } else if (grp.env < 1e-7f) {
      grp.silent += frames;
      if (grp.silent > hold) grp.on = false;
    }
  }
  discreteActive = groups_[0].on;
  rearsActive = groups_[1].on;
  heightsActive = groups_[2].on;
  topRowsActive = {groups_[3].on, groups_[4].on, groups_[5].on};
  widesActive = groups_[6].on;
  activeTopRows = int(topRowsActive[0]) + int(topRowsActive[1]) + int(topRowsActive[2]);
  topRowsLatched = (discreteActive && heightsActive) ? std::max(topRowsLatched, activeTopRows) : 0;
}

void RenderFrontEnd::processTap(int frames, float separation, bool compEnabled) {
  frames = std::clamp(frames, 0, kMaxBlock);
  vgain = vTarget.load(std::memory_order_relaxed);
  runDetectors(frames);

  LoudnessLeveler::Block block{scratchL.data(), scratchR.data(), {}, 0,
                               discCaptured ? discRawPeak : 0.f, frames};
  if (discCaptured) {
    const float* extras[] = {scratchC.data(), scratchLs.data(), scratchRs.data(),
                             scratchTL.data(), scratchTR.data()};
    for (const float* e : extras) block.extra[block.extraCount++] = e;
  }
  leveler.process(block, levelerEnabled, levelerMasterIntent, discreteActive, intentUnlimited);
  levGainDB = leveler.gainDB();
  intentLU = leveler.intentDB();

  drc.process(scratchL.data(), scratchR.data(), frames, compEnabled);
  compGain = drc.gain();

  if (elLock_.tryLock()) {
    elLive_ = elShared_;
    elLock_.unlock();
  }
  if (elLive_.active) {
    float* ch[2] = {scratchL.data(), scratchR.data()};
    for (int c = 0; c < 2; ++c) {
      auto& st = elState_[size_t(c)];
      for (int f = 0; f < frames; ++f) {
        ch[c][f] = st[2].process(elLive_.high,
                                 st[1].process(elLive_.mid, st[0].process(elLive_.low, ch[c][f])));
      }
    }
  } else {
    for (auto& st : elState_) st = {};
  }

  bus.process(scratchL.data(), scratchR.data(), frames, separation);
}

void RenderFrontEnd::setEqualLoudness(double attDB) {
  const double target = std::clamp(std::isfinite(attDB) ? attDB : 0.0, 0.0, 40.0);
  elAttDB_ += std::clamp(target - elAttDB_, -0.8, 0.8);
  EqualLoudnessRows rows;
  if (elAttDB_ > 0.5) {
    const double att = elAttDB_;
    rows.active = true;
    rows.low = BiquadDesign::lowShelf(sampleRate, 250, std::min(0.35 * att, 12.0));
    rows.mid = BiquadDesign::peaking(sampleRate, 3000, -std::min(0.085 * att, 1.7), 1.2);
    rows.high = BiquadDesign::highShelf(sampleRate, 10000, std::min(0.16 * att, 3.2));
  }
  elLock_.lock();
  elShared_ = rows;
  elLock_.unlock();
}
