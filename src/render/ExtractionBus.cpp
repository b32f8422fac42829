// ExtractionBus: the STFT core (analysis, slow and fast spectra, mask recursion, centre and
// remainders, bass fold, bed lanes), the hop bookkeeping and the output staging. The scene
// statistics live in ExtractionBusScene.cpp and the sector stage in ExtractionBusSectors.cpp.
// process() and everything it calls run on the processing thread and never allocate.
#include "render/ExtractionBus.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/dsp/Float4.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "render/ExtractionBusImpl.hpp"

namespace {

// Slow spectra (powers and the cross-spectrum whose phase turns R onto L in the centre): weight
// of the new hop, a time constant of about 200 ms. A faster average lets the phase follow the
// current hop's noise, which lines the uncorrelated sides up with each other in the centre and
// turns part of a centred source out of it, so the centre would hold less of the source than
// the plain mid signal does.
constexpr float kSlow = 0.0263f;
constexpr float kFast = 0.5f;  // onset path: weight of the new hop
constexpr float kOnsetRatio = 1.5f;
constexpr float kInputLimit = 65536.0f;  // far above full scale, far below float overflow

// Trifield bed: a fixed 3x2 matrix with orthonormal columns, so the three bed lanes carry
// exactly the energy of the input pair for any input. L' = a·L + b·R, R' = b·L + a·R,
// C' = c·(L + R), with a − b = 1, a + b = 1/√5, c² = 0.4.
constexpr float kTriA = 0.72360679775f;
constexpr float kTriB = -0.27639320225f;
constexpr float kTriC = 0.632455532034f;

float expandValue(float e, float w) {
  if (w > 0.001f) {
    float E;
    if (e >= 0.45f) {
      const float A = (1.0f - e) / 0.55f;
      E = 1.0f - A * (A * 0.55f);
    } else {
      E = (e / 0.45f) * ((e / 0.45f) * 0.45f);
    }
    e = e + w * (E - e);
  }
  return e;
}

float smoothValue(float p, float m) {
  return m < p ? p * 0.5f + m * 0.5f : p * 0.100000024f + m * 0.9f;
}

// One step of the centre-mask recursion for one bin: smoothed towards p, expanded, floored.
inline float maskStep(float p, float m, float w) {
  return std::max(expandValue(smoothValue(p, m), w), ExtractionBus::kMaskFloor);
}

// The same three steps four bins at a time: each choice computes both sides and keeps the
// chosen one per lane, so every lane performs the one-bin operations on its bin.
f4::Float4 expandValue4(f4::Float4 e, f4::Float4 w) {
  const f4::Float4 A = (f4::splat(1.0f) - e) / f4::splat(0.55f);
  const f4::Float4 high = f4::splat(1.0f) - A * (A * f4::splat(0.55f));
  const f4::Float4 q = e / f4::splat(0.45f);
  const f4::Float4 low = q * (q * f4::splat(0.45f));
  const f4::Float4 E = e >= f4::splat(0.45f) ? high : low;
  const f4::Float4 moved = e + w * (E - e);
  return w > f4::splat(0.001f) ? moved : e;
}

f4::Float4 smoothValue4(f4::Float4 p, f4::Float4 m) {
  const f4::Float4 up = p * f4::splat(0.5f) + m * f4::splat(0.5f);
  const f4::Float4 down = p * f4::splat(0.100000024f) + m * f4::splat(0.9f);
  return m < p ? up : down;
}

// max(x, floor) as std::max takes it (x unless x < floor).
inline f4::Float4 floored4(f4::Float4 x) {
  const f4::Float4 floor = f4::splat(ExtractionBus::kMaskFloor);
  return x < floor ? floor : x;
}

// Loads, stores and the square root of one bin (float) or four (f4::Float4), so that one body
// of per-bin arithmetic serves both.
template <class V>
struct BusLanes;
template <>
struct BusLanes<float> {
  static float load(const float* p) { return *p; }
  static void store(float* p, float v) { *p = v; }
  static float splat(float x) { return x; }
  static float sqrt(float x) { return std::sqrt(x); }
};
template <>
struct BusLanes<f4::Float4> {
  static f4::Float4 load(const float* p) { return f4::load(p); }
  static void store(float* p, f4::Float4 v) { f4::store(p, v); }
  static f4::Float4 splat(float x) { return f4::splat(x); }
  static f4::Float4 sqrt(f4::Float4 x) { return f4::sqrt(x); }
};

}  // namespace

