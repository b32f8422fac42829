// ExtractionBus scene statistics: the 38 ERB-rate scene bands, one hop's statistics from the
// slow spectra, and their publication through a two-slot sequence exchange that a reader on
// any thread copies without ever seeing a half-written snapshot. The writer side runs on the
// processing thread and does not allocate.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/ExtractionBus.hpp"
#include "render/ErbScale.hpp"
#include "render/ExtractionBusImpl.hpp"

// The exchange moves the snapshot as whole words, so a size that is not a multiple of four would
// leave trailing bytes uncopied.
static_assert(sizeof(SceneSnapshot) % 4 == 0, "snapshot is copied as 32-bit words");
// An atomic built on a lock could make the processing thread wait for a reader.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(SceneSnapshot::bandCount == ExtractionBus::kSceneBandCount);

namespace {

// Bounds the reader: after this many spoiled copies it reports no snapshot instead of spinning.
constexpr int kReadTries = 8;

}  // namespace

// Lays the bands edge to edge, each starting at the bin where the one before ended, so no bin
// between the first lo and the last hi is skipped or counted twice. The layout also goes into the
// working snapshot here, because sceneStep fills in the statistics and leaves the band edges as
// they stand.
void ExtractionBus::buildSceneBands() {
  const double binHz = sampleRate_ / kFFTSize;
  const double e0 = erbRate(50.0), e1 = erbRate(16000.0);
  const double stepE = (e1 - e0) / kSceneBandCount;
  int lo = int(std::lround(50.0 / binHz));
  lo = std::clamp(lo, 0, kBins - kSceneBandCount);
  for (int b = 0; b < kSceneBandCount; ++b) {
    int hi = int(std::lround(erbHz(e0 + (b + 1) * stepE) / binHz));
    // Low bands can be narrower than a bin, and rounding would then leave them empty; each gets at
    // least one bin. The next line keeps one bin free for every band still to come: with 38 bands,
    // band 0 may end no higher than kBins - 37.
    hi = std::max(hi, lo + 1);
    hi = std::min(hi, kBins - (kSceneBandCount - 1 - b));
    SceneBand& band = sceneBands_[size_t(b)];
    band.lo = lo;
    band.hi = hi;
    band.centreHz = float(erbHz(e0 + (b + 0.5) * stepE));
    lo = hi;
  }
  SceneSnapshot& w = d_->work;
  for (int b = 0; b < kSceneBandCount; ++b) {
    w.centreHz[size_t(b)] = sceneBands_[size_t(b)].centreHz;
    w.binLo[size_t(b)] = sceneBands_[size_t(b)].lo;
    w.binHi[size_t(b)] = sceneBands_[size_t(b)].hi;
  }
}

void ExtractionBus::resetSceneState() {
  Impl& d = *d_;
  d.spreadMean.fill(0.0f);
  d.spreadVar.fill(0.0f);
  d.spreadInit.fill(false);
}

void ExtractionBus::sceneUpdate() { sceneStep(); }

