#pragma once
// SplitFFT: a forward complex DFT of m points (m a power of two, at least 16) on split arrays
// (real parts in one array, imaginary parts in another), single precision, radix 2 with the
// first two stages done together (fused with the bit-reversed gather) and the later stages in
// pairs, four butterflies at a time in the shared four-wide form
// (Float4.hpp: SSE2 on x86-64, NEON on aarch64, the same operations in the same order, so both
// compute the same bits). Out of place: the input is read in bit-reversed
// order, the output is in natural order. The inverse (un-normalised) is the same transform with
// the real and imaginary arrays swapped on both sides.
//
// Twiddles and the permutation are made in the constructor (allocates); transform() allocates
// nothing and keeps no state, so one object may serve several threads at once.
#include <cstdint>
#include <vector>

class SplitFFT {
 public:
  static bool supports(int m);

  // m must be supported.
  explicit SplitFFT(int m);

  int size() const { return m_; }

  // out = DFT(in): X[k] = sum z[i] e^(-2 pi j k i / m). out must not overlap in.
  void transform(const float* inRe, const float* inIm, float* outRe, float* outIm) const;
  // The same with the input interleaved (re, im, re, im, ...): 2m floats.
  void transformInterleaved(const float* in, float* outRe, float* outIm) const;

 private:
  void stages(float* re, float* im) const;

  int m_ = 0;
  std::vector<int32_t> reverse_;  // m entries
  // Per radix-2 stage of half-size h = 4, 8, ... m/2: h twiddles e^(-2 pi j t / 2h), stage after
  // stage in one array.
  std::vector<float> twRe_, twIm_;
};