const char* ExtractionBus::laneName(int lane) {
  static const char* const names[kLaneCount] = {"L",  "R",  "C",  "PL", "PR", "BS",
                                                "SL", "SR", "SC", "BL", "BR", "BC"};
  return lane >= 0 && lane < kLaneCount ? names[lane] : "";
}

std::pair<float, float> ExtractionBus::harnessMaskStep(float p, float m, float w) {
  return {maskStep(p, m, w), kMaskFloor};
}

float ExtractionBus::harnessSmoothStep(float p, float m) { return smoothValue(p, m); }

float ExtractionBus::harnessExpand(float e, float w) { return expandValue(e, w); }

float ExtractionBus::expandWeight(double hz) {
  double x = 1.0 - std::log2(std::max(hz, 1.0) / 1200.0) / 2.321928094887362;
  x = std::clamp(x, 0.0, 1.0);
  return float(x * x * (3.0 - 2.0 * x));
}

ExtractionBus::ExtractionBus(double sampleRate)
    : sampleRate_(sampleRate > 0 ? sampleRate : 48000.0), d_(std::make_unique<Impl>()) {
  mask_.assign(kBins, kMaskFloor);
  maskFix_.assign(kBins, kMaskFloor);
  maskSm_.assign(kBins, 0.0f);
  psiS_.assign(kBins, 0.0f);
  phiLR_.assign(kBins, 0.0f);
  phiLRi_.assign(kBins, 0.0f);
  expandW_.resize(kBins);
  const double binHz = sampleRate_ / kFFTSize;
  for (int k = 0; k < kBins; ++k) {
    expandW_[size_t(k)] = expandWeight(k * binHz);
  }
  for (int i = 0; i < kFFTSize; ++i) {
    d_->win[size_t(i)] = float(std::sin((i + 0.5) * M_PI / 1024.0));
    d_->synth[size_t(i)] = d_->win[size_t(i)] * 0.000244140625f;  // win · 2^-12
  }
  buildSceneBands();
  buildSectorBands();
}

ExtractionBus::~ExtractionBus() = default;

const float* ExtractionBus::lane(int index) const {
  index = std::clamp(index, 0, kLaneCount - 1);
  return d_->out(index);
}

const float* ExtractionBus::secLane(int index) const {
  index = std::clamp(index, 0, kSectorLaneCount - 1);
  return d_->out(kLaneCount + index);
}

const float* ExtractionBus::srcSector(int k) const { return secLane(std::clamp(k, -2, 2) + 2); }
const float* ExtractionBus::srcSectorR(int k) const { return secLane(std::clamp(k, -2, 2) + 9); }

void ExtractionBus::setSectorCeiling(float ceiling) {
  float v = ceiling;
  if (!(v >= 0.0f)) v = 0.0f;  // NaN and negatives
  if (v > 1.0f) v = 1.0f;
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  sectorCapBits.store(bits, std::memory_order_release);
}

