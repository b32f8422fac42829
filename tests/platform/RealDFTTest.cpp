/*
 * Checks a real-input DFT that works on n/2 even and n/2 odd samples and returns n/2 packed bins,
 * with DC in re[0] and the real Nyquist value in im[0]. Forward results are twice the plain DFT
 * and the inverse is not normalised, so a round trip multiplies by 2n. The tests compare it with
 * windowed overlap-add, single cosines and a direct sum, then check allocation, bit-exact output
 * and which sizes are accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "platform/dsp/LayoutFNV.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "platform/dsp/VectorOps.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

constexpr int kN = 1024;
constexpr int kHalf = kN / 2;
constexpr int kHop = 256;
// This is kN - kHop: each frame is read 768 samples earlier than it is written, so the output lags
// the input by that much.
constexpr int kLatency = 768;

// Unit-scale uniform noise in [-1, 1] from the project's fixed generator, so the input is the
// same on every machine.
std::vector<float> noise(int count, uint64_t seed) {
  XorShift g(seed);
  std::vector<float> out(static_cast<size_t>(count));
  for (float& v : out) v = g.bipolar();
  return out;
}

// The bus's short-time transform pair: sine analysis window, synthesis window scaled by 2^-12
// (the transform's own 2 x n round-trip gain and the window overlap of 2 taken out).
struct SineSTFT {
  RealDFT dft{kN};
  std::vector<float> win = std::vector<float>(kN), winSynth = std::vector<float>(kN);
  // Scratch shared by forward and inverseAdd: each call overwrites it, so one instance cannot
  // serve two transforms at once.
  std::vector<float> buf = std::vector<float>(kN);
  std::vector<float> aRe = std::vector<float>(kHalf), aIm = std::vector<float>(kHalf);

  SineSTFT() {
    for (int i = 0; i < kN; ++i) {
      // The factor 2^-10 is 1/kN. Analysis and synthesis together apply sin squared, which sums to
      // 1 over two frames half a frame apart and so to 2 over the four frames that cover a sample
      // at a hop of 256. The synthesis scale follows as 1/(2 x 1024 x 2) = 2^-12.
      const double s = std::sin((i + 0.5) * M_PI * 0x1.0p-10);
      win[size_t(i)] = float(s);
      winSynth[size_t(i)] = float(s * 0x1.0p-12);
    }
  }

  // re, im: 513 bins (DC ... Nyquist) of the windowed frame x[start ... start + n - 1].
  void forward(const std::vector<float>& x, long start, float* re, float* im) {
    for (int i = 0; i < kN; ++i) {
      const long j = start + i;
      // Samples outside the signal read as zero; the first frame starts at -768, so most of it
      // lies before the input.
      buf[size_t(i)] = (j >= 0 && j < long(x.size())) ? x[size_t(j)] : 0.0f;
    }
    VectorOps::multiply(buf.data(), win.data(), buf.data(), kN);
    VectorOps::splitEvenOdd(buf.data(), aRe.data(), aIm.data(), kHalf);
    dft.forward(aRe.data(), aIm.data(), aRe.data(), aIm.data());
    // Unpacks the two purely real bins: the Nyquist value sits in the imaginary slot of bin 0 and
    // moves to index 512. Leaving it there would give DC a false imaginary part.
    re[0] = aRe[0];
    im[0] = 0.0f;
    re[kHalf] = aIm[0];
    im[kHalf] = 0.0f;
    for (int k = 1; k < kHalf; ++k) {
      re[k] = aRe[size_t(k)];
      im[k] = aIm[size_t(k)];
    }
  }

  void inverseAdd(const float* re, const float* im, std::vector<float>& into, long start) {
    // Packs the bins again in the transform's layout. The imaginary parts given for DC and Nyquist
    // are ignored, since a real signal has none.
    aRe[0] = re[0];
    aIm[0] = re[kHalf];
    for (int k = 1; k < kHalf; ++k) {
      aRe[size_t(k)] = re[k];
      aIm[size_t(k)] = im[k];
    }
    dft.inverse(aRe.data(), aIm.data(), aRe.data(), aIm.data());
    VectorOps::joinEvenOdd(aRe.data(), aIm.data(), buf.data(), kHalf);
    VectorOps::multiply(buf.data(), winSynth.data(), buf.data(), kN);
    for (int i = 0; i < kN; ++i) {
      const long j = start + i;
      // Adds instead of assigning, because four frames overlap at each inner sample. The target
      // must start at zero, and whatever falls outside it is dropped.
      if (j >= 0 && j < long(into.size())) into[size_t(j)] += buf[size_t(i)];
    }
  }
};

}  // namespace

TEST(dspkitRealDFT, SineWindowAnalysisSynthesisRebuildsNoise) {
  const int n = 48000;
  const std::vector<float> x = noise(n, 0x9E3779B97F4A7C15ull);
  SineSTFT stft;
  std::vector<float> y(size_t(n + kLatency), 0.0f);
  std::vector<float> re(kHalf + 1), im(kHalf + 1);
  // Integer division gives 48768 / 256 = 190 whole hops; the remaining half hop is left out.
  const int hops = (n + kLatency) / kHop;
  for (int h = 0; h < hops; ++h) {
    stft.forward(x, long(h) * kHop - kLatency, re.data(), im.data());
    stft.inverseAdd(re.data(), im.data(), y, long(h) * kHop);
  }
  // y[768 + i] is x[i]; only samples covered by four full frames are compared.
  double err2 = 0, ref2 = 0, maxAbs = 0;
  for (int i = kLatency; i < n - kLatency; ++i) {
    const double d = double(y[size_t(i + kLatency)]) - double(x[size_t(i)]);
    err2 += d * d;
    ref2 += double(x[size_t(i)]) * double(x[size_t(i)]);
    maxAbs = std::max(maxAbs, std::fabs(d));
  }
  // The first bound is the RMS error relative to the signal's RMS, the second the largest single
  // error, which an average over so many samples could hide.
  EXPECT_LE(std::sqrt(err2 / ref2), 1e-6);
  EXPECT_LE(maxAbs, 1e-5);
}

TEST(dspkitRealDFT, CosineLandsInItsBinWithTwiceThePlainScale) {
  RealDFT dft(kN);
  std::vector<float> x(kN), re(kHalf), im(kHalf);
  struct Case { int bin; double phase; };
  // The phase of a quarter turn moves the whole value of bin 37 into the imaginary part, which
  // fixes its sign. Bin 512 is the alternating +1, -1 signal.
  for (Case c : {Case{0, 0.0}, Case{1, 0.0}, Case{37, 0.0}, Case{37, M_PI / 2}, Case{511, 0.0},
                 Case{512, 0.0}}) {
    SCOPED_TRACE(c.bin);
    for (int i = 0; i < kN; ++i) x[size_t(i)] = float(std::cos(2 * M_PI * c.bin * i / kN + c.phase));
    VectorOps::splitEvenOdd(x.data(), re.data(), im.data(), kHalf);
    dft.forward(re.data(), im.data(), re.data(), im.data());
    // Plain DFT of cos(w i + p) at its bin: (n/2) e^{jp}; at DC and Nyquist: n. Doubled.
    const bool edge = c.bin == 0 || c.bin == kHalf;
    // With n = 1024, bin 0 gives re[0] = 2048, bin 512 gives im[0] = 2048, and bin 37 gives a
    // magnitude of 1024.
    const double mag = edge ? 2.0 * kN : double(kN);
    // Every bin is checked, not just the one with the cosine, so leakage into the others fails
    // too.
    for (int k = 0; k < kHalf; ++k) {
      double wantRe = 0, wantIm = 0;
      if (k == 0) {
        wantRe = c.bin == 0 ? mag : 0;
        wantIm = c.bin == kHalf ? mag : 0;
      } else if (k == c.bin) {
        wantRe = mag * std::cos(c.phase);
        wantIm = mag * std::sin(c.phase);
      }
      ASSERT_NEAR(re[size_t(k)], wantRe, 2e-3) << "bin " << k;
      ASSERT_NEAR(im[size_t(k)], wantIm, 2e-3) << "bin " << k;
    }
  }
}

TEST(dspkitRealDFT, InverseIsUnnormalisedSoTheRoundTripGainIsTwiceN) {
  // The halves 8 and 512 are powers of two, 48 and 2400 are not, so both engines make the round
  // trip.
  for (int n : {16, 96, 1024, 4800}) {
    SCOPED_TRACE(n);
    RealDFT dft(n);
    const std::vector<float> x = noise(n, 42);
    std::vector<float> re(static_cast<size_t>(n / 2)), im(re), back(static_cast<size_t>(n));
    VectorOps::splitEvenOdd(x.data(), re.data(), im.data(), n / 2);
    dft.forward(re.data(), im.data(), re.data(), im.data());
    dft.inverse(re.data(), im.data(), re.data(), im.data());
    VectorOps::joinEvenOdd(re.data(), im.data(), back.data(), n / 2);
    // For n = 1024 the gain is 2048 and the tolerance 0.1024; the bound grows with n because the
    // expected values do.
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[size_t(i)], 2.0 * n * x[size_t(i)], 1e-4 * n) << i;
  }
}

TEST(dspkitRealDFT, TransformsAllocateNothing) {
  REQUIRE_ALLOCATION_PROBE();
  for (int n : {1024, 4800, 1 << 16}) {
    RealDFT dft(n);
    std::vector<float> re(static_cast<size_t>(n / 2), 0.25f), im(re.size(), -0.5f);
    // Read after the set-up and the buffers exist, so the difference covers just the eight
    // transforms below.
    const uint64_t before = AllocationProbe::threadCount();
    for (int i = 0; i < 4; ++i) {
      dft.forward(re.data(), im.data(), re.data(), im.data());
      dft.inverse(re.data(), im.data(), re.data(), im.data());
    }
    EXPECT_EQ(AllocationProbe::threadCount() - before, 0u) << n;
  }
}

TEST(dspkitRealDFT, SameBitsOnEveryRun) {
  // A fixed transform of fixed noise, hashed bit for bit. Recorded from the first verified run
  // of the SSE2 engine; a change here means the transform's arithmetic changed (engine, flags or
  // code).
  RealDFT dft(kN);
  const std::vector<float> x = noise(kN, 7);
  std::vector<float> re(kHalf), im(kHalf);
  VectorOps::splitEvenOdd(x.data(), re.data(), im.data(), kHalf);
  dft.forward(re.data(), im.data(), re.data(), im.data());
  LayoutFNV h;
  // The hash runs on over four blocks, so their order is part of the recorded value: real then
  // imaginary, first for the spectrum and then for the inverse.
  h.samples(re.data(), re.size());
  h.samples(im.data(), im.size());
  dft.inverse(re.data(), im.data(), re.data(), im.data());
  h.samples(re.data(), re.size());
  h.samples(im.data(), im.size());
  EXPECT_EQ(h.hash, 0x06fdcec76ab9da3aull) << std::hex << h.hash;
}

TEST(dspkitRealDFT, SizesItCannotSetUp) {
  for (int n : {1024, 2, 48000, 96}) EXPECT_TRUE(RealDFT::supports(n)) << n;
  // An even size is not enough: 14 and 1022 are even, but their halves 7 and 511 both contain the
  // factor 7.
  for (int n : {0, -4, 7, 14, 1022}) EXPECT_FALSE(RealDFT::supports(n)) << n;
}

TEST(dspkitRealDFTDeathTest, FailedSetUpStopsTheProgram) {
  // This style runs the binary again for the death test instead of continuing in a forked copy,
  // which matters once other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ RealDFT bad(7); }, "vDSP DFT setup failed");
}

// The natural-order entry points give the split ones' values bit for bit.
TEST(dspkitRealDFT, FrameEntryPointsMatchTheSplitOnes) {
  RealDFT dft(kN);
  const std::vector<float> x = noise(kN, 41);
  std::vector<float> ev(kHalf), od(kHalf), re(kHalf), im(kHalf), re2(kHalf), im2(kHalf);
  VectorOps::splitEvenOdd(x.data(), ev.data(), od.data(), kHalf);
  dft.forward(ev.data(), od.data(), re.data(), im.data());
  dft.forwardFrame(x.data(), re2.data(), im2.data());
  // A byte comparison is stricter than float equality: it also tells +0 from -0.
  EXPECT_EQ(0, std::memcmp(re.data(), re2.data(), sizeof(float) * kHalf));
  EXPECT_EQ(0, std::memcmp(im.data(), im2.data(), sizeof(float) * kHalf));
  std::vector<float> back(kN), joined(kN);
  // Written to ev and od, so that re and im keep the spectrum for inverseFrame below.
  dft.inverse(re.data(), im.data(), ev.data(), od.data());
  VectorOps::joinEvenOdd(ev.data(), od.data(), joined.data(), kHalf);
  dft.inverseFrame(re.data(), im.data(), back.data());
  EXPECT_EQ(0, std::memcmp(back.data(), joined.data(), sizeof(float) * kN));
}

// Both engines (the SSE2 one for power-of-two halves, KissFFT for the rest) against a direct
// double-precision DFT, forward and inverse, including the smallest size of each.
TEST(dspkitRealDFT, BothEnginesMatchADirectTransform) {
  for (int n : {16, 32, 64, 96, 2048, 1920}) {
    SCOPED_TRACE(n);
    const int half = n / 2;
    RealDFT dft(n);
    const std::vector<float> x = noise(n, 1234 + uint64_t(n));
    std::vector<float> re(static_cast<size_t>(half)), im(static_cast<size_t>(half));
    dft.forwardFrame(x.data(), re.data(), im.data());
    double worst = 0;
    for (int k = 0; k <= half; ++k) {
      double sr = 0, si = 0;
      for (int i = 0; i < n; ++i) {
        const double a = -2.0 * M_PI * double(k) * double(i) / double(n);
        sr += double(x[size_t(i)]) * std::cos(a);
        si += double(x[size_t(i)]) * std::sin(a);
      }
      // Undoes the packing for the comparison, where k runs up to and including Nyquist.
      const double gotRe = k == 0 ? re[0] : k == half ? im[0] : re[size_t(k)];
      const double gotIm = k == 0 || k == half ? 0.0 : im[size_t(k)];
      worst = std::max({worst, std::fabs(gotRe - 2 * sr), std::fabs(gotIm - 2 * si)});
    }
    EXPECT_LE(worst, 2e-6 * n) << "forward";
    // Inverse of the same spectrum: the un-normalised sum over the Hermitian spectrum.
    std::vector<float> back(static_cast<size_t>(n));
    dft.inverseFrame(re.data(), im.data(), back.data());
    worst = 0;
    for (int i = 0; i < n; ++i) {
      // DC and Nyquist count once, and Nyquist changes sign with each sample. Every other bin
      // stands for itself and its conjugate mirror, which together give twice the real part.
      double v = double(re[0]) + double(im[0]) * ((i % 2) ? -1.0 : 1.0);
      for (int k = 1; k < half; ++k) {
        const double a = 2.0 * M_PI * double(k) * double(i) / double(n);
        v += 2.0 * (double(re[size_t(k)]) * std::cos(a) - double(im[size_t(k)]) * std::sin(a));
      }
      worst = std::max(worst, std::fabs(double(back[size_t(i)]) - v));
    }
    // The spectrum's bound grows with n and the inverse sums n terms of it, hence n squared: about
    // 0.001 for n = 16, against 0.000032 for the forward check.
    EXPECT_LE(worst, 4e-6 * n * n) << "inverse";
  }
}
