/*
 * Conditions each block of the programme ahead of the devices. The stereo pair in scratchL and
 * scratchR is worked on in place by the leveler, the compressor and the equal-loudness filters,
 * and then feeds the bus, whose output lanes drive the dialogue duck, the ambience combs and the
 * meters. The discrete bed takes a separate path: it is delayed by the bus latency, and its raw
 * peaks drive the detectors. processTap fixes the order of these steps, and the state they carry
 * runs from block to block; only setEqualLoudness hands its result over through a lock.
 */
#include "render/RenderFrontEnd.hpp"

#include <algorithm>
#include <cmath>

#include "platform/dsp/Float4.hpp"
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
      layoutDifRingL(2 * LayoutDiffuse::kRing, 0.f),
      layoutDifRingR(2 * LayoutDiffuse::kRing, 0.f),
      layoutDifOutL(kMaxBlock, 0.f),
      layoutDifOutR(kMaxBlock, 0.f),
      layoutDifTail(kMaxBlock, 0.f),
      layoutFeed(kMaxBlock, 0.f),
      layoutWeight(kMaxBlock, 0.f),
      layoutCf(kMaxBlock, 0.f),
      leveler(rate),
      drc(rate),
      demoScratch(size_t(kMaxCycle) * 6, 0.f),
      deviceScratch(size_t(kMaxBlock) * kMaxDeviceChannels, 0.f),
      deviceSum(kMaxBlock, 0.f) {
  static std::atomic<int64_t> epochs{0};
  // Each instance starts its counter at its own multiple of 2^32 (the first at 1 << 32), so the
  // upper half tells instances apart and the lower half counts from 0.
  blockCounter = (epochs.fetch_add(1, std::memory_order_relaxed) + 1) << 32;
  for (auto& stage : netStages) stage.assign(size_t(kMaxCycle) * kMaxNetLanes, 0.f);
  bedL.assign(kMaxBlock, 0.f);
  bedR.assign(kMaxBlock, 0.f);
  for (auto& d : disc) d.assign(kMaxBlock, 0.f);
  for (auto& r : bedRing_) r.assign(size_t(Bus::kLatency), 0.f);
  ambL.assign(kMaxBlock, 0.f);
  ambR.assign(kMaxBlock, 0.f);
  // Comb delays (ms), left then right: mutually prime-ish so the tails stay decorrelated.
  const double delaysMs[2 * kAmbCombs] = {29.7, 37.1, 41.1, 43.7, 31.3, 35.9, 39.7, 45.1};
  const double t60 = 1.2;
  for (int i = 0; i < 2 * kAmbCombs; ++i) {
    // At least one sample, because runAmbience advances by the room left in the ring and would
    // never finish on an empty one. At 48 kHz, 29.7 ms gives 1426 samples.
    const int len = std::max(1, int(std::lround(delaysMs[i] * rate / 1000.0)));
    combs_[size_t(i)].buf.assign(size_t(len), 0.f);
    // The gain per pass that makes the tail fall 60 dB in t60 seconds whatever the comb's length:
    // 29.7 ms gives 10^(-0.07425), about 0.843, and longer delays get less feedback.
    combs_[size_t(i)].feedback = float(std::pow(10.0, -3.0 * (delaysMs[i] / 1000.0) / t60));
  }
}

// Returns sums of squares, not means, so the duck and the meters can share one pass and each scale
// by the frame count as needed. It reads the bus outputs, so bus.process must have run for this
// block.
RenderFrontEnd::LaneSums RenderFrontEnd::laneSums(int frames) const {
  const float* c = bus.srcC();
  const float* l = bus.srcL();
  const float* r = bus.srcR();
  const float* sc = bus.srcSC();
  const float* sl = bus.srcSL();
  const float* sr = bus.srcSR();
  // One pass with seven independent sums, each added in sample order.
  LaneSums s;
  for (int f = 0; f < frames; ++f) {
    const double dc = c[f], dl = l[f], dr = r[f];
    s.c += dc * dc;
    s.l += dl * dl;
    s.r += dr * dr;
    s.sides += 0.5 * (dl * dl + dr * dr);
    s.sc += double(sc[f]) * double(sc[f]);
    s.sl += double(sl[f]) * double(sl[f]);
    s.sr += double(sr[f]) * double(sr[f]);
  }
  return s;
}

