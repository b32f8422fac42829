/*
 * Drives an extraction bus one hop at a time and appends what it exposes to flat tables, from
 * which aligned lanes, onset shares and a replay error are computed afterwards. Each capture must
 * directly follow one process call, because it reads the bus's current state as that hop's row.
 * The replay steps the mask recursion again from the recorded targets and compares the outcome
 * with the recorded masks.
 */
#include "evaluation/corpus/SepBusProbe.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "render/ExtractionBus.hpp"

namespace {


void appendRow(std::vector<float>& to, const std::vector<float>& row) {
  to.insert(to.end(), row.begin(), row.end());
}

}  // namespace

SepBusProbe::SepBusProbe() {
  for (auto* row : {&m_, &c_, &s_, &ps_, &xw_, &sm_, &sh_}) row->assign(kBins, 0.0f);
}

void SepBusProbe::reserve(int64_t hopCount) {
  const size_t h = size_t(std::max<int64_t>(hopCount, 0));
  for (auto* v : {&mask, &cosP, &sinP, &psiS, &maskSm, &maskShipped}) v->reserve(h * kBins);
  hopOutside.reserve(h);
  for (auto* v : {&outC, &outSL, &outSR, &outPL, &outPR}) v->reserve(h * kHop);
}

void SepBusProbe::capture(const ExtractionBus& bus, int frames) {
  // The bus must be exactly one hop ahead of the record. Once a hop is missed or has another size,
  // the flag stays false, though recording goes on.
  if (bus.harnessHops() != hops + 1 || frames != kHop) aligned = false;
  for (auto* row : {&m_, &c_, &s_, &ps_, &xw_, &sm_, &sh_}) {
    if (row->size() != size_t(kBins)) row->assign(kBins, 0.0f);
  }
  const bool outside = bus.b31Prev();
  const float* applied = outside ? bus.maskFix() : bus.mask();
  const float* re = bus.phiLR();
  const float* im = bus.phiLRi();
  for (int j = 0; j < kBins; ++j) {
    const size_t i = size_t(j);
    m_[i] = applied[j];
    sh_[i] = bus.mask()[j];
    // The small term keeps a silent bin at (0, 0) instead of dividing by zero; re = 3 and im = 4
    // give 0.6 and 0.8.
    const float a = std::sqrt(re[j] * re[j] + im[j] * im[j]) + 1e-12f;
    c_[i] = re[j] / a;
    s_[i] = im[j] / a;
    ps_[i] = bus.psiS()[j];
    xw_[i] = bus.expandW()[j];
    sm_[i] = bus.maskSm()[j];
  }
  appendRow(mask, m_);
  appendRow(cosP, c_);
  appendRow(sinP, s_);
  appendRow(psiS, ps_);
  appendRow(maskSm, sm_);
  appendRow(maskShipped, sh_);
  hopOutside.push_back(outside);
  // Kept from the first capture only; the replay applies this one row to every hop.
  if (authority.empty()) authority = xw_;
  ++hops;

  const int n = std::clamp(frames, 0, ExtractionBus::kMaxFrames);
  const struct {
    std::vector<float>* to;
    int lane;
  } lanes[] = {{&outC, ExtractionBus::SC},
               {&outSL, ExtractionBus::SL},
               {&outSR, ExtractionBus::SR},
               {&outPL, ExtractionBus::PL},
               {&outPR, ExtractionBus::PR}};
  for (const auto& ln : lanes) {
    const float* src = bus.lane(ln.lane);
    ln.to->insert(ln.to->end(), src, src + n);
  }

  onsetOpenBins = bus.harnessOnsetOpenBins();
  onsetWonBins = bus.harnessOnsetWonBins();
  // The count already includes this hop, so the snapshot is taken once, after hop 187, and
  // fraction() subtracts it.
  if (hops == kWarmHops) {
    onsetOpenAtWarm = onsetOpenBins;
    onsetWonAtWarm = onsetWonBins;
  }
}

int64_t SepBusProbe::length() const { return std::max<int64_t>(hops * kHop - kLatency, 0); }

std::vector<float> SepBusProbe::alignedLane(const std::vector<float>& x) const {
  if (x.size() <= size_t(kLatency)) return {};
  const size_t n = std::min(x.size() - size_t(kLatency), size_t(length()));
  return std::vector<float>(x.begin() + kLatency, x.begin() + kLatency + std::ptrdiff_t(n));
}

