#pragma once
// The shadow filter: a known stereo stem run through the extraction bus's own short-time
// transform with the per-bin mask and phase a SepBusProbe recorded while the bus processed the
// whole mixture, resynthesised as centre, left-remainder and right-remainder lanes. For a fixed
// mask and phase every step is linear in the stem, so the shadows of a case's parts add up to the
// shadow of its mixture, sample-aligned with SepBusProbe::alignedLane of the bus output. 48 kHz.
#include <array>
#include <vector>

#include "platform/dsp/RealDFT.hpp"

class SepBusProbe;

struct SepLanes {
  std::vector<float> c;   // centre
  std::vector<float> sl;  // left remainder
  std::vector<float> sr;  // right remainder
};

// The 1024-point transform pair with the sine window, hop 256: analysis, synthesis and
// overlap-add rebuild the input exactly (the transform's scaling is 2 forward and 1024 back,
// the synthesis window carries 2^-12). One object per filter run; not shared between threads.
class SepSTFT {
 public:
  static constexpr int kSize = 1024;
  static constexpr int kBins = 513;

  SepSTFT();

  // The 1024 samples of x from `start` (zeros outside x; start may be negative), windowed and
  // transformed into 513 bins (re and im hold at least 513 values; im[0] = im[512] = 0).
  void forward(const std::vector<float>& x, long start, float* re, float* im);
  // The inverse of 513 bins, synthesis-windowed and added into `into` from `start`, only where
  // the target index lies inside `into`.
  void inverseAdd(const float* re, const float* im, std::vector<float>& into, long start);

 private:
  RealDFT fwd_{kSize};
  RealDFT inv_{kSize};
  std::array<float, kSize> win_{}, winSynth_{}, buf_{};
  std::array<float, kSize / 2> aRe_{}, aIm_{}, bRe_{}, bIm_{};
};

namespace SepShadow {

// The stem (l, r) split with the probe's recorded mask and phase; three lanes of
// max(hops * 256 - 768, 0) samples each. A probe whose mask, cosP or sinP holds fewer than
// hops * 513 values gives three empty lanes.
SepLanes filter(const std::vector<float>& l, const std::vector<float>& r, const SepBusProbe& probe);

// The separation blend over n = min(|lanes.c|, |l|, |r|): centre (1 - sep)/2 (l + r) + sep c,
// sides (1 - sep) l + sep sl and (1 - sep) r + sep sr, in single precision (shorter side lanes
// shorten n).
SepLanes morph(const SepLanes& lanes, const std::vector<float>& l, const std::vector<float>& r, float sep);

}  // namespace SepShadow
