// ExtractionBus sector stage: splits each hop into five sector lanes S-2...S+2 (positions
// t = -1, -0.5, 0, 0.5, 1 with t = tanθ / tan30°, negative = left) and the diffuse residuals
// DL, DR, so that  left = Σ (1 - t_k) S_k + DL  and  right = Σ (1 + t_k) S_kR + DR  hold by
// construction (DL and DR are formed by subtraction from the delayed input).
//
// Per sector band (the scene bands, then the sectors' own bands above 16 kHz):
//  - confidence: a gate with hysteresis sets when |PI| > 0.9 and clears below 0.85; the target
//    is 1 while gated, 0 on a silent band, the band's coherence otherwise; the slewed state
//    moves half-way up per hop and a tenth of the way down; the confidence in use is the
//    slewed state capped by the ceiling.
//  - position: t from the band's level index (tangent law), shared between the two nearest
//    sectors by linear interpolation (mirror-exact: computed from |t|).
//  - per bin: the direct part is c·g·X, with X the least-squares source at the band's position
//    (L ≈ (1 - t)·X, R·u ≈ (1 + t)·X, u the unit phasor of the slow cross-spectrum turning R onto
//    L's phase; X = (XL + XR·u)/2 at t = 0) and g a phase weight that keeps an inverted or
//    opposed pair of comparable powers diffuse; (1 - c) of the bus centre stays in S0, so with
//    confidence 0 S0 is exactly the SC lane.
// Processing thread only; allocates nothing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/ExtractionBus.hpp"
#include "render/ErbScale.hpp"
#include "render/ExtractionBusImpl.hpp"

namespace {

// Left-frame weight (1 - t_k) and right-frame weight (1 + t_k) of sector k + 2.
constexpr float kWL[5] = {2.0f, 1.5f, 1.0f, 0.5f, 0.0f};
constexpr float kWR[5] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f};

}  // namespace

void ExtractionBus::buildSectorBands() {
  Impl& d = *d_;
  const double binHz = sampleRate_ / kFFTSize;
  int n = 0;
  for (int b = 0; b < kSceneBandCount; ++b, ++n) {
    d.secLo[size_t(n)] = sceneBands_[size_t(b)].lo;
    d.secHi[size_t(n)] = sceneBands_[size_t(b)].hi;
  }
  const double eTop = erbRate(16000.0), eNyq = erbRate(sampleRate_ / 2);
  const double stepE = (eTop - erbRate(50.0)) / kSceneBandCount;
  int lo = sceneBands_[kSceneBandCount - 1].hi;
  const int top = std::clamp(int(std::lround((eNyq - eTop) / stepE)), 1,
                             std::min(Impl::kMaxSectorBands - kSceneBandCount, kBins - lo));
  for (int i = 0; i < top && lo < kBins; ++i, ++n) {
    int hi = i == top - 1 ? kBins
                          : int(std::lround(erbHz(eTop + (i + 1) * (eNyq - eTop) / top) / binHz));
    hi = std::clamp(hi, lo + 1, kBins - (top - 1 - i));
    d.secLo[size_t(n)] = lo;
    d.secHi[size_t(n)] = hi;
    lo = hi;
  }
  d.sectorBandCount = n;
  // Bins below the first scene band are steered with it.
  for (int k = 0; k < kBins; ++k) d.binBand[size_t(k)] = 0;
  for (int j = 0; j < n; ++j)
    for (int k = d.secLo[size_t(j)]; k < d.secHi[size_t(j)]; ++k) d.binBand[size_t(k)] = j;
}

void ExtractionBus::resetSectorState() {
  Impl& d = *d_;
  d.stageActive = false;
  d.cState.fill(0.0f);
  d.cUse.fill(0.0f);
  d.gate.fill(false);
  for (auto& f : d.olaSec) f.clear();
}