// At 188 hops the divisor is one hop of 513 bins.
double SepBusProbe::fraction(int64_t now, int64_t atWarm) const {
  const int64_t w = hops - kWarmHops;
  if (w <= 0) return kNaN;
  return double(now - atWarm) / (double(w) * kBins);
}

double SepBusProbe::onsetOpenFraction() const { return fraction(onsetOpenBins, onsetOpenAtWarm); }
double SepBusProbe::onsetWonFraction() const { return fraction(onsetWonBins, onsetWonAtWarm); }

// Starts from the recorded row of hop 0 and then feeds on its own state, so a deviation carries
// forward instead of being reset at each hop.
double SepBusProbe::replayMaxError() const {
  const size_t rows = size_t(std::max<int64_t>(hops, 0)) * kBins;
  if (hops <= 1 || authority.size() != size_t(kBins) || psiS.size() != rows || maskSm.size() != rows ||
      maskShipped.size() != rows || hopOutside.size() != size_t(hops) || mask.size() < size_t(kBins))
    return kNaN;
  // The applied rows are needed for every hop compared.
  if (mask.size() < rows) return kNaN;

  const bool anyOutside = std::find(hopOutside.begin(), hopOutside.end(), true) != hopOutside.end();
  float worst = 0.0f;
  // std::max(worst, NaN) would return worst and hide the NaN, so it is caught first and ends the
  // replay.
  auto note = [&worst](float d) {
    if (std::isnan(d)) return false;
    worst = std::max(worst, d);
    return true;
  };

  if (!anyOutside) {
    std::vector<float> state(mask.begin(), mask.begin() + kBins);
    for (int64_t h = 1; h < hops; ++h) {
      const size_t row = size_t(h) * kBins;
      for (int j = 0; j < kBins; ++j) {
        const size_t i = size_t(j);
        state[i] = ExtractionBus::harnessMaskStep(psiS[row + i], state[i], authority[i]).first;
        if (!note(std::fabs(state[i] - mask[row + i]))) return kNaN;
      }
    }
    return double(worst);
  }

  std::vector<float> inLoop(maskShipped.begin(), maskShipped.begin() + kBins);
  std::vector<float> outside(maskSm.begin(), maskSm.begin() + kBins);
  for (int64_t h = 1; h < hops; ++h) {
    const size_t row = size_t(h) * kBins;
    const bool out = hopOutside[size_t(h)];
    // On entering outside mode the smoother is seeded from the in-loop state before this hop's
    // step, which is why q is saved first.
    const bool fresh = out && !hopOutside[size_t(h - 1)];
    for (int j = 0; j < kBins; ++j) {
      const size_t i = size_t(j);
      const float q = inLoop[i];
      const float p = psiS[row + i];
      // The in-loop state advances on outside hops too, since it is compared with its own table
      // and seeds the next entry.
      inLoop[i] = ExtractionBus::harnessMaskStep(p, q, authority[i]).first;
      float applied = inLoop[i];
      if (out) {
        outside[i] = ExtractionBus::harnessSmoothStep(p, fresh ? q : outside[i]);
        applied = std::max(ExtractionBus::harnessExpand(outside[i], authority[i]), ExtractionBus::kMaskFloor);
      }
      if (!note(std::fabs(applied - mask[row + i]))) return kNaN;
      if (!note(std::fabs(inLoop[i] - maskShipped[row + i]))) return kNaN;
    }
  }
  return double(worst);
}

// Samples beyond the last whole block of the shorter input are dropped: 1,000 samples make 3 hops,
// whose length() is still 0.
SepBusProbe SepBusProbe::run(const std::vector<float>& l, const std::vector<float>& r, bool outsideLoop) {
  auto bus = std::make_unique<ExtractionBus>(48000.0);
  if (outsideLoop) bus->setB31OutsideLoop(true);
  SepBusProbe probe;
  const size_t n = std::min(l.size(), r.size());
  probe.reserve(int64_t(n / kHop));
  for (size_t at = 0; at + kHop <= n; at += kHop) {
    bus->process(l.data() + at, r.data() + at, kHop, 1.0f);
    probe.capture(*bus, kHop);
  }
  bus.reset();
  return probe;
}