// Returns true when a snapshot was published. While resumeHold counts down, nothing is computed
// and the working snapshot keeps its last values.
bool ExtractionBus::sceneStep() {
  Impl& d = *d_;
  if (d.resumeHold > 0) {
    --d.resumeHold;
    return false;
  }
  SceneSnapshot& s = d.work;
  s.hop = int(hops_);
  const double tan30 = std::tan(M_PI / 6.0);
  double thetaNum = 0, thetaDen = 0, icNum = 0, icDen = 0;
  int thetaBands = 0;
  for (int b = 0; b < kSceneBandCount; ++b) {
    const size_t j = size_t(b);
    const SceneBand& band = sceneBands_[j];
    double PL = 0, PR = 0, CR = 0, CI = 0, MW = 0, IL = 0, IR = 0;
    for (int k = band.lo; k < band.hi; ++k) {
      const size_t i = size_t(k);
      PL += d.pLs[i];
      PR += d.pRs[i];
      CR += phiLR_[i];
      CI += phiLRi_[i];
      // Weights the mask by slow power, so centreShare becomes the power-weighted mean mask of the
      // band.
      MW += double(d.applied[i]) * (double(d.pLs[i]) + double(d.pRs[i]));
      IL += d.instL[i];
      IR += d.instR[i];
    }
    // The per-hop level index keeps running whenever the hop has power.
    if (IL + IR > 1e-12) {
      const float w = float((IL - IR) / (IL + IR));
      if (!d.spreadInit[j]) {
        d.spreadMean[j] = w;
        d.spreadVar[j] = 0.0f;
        d.spreadInit[j] = true;
      } else {
        // Exponentially weighted mean and variance; dev must be taken before the mean moves. A
        // mean of 0 followed by w = 1 gives a variance of 0.0263 · 0.9737 ≈ 0.0256 and a mean of
        // 0.0263.
        const float dev = w - d.spreadMean[j];
        const float step = dev * 0.0263f;
        d.spreadVar[j] = (d.spreadVar[j] + dev * step) * 0.9737f;
        d.spreadMean[j] += step;
      }
    }
    const float energy = float(PL + PR);
    s.energy[j] = energy;
    // Written as a negation so that a NaN energy also lands in the silent branch.
    if (!(energy > 1e-12f)) {
      s.energy[j] = 0.0f;
      s.pi[j] = s.theta[j] = s.ic[j] = s.centreShare[j] = 0.0f;
      s.diffuse[j] = s.diffuseGated[j] = s.piSpread[j] = 0.0f;
      continue;
    }
    const double sum = PL + PR;
    const float pi = float(std::clamp((PL - PR) / sum, -1.0, 1.0));
    const double a = std::sqrt(1.0 + double(pi)), c = std::sqrt(1.0 - double(pi));
    // Tangent law in degrees, negative to the left: pi = 1 gives -30, and pi = 0.6 gives about
    // -10.9.
    const double theta = -std::atan((a - c) * tan30 / (a + c)) * 180.0 / M_PI;
    const double g = std::sqrt(PL * PR);
    const double ic = g <= 1e-30 ? 0.0 : std::min(std::sqrt(CR * CR + CI * CI) / g, 1.0);
    s.pi[j] = pi;
    s.theta[j] = float(theta);
    s.ic[j] = float(ic);
    s.centreShare[j] = float(MW / sum);
    s.diffuse[j] = 1.0f - s.ic[j];
    // Beyond 0.9 one side has over 19 times the other's power, and low coherence there is not
    // counted as diffuseness.
    s.diffuseGated[j] = std::fabs(pi) > 0.9f ? 0.0f : s.diffuse[j];
    s.piSpread[j] = d.spreadVar[j];
    const double en = energy;
    // Incoherent bands have no say in the mean angle; thetaBands = 0 tells "no angle" from a true
    // 0.
    if (s.ic[j] > 0.5f) {
      thetaNum += en * s.theta[j];
      thetaDen += en;
      ++thetaBands;
    }
    icNum += en * s.ic[j];
    icDen += en;
  }
  s.thetaMean = thetaDen > 0 ? float(thetaNum / thetaDen) : 0.0f;
  s.thetaBands = thetaBands;
  s.icMean = icDen > 0 ? float(icNum / icDen) : 0.0f;
  publish(s);
  return true;
}

// Writes the slot that was not published last, so a reader's copy is disturbed only if a second
// publication begins while it is copying.
void ExtractionBus::publish(const SceneSnapshot& snap) {
  Impl& d = *d_;
  uint32_t words[Impl::kWords];
  std::memcpy(words, &snap, sizeof(SceneSnapshot));
  Impl::Slot& slot = d.slots[size_t(d.nextSlot)];
  const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
  slot.seq.store(seq + 1, std::memory_order_relaxed);  // odd: being written
  // Orders the odd number before the words: a reader that picked up a new word will then see the
  // sequence changed.
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < Impl::kWords; ++i) slot.words[size_t(i)].store(words[i], std::memory_order_relaxed);
  slot.seq.store(seq + 2, std::memory_order_release);
  d.latest.store(d.nextSlot + 1, std::memory_order_release);
  d.nextSlot ^= 1;
}

void ExtractionBus::withdrawSnapshot() { d_->latest.store(0, std::memory_order_release); }

std::optional<SceneSnapshot> ExtractionBus::sceneSnapshot() const {
  const Impl& d = *d_;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const int latest = d.latest.load(std::memory_order_acquire);
    if (latest == 0) return std::nullopt;
    const Impl::Slot& slot = d.slots[size_t(latest - 1)];
    const uint32_t before = slot.seq.load(std::memory_order_acquire);
    if (before & 1u) continue;
    uint32_t words[Impl::kWords];
    for (int i = 0; i < Impl::kWords; ++i) words[i] = slot.words[size_t(i)].load(std::memory_order_relaxed);
    // Keeps the word loads ahead of the second sequence load, without which the comparison would
    // prove nothing.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t after = slot.seq.load(std::memory_order_relaxed);
    if (after != before) continue;
    if (d.latest.load(std::memory_order_acquire) == 0) return std::nullopt;  // withdrawn meanwhile
    SceneSnapshot snap;
    std::memcpy(&snap, words, sizeof(SceneSnapshot));
    return snap;
  }
  return std::nullopt;
}