void ExtractionBus::sectorStage(bool canRun) {
  Impl& d = *d_;
  const bool flag = sectorFlag.load(std::memory_order_acquire);
  bool run = canRun && (flag || secMix_ > 0.0f);
  const bool live = run && flag;
  secMix_ += kSectorFadeStep * ((live ? 1.0f : 0.0f) - secMix_);
  if (secMix_ > kSectorFadeSnapUp) secMix_ = 1.0f;
  if (secMix_ < kSectorFadeSnapDown) secMix_ = 0.0f;
  if (run && !live && secMix_ == 0.0f) run = false;  // the fade-out has ended
  sectorLive_.store(live, std::memory_order_release);

  // The lanes are complete after 32 whole hops live with the fade at 1: from a cold start the
  // fade's own climb comes first, so the wait is its 135 hops and 31 more.
  secReadyHops_ = (live && secMix_ == 1.0f) ? std::min(secReadyHops_ + 1, 1 << 30) : 0;

  if (!run) {
    if (d.stageActive) resetSectorState();
    if (!d.hopSectorSilent) {
      for (int l = kLaneCount; l < Impl::kAllLanes; ++l) d.hopOut[size_t(l)].fill(0.0f);
      d.hopSectorSilent = true;
    }
    return;
  }
  d.stageActive = true;
  d.hopSectorSilent = false;
  ++sectorHops_;

  const float ceiling = sectorCeiling();
  const bool probe = harnessSectorProbe.load(std::memory_order_acquire);
  const int nb = d.sectorBandCount;

  // Band statistics, gate, confidence, position.
  std::array<int, Impl::kMaxSectorBands> ia{}, ib{};
  std::array<float, Impl::kMaxSectorBands> wa{}, wb{};
  for (int j = 0; j < nb; ++j) {
    const size_t J = size_t(j);
    float pi, ic, en, dg;
    if (j < kSceneBandCount) {
      pi = d.work.pi[J];
      ic = d.work.ic[J];
      en = d.work.energy[J];
      dg = d.work.diffuseGated[J];
    } else {
      double PL = 0, PR = 0, CR = 0, CI = 0;
      for (int k = d.secLo[J]; k < d.secHi[J]; ++k) {
        PL += d.pLs[size_t(k)];
        PR += d.pRs[size_t(k)];
        CR += phiLR_[size_t(k)];
        CI += phiLRi_[size_t(k)];
      }
      en = float(PL + PR);
      pi = ic = dg = 0.0f;
      if (en > 1e-12f) {
        pi = float(std::clamp((PL - PR) / (PL + PR), -1.0, 1.0));
        const double g = std::sqrt(PL * PR);
        ic = g <= 1e-30 ? 0.0f : float(std::min(std::sqrt(CR * CR + CI * CI) / g, 1.0));
        dg = std::fabs(pi) > 0.9f ? 0.0f : 1.0f - ic;
      } else {
        en = 0.0f;
      }
    }
    d.bPi[J] = pi;
    d.bIc[J] = ic;
    d.bEn[J] = en;
    d.bDg[J] = dg;
    const bool silent = !(std::isfinite(en) && en > 1e-12f);
    bool gate = d.gate[J];
    const float api = std::fabs(pi);
    if (silent) {
      gate = false;
    } else if (api > 0.9f) {
      gate = true;
    } else if (api < 0.84999996f) {
      gate = false;
    }
    d.gate[J] = gate;
    const float q = gate ? 1.0f : (silent ? 0.0f : ic);
    const float p = d.cState[J];
    float s = p;
    if (q > p) {
      s = 0.5f * p + 0.5f * q;
    } else if (q < p) {
      s = 0.9f * p + 0.1f * q;
    }
    d.cState[J] = s;
    const float c = std::min(s, ceiling);
    d.cUse[J] = c;
    // Position: tangent law from the level index; split between the two nearest sectors.
    const double a = std::sqrt(1.0 + double(pi)), b = std::sqrt(1.0 - double(pi));
    const float t = float(-(a - b) / (a + b));
    d.tPos[J] = t;
    {
      const float tl = 1.0f - t, tr = 1.0f + t;
      const float den = tl * tl + tr * tr;
      d.lsL[J] = tl / den;
      d.lsR[J] = tr / den;
    }
    const float u = std::fabs(t) * 2.0f;
    int i0 = std::min(int(u), 2);
    float f = u - float(i0);
    if (i0 == 2) f = 0.0f;
    const int sign = t < 0.0f ? -1 : 1;
    ia[J] = sign * i0 + 2;
    wa[J] = 1.0f - f;
    ib[J] = i0 < 2 ? sign * (i0 + 1) + 2 : ia[J];
    wb[J] = i0 < 2 ? f : 0.0f;
    d.inE[J] = d.dE[J] = 0.0;
    d.sE[J].fill(0.0);
    d.gBand[J] = 0.0f;
  }

  // Per-bin split.
  std::array<double, Impl::kMaxSectorBands> gw{};
  for (int k = 0; k < kBins; ++k) {
    const size_t i = size_t(k);
    const size_t J = size_t(d.binBand[i]);
    const float c = d.cUse[J];
    const float Lr = d.XLr[i], Li = d.XLi[i], Rr = d.XRr[i], Ri = d.XRi[i];
    const float ur = d.unitR[i], ui = d.unitI[i];
    for (int s = 0; s < 5; ++s) d.Sr[size_t(s)][i] = d.Si[size_t(s)][i] = 0.0f;
    // Phase weight: an opposed pair (cos φ < 0) is not a source between the loudspeakers;
    // how much that counts grows with the balance of the two powers (with one side far
    // weaker, its phase says little about the source).
    const float pl = d.pLs[i], pr = d.pRs[i];
    const float hiP = std::max(pl, pr);
    const float balance = hiP > 0.0f ? std::min(pl, pr) / hiP : 0.0f;
    const float g = 1.0f - balance * (1.0f - std::max(ur, 0.0f));
    if (c == 0.0f) {
      d.Sr[2][i] = d.Cr[i];
      d.Si[2][i] = d.Ci[i];
    } else {
      // Least-squares source at the band's position t: L ≈ (1 - t)·X, R·u ≈ (1 + t)·X.
      const float wl = d.lsL[J], wr = d.lsR[J];
      const float xr = wl * Lr + wr * (ur * Rr - ui * Ri);
      const float xi = wl * Li + wr * (ui * Rr + ur * Ri);
      const float beta = c * g;
      if (beta != 0.0f) {
        const float ba = beta * wa[J], bb = beta * wb[J];
        if (ba != 0.0f) {
          d.Sr[size_t(ia[J])][i] += ba * xr;
          d.Si[size_t(ia[J])][i] += ba * xi;
        }
        if (bb != 0.0f) {
          d.Sr[size_t(ib[J])][i] += bb * xr;
          d.Si[size_t(ib[J])][i] += bb * xi;
        }
      }
      const float keep = 1.0f - c;
      if (keep != 0.0f) {
        d.Sr[2][i] += keep * d.Cr[i];
        d.Si[2][i] += keep * d.Ci[i];
      }
    }
    // Right-frame direct sum: Σ (1 + t_k) S_k turned back onto R's phase.
    float lr = 0, li = 0, rr = 0, ri = 0;
    for (int s = 0; s < 5; ++s) {
      lr += kWL[s] * d.Sr[size_t(s)][i];
      li += kWL[s] * d.Si[size_t(s)][i];
      rr += kWR[s] * d.Sr[size_t(s)][i];
      ri += kWR[s] * d.Si[size_t(s)][i];
    }
    d.Rdr[i] = rr * ur + ri * ui;
    d.Rdi[i] = ri * ur - rr * ui;
    if (probe) {
      for (int s = 0; s < 5; ++s) {
        const float sr = d.Sr[size_t(s)][i], si = d.Si[size_t(s)][i];
        d.SRr5[size_t(s)][i] = sr * ur + si * ui;
        d.SRi5[size_t(s)][i] = si * ur - sr * ui;
      }
    }
    if (k >= d.secLo[J]) {
      const double e = double(Lr) * Lr + double(Li) * Li + double(Rr) * Rr + double(Ri) * Ri;
      d.inE[J] += e;
      gw[J] += e * g;
      const double dlr = double(Lr) - lr, dli = double(Li) - li;
      const double drr = double(Rr) - d.Rdr[i], dri = double(Ri) - d.Rdi[i];
      d.dE[J] += dlr * dlr + dli * dli + drr * drr + dri * dri;
      for (int s = 0; s < 5; ++s) {
        const double sr = d.Sr[size_t(s)][i], si = d.Si[size_t(s)][i];
        d.sE[J][size_t(s)] += sr * sr + si * si;
      }
    }
  }
  for (int j = 0; j < nb; ++j) {
    const size_t J = size_t(j);
    d.gBand[J] = d.inE[J] > 0 ? float(gw[J] / d.inE[J]) : 1.0f;
    d.dW[J] = 1.0f - d.cUse[J] * d.gBand[J];
  }

  // Synthesis: raw sector lanes, the R-frame direct sum, the probe's R-frame lanes.
  for (int s = 0; s < 5; ++s) {
    d.synthesise(d.Sr[size_t(s)].data(), d.Si[size_t(s)].data(), d.olaSec[size_t(s)],
                 d.hopOut[size_t(kLaneCount + s)].data());
  }
  d.synthesise(d.Rdr.data(), d.Rdi.data(), d.olaSec[5], d.rDirect.data());
  for (int s = 0; s < 5; ++s) {
    float* outR = d.hopOut[size_t(kLaneCount + 7 + s)].data();
    if (probe) {
      d.synthesise(d.SRr5[size_t(s)].data(), d.SRi5[size_t(s)].data(),
                   d.olaSec[size_t(6 + s)], outR);
    } else {
      d.olaSec[size_t(6 + s)].clear();
      std::memset(outR, 0, size_t(kHop) * 4);
    }
  }

  // Residuals by subtraction from the delayed input, then the fade on all twelve lanes.
  const float mix = secMix_;
  const float* PLd = d.hopOut[PL].data();
  const float* PRd = d.hopOut[PR].data();
  float* S[5];
  for (int s = 0; s < 5; ++s) S[s] = d.hopOut[size_t(kLaneCount + s)].data();
  float* DL = d.hopOut[size_t(kLaneCount + 5)].data();
  float* DR = d.hopOut[size_t(kLaneCount + 6)].data();
  for (int n = 0; n < kHop; ++n) {
    const float direct = ((2.0f * S[0][n] + 1.5f * S[1][n]) + S[2][n]) + 0.5f * S[3][n];
    DL[n] = mix * (PLd[n] - direct);
    DR[n] = mix * (PRd[n] - d.rDirect[size_t(n)]);
  }
  for (int s = 0; s < 5; ++s)
    for (int n = 0; n < kHop; ++n) S[s][n] = mix * S[s][n];
  if (probe) {
    for (int s = 0; s < 5; ++s) {
      float* outR = d.hopOut[size_t(kLaneCount + 7 + s)].data();
      for (int n = 0; n < kHop; ++n) outR[n] = mix * outR[n];
    }
  }
}

ExtractionBus::SectorBands ExtractionBus::harnessSectorBands() const {
  const Impl& d = *d_;
  const int nb = d.sectorBandCount;
  SectorBands out;
  out.sceneBands = kSceneBandCount;
  for (int j = 0; j < nb; ++j) {
    const size_t J = size_t(j);
    out.c.push_back(d.cUse[J]);
    out.cState.push_back(d.cState[J]);
    out.d.push_back(d.dW[J]);
    out.t.push_back(d.tPos[J]);
    out.gate.push_back(d.gate[J]);
    out.pi.push_back(d.bPi[J]);
    out.ic.push_back(d.bIc[J]);
    out.dg.push_back(d.bDg[J]);
    out.en.push_back(d.bEn[J]);
    out.lo.push_back(d.secLo[J]);
    out.hi.push_back(d.secHi[J]);
    out.inE.push_back(d.inE[J]);
    out.dE.push_back(d.dE[J]);
    out.sE.push_back(d.sE[J]);
  }
  return out;
}