// Moves the duck gain by at most one block's step. With enhance at 1 and 480 frames at 48 kHz, it
// falls 0.3 dB a block and reaches -12 dB after 40 blocks, then returns at 0.06 dB a block. The
// centre must hold more than a quarter of the sides' mean energy, and the absolute floor keeps
// near-silence from counting as dialogue.
void RenderFrontEnd::runDialogueDuck(int frames, const LaneSums& sums) {
  // Starting from the previous block's end value leaves no jump between one block's gain range and
  // the next.
  duckFrom = duckTo;
  const double ec = sums.c, es = sums.sides;
  // Dialogue is present while the extracted centre carries a real share of the sides' energy
  // (a programme without a centre leaves the centre lane about 30 dB under the sides).
  const bool dialogue = std::isfinite(ec) && std::isfinite(es) && ec > 0.25 * es && ec > 1e-9 * frames;
  const float enhance = dialogEnhance.load(std::memory_order_relaxed);
  const float amount = std::clamp(std::isfinite(enhance) ? enhance : 0.f, 0.f, 1.f);
  const float target = dialogue ? -12.f * amount : 0.f;
  const float blockSec = float(frames / sampleRate);
  const float rate = target < dialogDuckDB ? 30.f : 6.f;  // dB/s down, dB/s back
  dialogDuckDB += std::clamp(target - dialogDuckDB, -rate * blockSec, rate * blockSec);
  duckTo = std::pow(10.f, dialogDuckDB / 20.f);
}

void RenderFrontEnd::runAmbience(int frames) {
  if (!ambActive) {
    // The rings are wiped once on going inactive, so a later start does not replay an old tail.
    // After that, inactive blocks only zero the outputs.
    if (!ambClear_) {
      for (auto& comb : combs_) std::fill(comb.buf.begin(), comb.buf.end(), 0.f);
      ambClear_ = true;
    }
    std::fill(ambL.begin(), ambL.begin() + frames, 0.f);
    std::fill(ambR.begin(), ambR.begin() + frames, 0.f);
    return;
  }
  ambClear_ = false;
  const float* in[2] = {bus.srcL(), bus.srcR()};
  float* out[2] = {ambL.data(), ambR.data()};
  bool finite = true;
  for (int side = 0; side < 2; ++side) {
    // Comb by comb over the block (the combs do not feed each other), each in runs up to the
    // end of its ring, four samples a step: every sample's comb outputs are summed in comb
    // order as before, and every ring slot is read before it is written, in turn.
    const float* x = in[side];
    float* y = out[side];
    std::fill(y, y + frames, 0.f);
    for (int k = 0; k < kAmbCombs; ++k) {
      Comb& comb = combs_[size_t(side * kAmbCombs + k)];
      float* ring = comb.buf.data();
      const int size = int(comb.buf.size());
      const float fb = comb.feedback;
      int pos = comb.pos;
      for (int f = 0; f < frames;) {
        const int run = std::min(frames - f, size - pos);
        float* at = ring + pos;
        int j = 0;
        for (; j + 4 <= run; j += 4) {
          const f4::Float4 d = f4::load(at + j);
          f4::store(at + j, f4::load(x + f + j) + d * fb);
          f4::store(y + f + j, f4::load(y + f + j) + d);
        }
        for (; j < run; ++j) {
          const float d = at[j];
          at[j] = x[f + j] + d * fb;
          y[f + j] += d;
        }
        f += run;
        pos = pos + run == size ? 0 : pos + run;
      }
      comb.pos = pos;
    }
    for (int f = 0; f < frames; ++f) {
      // A bad sample is muted at once, but feedback would keep it circulating in its ring, so the
      // flag also has the histories cleared after both sides are done.
      finite = finite && std::isfinite(y[f]);
      y[f] = std::isfinite(y[f]) ? 0.25f * y[f] : 0.f;
    }
  }
  // A history that went non-finite is cleared so the bed recovers.
  if (!finite) {
    for (auto& comb : combs_) std::fill(comb.buf.begin(), comb.buf.end(), 0.f);
  }
}