float ExtractionBus::sectorCeiling() const {
  uint32_t bits = sectorCapBits.load(std::memory_order_acquire);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

void ExtractionBus::process(const float* inL, const float* inR, int frames, float separation) {
  Impl& d = *d_;
  frames = std::clamp(frames, 0, kMaxFrames);
  float sep = separation;
  if (!(sep >= 0.0f)) sep = 0.0f;
  if (sep > 1.0f) sep = 1.0f;
  d.separation = sep;

  int done = 0;
  while (done < frames) {
    const int room = kFFTSize - d.pend;
    const int n = std::min(room, frames - done);
    float* atL = d.fifoAt(d.fifoL, d.pend);
    float* atR = d.fifoAt(d.fifoR, d.pend);
    if (inL) {
      std::memcpy(atL, inL + done, size_t(n) * 4);
    } else {
      std::memset(atL, 0, size_t(n) * 4);
    }
    if (inR) {
      std::memcpy(atR, inR + done, size_t(n) * 4);
    } else {
      std::memset(atR, 0, size_t(n) * 4);
    }
    // A non-finite or absurdly large sample would poison the recursive spectra for good:
    // such samples enter as silence or at a bounded level.
    for (float* ch : {atL, atR}) {
      for (int i = 0; i < n; ++i) {
        const float v = ch[i];
        if (!std::isfinite(v)) {
          ch[i] = 0.0f;
        } else if (std::fabs(v) > kInputLimit) {
          ch[i] = std::copysign(kInputLimit, v);
        }
      }
    }
    d.pend += n;
    done += n;
    if (d.pend == kFFTSize) {
      runHop();
      // The frame moves on by a hop: its oldest hop's slots take the next hop's samples.
      d.fifoHead = (d.fifoHead + kHop) & (kFFTSize - 1);
      d.pend = kFFTSize - kHop;
    }
  }

  // Emit: the oldest staged samples first; an underrun (fewer staged than asked) leaves zeros
  // at the end of this call's output.
  // Quiet sector lanes are zeros in the stage and the output already.
  const int emit = std::min(frames, d.staged);
  const int lanes = d.sectorQuiet ? kLaneCount : Impl::kAllLanes;
  // The emitted run of the stage ring: up to its end, then from its start.
  const int first = std::min(emit, Impl::kStageCapacity - d.stageHead);
  for (int l = 0; l < lanes; ++l) {
    float* out = d.out(l);
    const float* st = d.stage[size_t(l)].data();
    if (first > 0) std::memcpy(out, st + d.stageHead, size_t(first) * 4);
    if (emit > first) std::memcpy(out + first, st, size_t(emit - first) * 4);
    if (frames > emit) std::memset(out + emit, 0, size_t(frames - emit) * 4);
  }
  d.stageHead = emit > first ? emit - first : d.stageHead + emit;
  if (d.stageHead == Impl::kStageCapacity) d.stageHead = 0;
  const bool allSilent = d.sectorSilentTail >= d.staged;
  d.staged -= emit;
  d.sectorSilentTail = std::min(d.sectorSilentTail, d.staged);
  // Everything staged came from silent sector hops, so this call handed out zeros on those
  // lanes: clear what lies beyond once and go quiet.
  if (!d.sectorQuiet && allSilent) {
    for (int l = kLaneCount; l < Impl::kAllLanes; ++l) {
      std::fill(d.stage[size_t(l)].begin(), d.stage[size_t(l)].end(), 0.0f);
      std::memset(d.out(l), 0, size_t(kMaxFrames) * 4);
    }
    d.sectorQuiet = true;
  }
}

// One analysis frame: window, split and forward transform, unpacked into 513 bins.
void ExtractionBus::Impl::analyse(const Frame& fifo, float* re, float* im) {
  // The frame's samples from the ring's head to its end, then from its start.
  const int first = kFFTSize - fifoHead;
  const float* head = fifo.data() + fifoHead;
  for (int i = 0; i < first; ++i) tmp[size_t(i)] = head[i] * win[size_t(i)];
  for (int i = first; i < kFFTSize; ++i) tmp[size_t(i)] = fifo[size_t(i - first)] * win[size_t(i)];
  // The packed spectrum lands in bins 0 ... 511 of re and im; the Nyquist term (packed into
  // im[0]) moves to bin 512, and the two real bins get a zero imaginary part.
  fwd.forwardFrame(tmp.data(), re, im);
  re[kBins - 1] = im[0];
  im[0] = 0.0f;
  im[kBins - 1] = 0.0f;
}

// One synthesis frame: pack, inverse transform, synthesis window, overlap-add into the
// accumulator; its completed first hop goes to out256 and is cleared, and the accumulator's
// head moves on by one hop.
void ExtractionBus::Impl::synthesise(const float* re, float* im, OverlapAdd& ola, float* out256) {
  // The inverse reads the packed form in place: the Nyquist term stands in im[0] (bin 0's
  // imaginary part) for the call and bin 0's own value goes back after it.
  const float im0 = im[0];
  im[0] = re[kBins - 1];
  inv.inverseFrame(re, im, tmp.data());
  im[0] = im0;
  float* acc = ola.acc.data();
  const int first = kFFTSize - ola.head;
  float* head = acc + ola.head;
  for (int i = 0; i < first; ++i) head[i] += tmp[size_t(i)] * synth[size_t(i)];
  for (int i = first; i < kFFTSize; ++i) acc[i - first] += tmp[size_t(i)] * synth[size_t(i)];
  std::memcpy(out256, head, size_t(kHop) * 4);
  std::memset(head, 0, size_t(kHop) * 4);
  ola.head = (ola.head + kHop) & (kFFTSize - 1);
}

// Bins k ... k + 3 (V = f4::Float4) or bin k (V = float) of the centre, the remainders and the
// aligned bass fold; each lane performs the one-bin arithmetic in the same order.
template <class V>
void ExtractionBus::centreBins(Impl& d, const float* M, int k) {
  using L = BusLanes<V>;
  const size_t i = size_t(k);
  const V re = L::load(phiLR_.data() + i), im = L::load(phiLRi_.data() + i);
  const V mag = L::sqrt(re * re + im * im);
  const V a = mag + 1e-12f;
  const V c = re / a, s = im / a;
  const V Lr = L::load(d.XLr.data() + i), Li = L::load(d.XLi.data() + i);
  const V Rr = L::load(d.XRr.data() + i), Ri = L::load(d.XRi.data() + i);
  const V m = L::load(M + i);
  const V h = m * 0.5f;
  const V cRe = h * (Lr + (c * Rr - s * Ri));
  const V cIm = h * ((s * Rr + c * Ri) + Li);
  L::store(d.Cr.data() + i, cRe);
  L::store(d.Ci.data() + i, cIm);
  L::store(d.SLr.data() + i, Lr - cRe);
  L::store(d.SLi.data() + i, Li - cIm);
  L::store(d.SRr.data() + i, Rr - (s * cIm + c * cRe));
  L::store(d.SRi.data() + i, Ri - (c * cIm - s * cRe));
  L::store(d.applied.data() + i, m);
  // Aligned fold: R turned onto L's phase (unit phasor of the slow cross-spectrum) before
  // the sum, so an inverted or delayed bass does not cancel. It is full band: a path that
  // plays it as bass band-limits it with its own crossover. A zero or non-finite magnitude
  // keeps the phasor at 1.
  const auto unit = (mag > L::splat(0.0f)) & (mag < L::splat(HUGE_VALF));
  const V ur = unit ? re / mag : L::splat(1.0f);
  const V ui = unit ? im / mag : L::splat(0.0f);
  L::store(d.unitR.data() + i, ur);
  L::store(d.unitI.data() + i, ui);
  L::store(d.Br.data() + i, 0.5f * (Lr + (ur * Rr - ui * Ri)));
  L::store(d.Bi.data() + i, 0.5f * (Li + (ui * Rr + ur * Ri)));
}

void ExtractionBus::runHop() {
  Impl& d = *d_;
  ++hops_;

  // Switch latched for the whole hop.
  const bool b31 = b31Flag.load(std::memory_order_acquire);
  const bool fresh = b31 && !b31Prev_;
  b31Prev_ = b31;
  b31Live_.store(b31, std::memory_order_release);

  d.analyse(d.fifoL, d.XLr.data(), d.XLi.data());
  d.analyse(d.fifoR, d.XRr.data(), d.XRi.data());

  // Slow and fast spectra.
  const float keepS = 1.0f - kSlow, keepF = 1.0f - kFast;
  for (int k = 0; k < kBins; ++k) {
    const size_t i = size_t(k);
    const float lr = d.XLr[i], li = d.XLi[i], rr = d.XRr[i], ri = d.XRi[i];
    const float pl = lr * lr + li * li, pr = rr * rr + ri * ri;
    const float cr = lr * rr + li * ri, ci = li * rr - lr * ri;
    d.instL[i] = pl;
    d.instR[i] = pr;
    d.pLs[i] = keepS * d.pLs[i] + kSlow * pl;
    d.pRs[i] = keepS * d.pRs[i] + kSlow * pr;
    phiLR_[i] = keepS * phiLR_[i] + kSlow * cr;
    phiLRi_[i] = keepS * phiLRi_[i] + kSlow * ci;
    d.pLf[i] = keepF * d.pLf[i] + kFast * pl;
    d.pRf[i] = keepF * d.pRf[i] + kFast * pr;
    d.cRf[i] = keepF * d.cRf[i] + kFast * cr;
    d.cIf[i] = keepF * d.cIf[i] + kFast * ci;
  }

  // Inter-channel delay from the phase step of the slow cross-spectrum between neighbouring
  // bins: a delay turns the cross-spectrum's phase by the same step per bin, a polarity
  // inversion does not. The mask target measures in-phase coherence after removing that step,
  // so a delay-panned source counts as centre and an inverted one does not.
  double gr = 0.0, gi = 0.0;
  for (int k = 1; k < kBins; ++k) {
    const double ar = phiLR_[size_t(k)], ai = phiLRi_[size_t(k)];
    const double br = phiLR_[size_t(k - 1)], bi = phiLRi_[size_t(k - 1)];
    gr += ar * br + ai * bi;
    gi += ai * br - ar * bi;
  }
  const double step = (gr != 0.0 || gi != 0.0) ? std::atan2(gi, gr) : 0.0;
  const double sr = std::cos(step), si = -std::sin(step);
  // The ramp e^{-j k step} bin by bin (a recursion in double), kept as the floats each bin's
  // target uses; the targets then run four bins a step.
  double rotR = 1.0, rotI = 0.0;
  for (int k = 0; k < kBins; ++k) {
    d.rotC[size_t(k)] = float(rotR);
    d.rotS[size_t(k)] = float(rotI);
    const double nr = rotR * sr - rotI * si;
    const double ni = rotR * si + rotI * sr;
    rotR = nr;
    rotI = ni;
  }

  // Each bin's mask target: the in-phase coherence of the slow spectra, or of the fast ones
  // where an onset opens the bin and they show more. The four-wide steps take both arms and
  // select by mask, with each lane's arithmetic as the one-bin step's; the counts of open and
  // won bins add up the masks.
  const float* rc = d.rotC.data();
  const float* rs = d.rotS.data();
  int64_t open = 0, won = 0;
  int t = 0;
  {
    const f4::Float4 zero = f4::zero(), one = f4::splat(1.0f), tiny = f4::splat(1e-20f);
    f4::Int4 open4 = {0, 0, 0, 0}, won4 = {0, 0, 0, 0};
    for (; t + 4 <= kBins; t += 4) {
      const size_t i = size_t(t);
      const f4::Float4 c = f4::load(rc + i), s = f4::load(rs + i);
      const f4::Float4 inS = f4::load(phiLR_.data() + i) * c - f4::load(phiLRi_.data() + i) * s;
      const f4::Float4 sumS = f4::load(d.pLs.data() + i) + f4::load(d.pRs.data() + i);
      f4::Float4 rhoS = sumS > tiny ? 2.0f * inS / sumS : zero;
      rhoS = rhoS < zero ? zero : (one < rhoS ? one : rhoS);
      const f4::Float4 sumF = f4::load(d.pLf.data() + i) + f4::load(d.pRf.data() + i);
      const f4::Int4 opened = (sumF > kOnsetRatio * sumS) & (sumF > tiny);
      const f4::Float4 inF = f4::load(d.cRf.data() + i) * c - f4::load(d.cIf.data() + i) * s;
      f4::Float4 rhoF = 2.0f * inF / sumF;
      rhoF = rhoF < zero ? zero : (one < rhoF ? one : rhoF);
      const f4::Int4 wins = opened & (rhoF > rhoS);
      f4::store(psiS_.data() + i, wins ? rhoF : rhoS);
      open4 -= opened;
      won4 -= wins;
    }
    open = int64_t(open4[0]) + open4[1] + open4[2] + open4[3];
    won = int64_t(won4[0]) + won4[1] + won4[2] + won4[3];
  }
  for (; t < kBins; ++t) {
    const size_t i = size_t(t);
    const float inS = phiLR_[i] * rc[i] - phiLRi_[i] * rs[i];
    const float sumS = d.pLs[i] + d.pRs[i];
    float rhoS = sumS > 1e-20f ? 2.0f * inS / sumS : 0.0f;
    rhoS = std::clamp(rhoS, 0.0f, 1.0f);
    float target = rhoS;
    const float sumF = d.pLf[i] + d.pRf[i];
    if (sumF > kOnsetRatio * sumS && sumF > 1e-20f) {
      ++open;
      const float inF = d.cRf[i] * rc[i] - d.cIf[i] * rs[i];
      const float rhoF = std::clamp(2.0f * inF / sumF, 0.0f, 1.0f);
      if (rhoF > rhoS) {
        ++won;
        target = rhoF;
      }
    }
    psiS_[i] = target;
  }
  onsetOpen_ += open;
  onsetWon_ += won;

  // Mask recursion (and the outside-the-loop smoother while B31 is on): four bins a step, then
  // the last one.
  int bin = 0;
  for (; bin + 4 <= kBins; bin += 4) {
    const f4::Float4 w = f4::load(expandW_.data() + bin), prev = f4::load(mask_.data() + bin);
    const f4::Float4 p = f4::load(psiS_.data() + bin);
    f4::store(mask_.data() + bin, floored4(expandValue4(smoothValue4(p, prev), w)));
    if (b31) {
      const f4::Float4 sm = smoothValue4(p, fresh ? prev : f4::load(maskSm_.data() + bin));
      f4::store(maskSm_.data() + bin, sm);
      f4::store(maskFix_.data() + bin, floored4(expandValue4(sm, w)));
    }
  }
  for (int k = bin; k < kBins; ++k) {
    const size_t i = size_t(k);
    const float w = expandW_[i];
    const float prev = mask_[i];
    mask_[i] = maskStep(psiS_[i], prev, w);
    if (b31) {
      maskSm_[i] = smoothValue(psiS_[i], fresh ? prev : maskSm_[i]);
      maskFix_[i] = std::max(expandValue(maskSm_[i], w), kMaskFloor);
    }
  }
  const float* M = b31 ? maskFix_.data() : mask_.data();

  // Centre, remainders and the aligned bass fold: four bins a step, then the last one.
  int k = 0;
  for (; k + 4 <= kBins; k += 4) centreBins<f4::Float4>(d, M, k);
  for (; k < kBins; ++k) centreBins<float>(d, M, k);

  // Synthesis of the spectral lanes into this hop's 256 samples.
  float* hopSL = d.hopOut[SL].data();
  float* hopSR = d.hopOut[SR].data();
  float* hopSC = d.hopOut[SC].data();
  float* hopBS = d.hopOut[BS].data();
  d.synthesise(d.SLr.data(), d.SLi.data(), d.olaSL, hopSL);
  d.synthesise(d.SRr.data(), d.SRi.data(), d.olaSR, hopSR);
  d.synthesise(d.Cr.data(), d.Ci.data(), d.olaSC, hopSC);
  if (bassFoldOn.load(std::memory_order_relaxed)) {
    d.synthesise(d.Br.data(), d.Bi.data(), d.olaBS, hopBS);
    d.bassFoldSilent = false;
  } else if (!d.bassFoldSilent) {
    d.olaBS.clear();
    std::memset(hopBS, 0, size_t(kHop) * 4);
    d.bassFoldSilent = true;
  }

  // Time-domain lanes: delayed input, bed, separation morph.
  float* hPL = d.hopOut[PL].data();
  float* hPR = d.hopOut[PR].data();
  std::memcpy(hPL, d.fifoAt(d.fifoL, 0), size_t(kHop) * 4);
  std::memcpy(hPR, d.fifoAt(d.fifoR, 0), size_t(kHop) * 4);
  float* hBL = d.hopOut[BL].data();
  float* hBR = d.hopOut[BR].data();
  float* hBC = d.hopOut[BC].data();
  if (trifieldOn.load(std::memory_order_relaxed)) {
    for (int n = 0; n < kHop; ++n) {
      hBL[n] = kTriA * hPL[n] + kTriB * hPR[n];
      hBR[n] = kTriB * hPL[n] + kTriA * hPR[n];
      hBC[n] = kTriC * (hPL[n] + hPR[n]);
    }
  } else {
    for (int n = 0; n < kHop; ++n) {
      hBL[n] = hPL[n];
      hBR[n] = hPR[n];
      hBC[n] = 0.5f * (hPL[n] + hPR[n]);
    }
  }
  const float sep = d.separation, dry = 1.0f - sep;
  float* hL = d.hopOut[L].data();
  float* hR = d.hopOut[R].data();
  float* hC = d.hopOut[C].data();
  static_assert(kHop % 4 == 0, "the hop runs four samples a step");
  const f4::Float4 dry4 = f4::splat(dry), sep4 = f4::splat(sep);
  for (int n = 0; n < kHop; n += 4) {
    f4::store(hL + n, dry4 * f4::load(hBL + n) + sep4 * f4::load(hopSL + n));
    f4::store(hR + n, dry4 * f4::load(hBR + n) + sep4 * f4::load(hopSR + n));
    f4::store(hC + n, dry4 * f4::load(hBC + n) + sep4 * f4::load(hopSC + n));
  }

  // Scene statistics, then the sector stage (which needs this hop's publication).
  bool published = false;
  const bool statsOn = sceneStatsOn.load(std::memory_order_acquire);
  if (!statsOn) {
    if (d.statsWasOn) withdrawSnapshot();
    d.statsWasOn = false;
  } else {
    if (!d.statsWasOn) {
      resetSceneState();
      d.resumeHold = kSceneResumeHold;
      d.statsWasOn = true;
    }
    published = sceneStep();
  }
  sectorStage(statsOn && published);

  // Stage the hop's output (the zeros staged at construction already stand for the first
  // hops' stretch).
  if (d.unstagedHops > 0) {
    --d.unstagedHops;
    return;
  }
  const bool silent = d.hopSectorSilent;
  if (!silent) {
    d.sectorQuiet = false;
    d.sectorSilentTail = 0;
  }
  const int lanes = d.sectorQuiet ? kLaneCount : Impl::kAllLanes;
  // Into the stage ring after what is staged: up to its end, then from its start.
  int tail = d.stageHead + d.staged;
  if (tail >= Impl::kStageCapacity) tail -= Impl::kStageCapacity;
  const int first = std::min(kHop, Impl::kStageCapacity - tail);
  for (int l = 0; l < lanes; ++l) {
    float* st = d.stage[size_t(l)].data();
    const float* hop = d.hopOut[size_t(l)].data();
    std::memcpy(st + tail, hop, size_t(first) * 4);
    if (first < kHop) std::memcpy(st, hop + first, size_t(kHop - first) * 4);
  }
  d.staged += kHop;
  if (silent) d.sectorSilentTail += kHop;
}
