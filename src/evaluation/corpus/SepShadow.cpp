/*
 * Replays a recorded mask and phase on one stereo stem. filter takes both channels through SepSTFT
 * hop by hop, splits each bin into a centre and two remainders, and overlap-adds them into three
 * lanes whose leading latency it cuts off at the end. morph blends such lanes with the dry
 * channels. SepSTFT's work buffers are overwritten by every call.
 */
#include "evaluation/corpus/SepShadow.hpp"

#include <algorithm>
#include <cmath>

#include "evaluation/corpus/SepBusProbe.hpp"

SepSTFT::SepSTFT() {
  for (int i = 0; i < kSize; ++i) {
    // The four squared windows over a sample add up to 2; times the transform pair's gain of 2 x
    // 1024 that is 4096, which the 2^-12 in the synthesis window cancels.
    const double s = std::sin((i + 0.5) * M_PI * 0x1.0p-10);
    win_[size_t(i)] = float(s);
    winSynth_[size_t(i)] = float(s * 0x1.0p-12);
  }
}

void SepSTFT::forward(const std::vector<float>& x, long start, float* re, float* im) {
  const long n = long(x.size());
  for (long i = 0; i < kSize; ++i) {
    const long at = start + i;
    buf_[size_t(i)] = (at >= 0 && at < n ? x[size_t(at)] : 0.0f) * win_[size_t(i)];
  }
  for (int k = 0; k < kSize / 2; ++k) {
    aRe_[size_t(k)] = buf_[size_t(2 * k)];
    aIm_[size_t(k)] = buf_[size_t(2 * k + 1)];
  }
  fwd_.forward(aRe_.data(), aIm_.data(), bRe_.data(), bIm_.data());
  re[0] = bRe_[0];
  im[0] = 0.0f;
  // Slot 0 packs two real values, DC as its real part and Nyquist as its imaginary part;
  // inverseAdd must pack them the same way.
  re[kBins - 1] = bIm_[0];
  im[kBins - 1] = 0.0f;
  for (int k = 1; k < kBins - 1; ++k) {
    re[k] = bRe_[size_t(k)];
    im[k] = bIm_[size_t(k)];
  }
}

void SepSTFT::inverseAdd(const float* re, const float* im, std::vector<float>& into, long start) {
  aRe_[0] = re[0];
  aIm_[0] = re[kBins - 1];
  for (int k = 1; k < kBins - 1; ++k) {
    aRe_[size_t(k)] = re[k];
    aIm_[size_t(k)] = im[k];
  }
  inv_.inverse(aRe_.data(), aIm_.data(), bRe_.data(), bIm_.data());
  for (int k = 0; k < kSize / 2; ++k) {
    buf_[size_t(2 * k)] = bRe_[size_t(k)] * winSynth_[size_t(2 * k)];
    buf_[size_t(2 * k + 1)] = bIm_[size_t(k)] * winSynth_[size_t(2 * k + 1)];
  }
  const long n = long(into.size());
  for (long i = 0; i < kSize; ++i) {
    const long at = start + i;
    if (at >= 0 && at < n) into[size_t(at)] += buf_[size_t(i)];
  }
}

namespace SepShadow {

SepLanes filter(const std::vector<float>& l, const std::vector<float>& r, const SepBusProbe& probe) {
  constexpr int B = SepSTFT::kBins;
  const long hops = long(std::max<int64_t>(probe.hops, 0));
  // Four hops give 4 x 256 - 768 = 256 samples; three or fewer give none.
  const long n = std::max(hops * SepBusProbe::kHop - SepBusProbe::kLatency, 0L);
  if (n == 0) return {};
  // A probe whose tables do not cover its hops cannot be replayed.
  const size_t rows = size_t(hops) * B;
  if (probe.mask.size() < rows || probe.cosP.size() < rows || probe.sinP.size() < rows) return {};
  std::vector<float> c(size_t(n + SepBusProbe::kLatency), 0.0f), sl(c.size(), 0.0f), sr(c.size(), 0.0f);
  std::vector<float> Lre(B), Lim(B), Rre(B), Rim(B), cRe(B), cIm(B), lRe(B), lIm(B), rRe(B), rIm(B);
  SepSTFT stft;
  for (long h = 0; h < hops; ++h) {
    const long start = h * SepBusProbe::kHop;
    // Hop 0 reads from sample -768 but is written at 0, so the lanes run 768 samples behind the
    // stem.
    stft.forward(l, start - SepBusProbe::kLatency, Lre.data(), Lim.data());
    stft.forward(r, start - SepBusProbe::kLatency, Rre.data(), Rim.data());
    const size_t row = size_t(h) * B;
    for (size_t j = 0; j < size_t(B); ++j) {
      const float M = probe.mask[row + j], C = probe.cosP[row + j], S = probe.sinP[row + j];
      const float half = M * 0.5f;
      // R is turned by the recorded phase before it is added to L. With M = 1, C = 1, S = 0 and L
      // = R the centre equals L and both remainders vanish; with M = 0 the channels stay whole in
      // the remainders.
      const float re = half * (Lre[j] + (C * Rre[j] - S * Rim[j]));
      const float im = half * ((S * Rre[j] + C * Rim[j]) + Lim[j]);
      cRe[j] = re;
      cIm[j] = im;
      lRe[j] = Lre[j] - re;
      lIm[j] = Lim[j] - im;
      // The centre is in the left channel's phase, so it is turned back by the same angle before
      // it leaves the right channel.
      rRe[j] = Rre[j] - (S * im + C * re);
      rIm[j] = Rim[j] - (C * im - S * re);
    }
    stft.inverseAdd(cRe.data(), cIm.data(), c, start);
    stft.inverseAdd(lRe.data(), lIm.data(), sl, start);
    stft.inverseAdd(rRe.data(), rIm.data(), sr, start);
  }
  // From index 768 on, four frames cover each sample, so this drops the delay and the partly
  // overlapped start together.
  auto cut = [n](const std::vector<float>& x) {
    return std::vector<float>(x.begin() + SepBusProbe::kLatency, x.begin() + SepBusProbe::kLatency + n);
  };
  return {cut(c), cut(sl), cut(sr)};
}

SepLanes morph(const SepLanes& lanes, const std::vector<float>& l, const std::vector<float>& r, float sep) {
  // The side lanes bound n too, so short ones cut the result instead of being read past.
  const size_t n = std::min({lanes.c.size(), lanes.sl.size(), lanes.sr.size(), l.size(), r.size()});
  const float dry = 1.0f - sep;
  const float mid = dry * 0.5f;
  SepLanes out;
  out.c.resize(n);
  out.sl.resize(n);
  out.sr.resize(n);
  for (size_t i = 0; i < n; ++i) {
    out.c[i] = mid * (l[i] + r[i]) + sep * lanes.c[i];
    out.sl[i] = dry * l[i] + sep * lanes.sl[i];
    out.sr[i] = dry * r[i] + sep * lanes.sr[i];
  }
  return out;
}

}  // namespace SepShadow