// Turns raw peaks into on/off states with hysteresis. A group switches on above 3.16e-6 and off
// only after more than five seconds of blocks below 1e-7; between the two levels neither the state
// nor the silence count changes.
void RenderFrontEnd::runDetectors(int frames) {
  if (!discCaptured) {
    // No discrete capture in this block: an active discrete state is dropped at once.
    groups_.fill(DetectorGroup{});
    discreteActive = false;
    rearsActive = false;
    heightsActive = false;
    widesActive = false;
    for (auto& row : topRowsActive) row = false;
    activeTopRows = 0;
    topRowsLatched = 0;
    return;
  }
  const float gain = vgain;
  // The order here fixes the group numbers used below: 0 the whole bed, 1 rears, 2 heights, 3 to 5
  // the top rows, 6 wides.
  const float peaks[7] = {discDetPeak,   rearsRawPeak,  heightsRawPeak, rowRawPeak[0],
                          rowRawPeak[1], rowRawPeak[2], widesRawPeak};
  const int64_t hold = int64_t(5.0 * sampleRate);
  for (size_t g = 0; g < groups_.size(); ++g) {
    DetectorGroup& grp = groups_[g];
    const float p = std::isfinite(peaks[g]) ? peaks[g] : 0.f;
    // Smoothing is per block, not per second, so shorter blocks make the envelope follow faster.
    grp.env += 0.2f * (p * gain - grp.env);
    if (grp.env > 3.16e-6f) {
      grp.on = true;
      grp.silent = 0;
    } else if (grp.env < 1e-7f) {
      grp.silent += frames;
      // At 48 kHz the hold is 240000 frames: with 480-frame blocks, the 500th silent block only
      // equals it and the 501st switches the group off.
      if (grp.silent > hold) grp.on = false;
    }
  }
  discreteActive = groups_[0].on;
  rearsActive = groups_[1].on;
  heightsActive = groups_[2].on;
  for (size_t row = 0; row < topRowsActive.size(); ++row) topRowsActive[row] = groups_[3 + row].on;
  widesActive = groups_[6].on;
  const int rows = int(groups_[3].on) + int(groups_[4].on) + int(groups_[5].on);
  activeTopRows = rows;
  // The latch can only grow while bed and heights are both on: three rows followed by one still
  // reads 3. It returns to 0 when either group switches off.
  topRowsLatched = (groups_[0].on && groups_[2].on) ? std::max(topRowsLatched.load(), rows) : 0;
}

void RenderFrontEnd::processTap(int frames, float separation, bool compEnabled) {
  // The scratch buffers hold kMaxBlock frames, so a longer request is cut to fit.
  frames = std::clamp(frames, 0, kMaxBlock);
  vgain = vTarget.load(std::memory_order_relaxed);
  consumeAmbBPReset();
  // Must precede the leveler, which picks its intent ceiling from discreteActive.
  runDetectors(frames);
  delayBed(frames);

  LoudnessLeveler::Block block{scratchL.data(), scratchR.data(), {}, 0,
                               discCaptured ? discRawPeak : 0.f, frames};
  if (discCaptured) {
    const float* extras[] = {scratchC.data(), scratchLs.data(), scratchRs.data(),
                             scratchTL.data(), scratchTR.data()};
    for (const float* e : extras) block.extra[block.extraCount++] = e;
  }
  leveler.process(block, levelerEnabled.load(std::memory_order_relaxed),
                  levelerMasterIntent.load(std::memory_order_relaxed), discreteActive.load(),
                  intentUnlimited.load(std::memory_order_relaxed));
  levGainDB = leveler.gainDB();
  intentLU = leveler.intentDB();

  drc.process(scratchL.data(), scratchR.data(), frames, compEnabled);
  compGain = drc.gain();
  dynamicsGain = leveler.appliedGain() * compGain;

  // The audio path never waits here: if setEqualLoudness holds the lock, this block keeps the
  // previously copied rows.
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
    // Cleared state lets the filters start from rest when the curve becomes active again.
    for (auto& st : elState_) st = {};
  }

  bus.process(scratchL.data(), scratchR.data(), frames, separation);
  const LaneSums sums = laneSums(frames);
  runDialogueDuck(frames, sums);
  runAmbience(frames);
  updateMeters(frames, sums);

  if (DebugLineRing* ring = debugRing.get()) {
    DebugLineRing::Record rec;
    rec.block = blockCounter & 0xFFFFFFFF;
    rec.compGain = compGain;
    rec.levGainDB = levGainDB;
    rec.intentLU = intentLU;
    rec.anchorDB = drc.anchorDB();
    rec.duckDB = dialogDuckDB;
    ring->push(debugTag, rec);
  }
}

// Keeps the bed in step with the bus output. Without a capture it feeds zeros, so the tail still
// in the rings plays out before the shortcut takes over.
void RenderFrontEnd::delayBed(int frames) {
  if (!discCaptured) {
    std::fill(bedL.begin(), bedL.begin() + frames, 0.f);
    std::fill(bedR.begin(), bedR.begin() + frames, 0.f);
    for (auto* v : {&scratchC, &scratchLFE, &scratchLs, &scratchRs, &scratchTL, &scratchTR}) {
      std::fill(v->begin(), v->begin() + frames, 0.f);
    }
    // A whole latency of silence went in: the rings hold zeros and the delayed bed is silent
    // (the position in the rings does not matter while they are all zeros).
    if (bedRingSilent_ >= Bus::kLatency) {
      // discSilentFrames_ is how many leading frames of disc are already zero. After a 256-frame
      // block, a 512-frame one fills again, while a later 256-frame one writes nothing.
      if (discSilentFrames_ < frames) {
        for (auto& d : disc) std::fill(d.begin(), d.begin() + frames, 0.f);
        discSilentFrames_ = frames;
      }
      return;
    }
  }
  // Bed order: L, R, C, LFE, Ls, Rs, TL, TR. Each channel in runs up to the end of its ring:
  // every slot is read before the new sample takes it.
  const float* src[kBedCount] = {bedL.data(),      bedR.data(),      scratchC.data(),
                                 scratchLFE.data(), scratchLs.data(), scratchRs.data(),
                                 scratchTL.data(),  scratchTR.data()};
  const int latency = Bus::kLatency;
  for (int c = 0; c < kBedCount; ++c) {
    float* ring = bedRing_[size_t(c)].data();
    float* out = disc[size_t(c)].data();
    int pos = bedPos_;
    for (int f = 0; f < frames;) {
      const int run = std::min(frames - f, latency - pos);
      std::copy(ring + pos, ring + pos + run, out + f);
      std::copy(src[c] + f, src[c] + f + run, ring + pos);
      f += run;
      pos = pos + run == latency ? 0 : pos + run;
    }
  }
  // All channels start from the same position, so it moves once, after the last of them.
  bedPos_ = int((bedPos_ + int64_t(frames)) % latency);
  bedRingSilent_ = discCaptured ? 0 : std::min(bedRingSilent_ + frames, latency);
  discSilentFrames_ = 0;
}

void RenderFrontEnd::updateMeters(int frames, const LaneSums& sums) {
  auto rms = [frames](double sum) {
    const double v = frames > 0 ? std::sqrt(sum / frames) : 0.0;
    return std::isfinite(v) ? float(v) : 0.f;
  };
  meterVoice.store(rms(sums.c), std::memory_order_relaxed);
  meterLeft.store(rms(sums.l), std::memory_order_relaxed);
  meterRight.store(rms(sums.r), std::memory_order_relaxed);
  meterPureVoice.store(rms(sums.sc), std::memory_order_relaxed);
  meterPureLeft.store(rms(sums.sl), std::memory_order_relaxed);
  meterPureRight.store(rms(sums.sr), std::memory_order_relaxed);
  meterDuckDB.store(dialogDuckDB, std::memory_order_relaxed);
  meterDiscrete.store(discreteActive.load(), std::memory_order_relaxed);
}

// Each call moves the attenuation by at most 0.8 dB, so the caller's rate sets the speed: going
// from 0 to 40 takes about 50 calls. A non-finite request counts as 0.
void RenderFrontEnd::setEqualLoudness(double attDB) {
  const double target = std::clamp(std::isfinite(attDB) ? attDB : 0.0, 0.0, 40.0);
  elAttDB_ += std::clamp(target - elAttDB_, -0.8, 0.8);
  EqualLoudnessRows rows;
  // At 0.5 dB or less the rows stay inactive and processTap bypasses the filters. At 20 dB the
  // shelves give +7 dB low and +3.2 dB high, with a 1.7 dB dip at 3 kHz.
  if (elAttDB_ > 0.5) {
    const double att = elAttDB_;
    rows.active = true;
    rows.low = BiquadDesign::lowShelf(sampleRate, 250, std::min(0.35 * att, 12.0));
    rows.mid = BiquadDesign::peaking(sampleRate, 3000, -std::min(0.085 * att, 1.7), 1.2);
    rows.high = BiquadDesign::highShelf(sampleRate, 10000, std::min(0.16 * att, 3.2));
  }
  // The coefficients are worked out before locking, so the lock covers just the copy and
  // processTap takes either the old set or the new one, never a mix.
  elLock_.lock();
  elShared_ = rows;
  elLock_.unlock();
}
