#pragma once
// RealDFT: a real discrete Fourier transform of n points (n even) in split-complex form, with a
// fixed packing and scaling that the extraction bus and its offline shadow filter both rely on.
//
// Time domain: the n real samples are handed over as n/2 complex values, the even samples in
// the real array and the odd samples in the imaginary array (re[k] = x[2k], im[k] = x[2k+1];
// VectorOps::splitEvenOdd makes this form and VectorOps::joinEvenOdd undoes it).
//
// Frequency domain: n/2 bins in two arrays; re[0] holds the DC term, im[0] holds the Nyquist
// term (both real), and re[k], im[k] hold bin k for k = 1 ... n/2 - 1.
//
// Scaling: forward() gives twice the plain DFT (X[k] = sum x[i] e^(-2 pi j k i / n), times 2);
// inverse() is un-normalised (x[i] = sum over the whole Hermitian spectrum of X[k] e^(+2 pi j k i
// / n)), so forward followed by inverse multiplies the signal by 2n.
//
// Set-up happens in the constructor (it allocates; build transforms when a plan or a bus is
// built, never on the IO thread). A set-up that cannot be made stops the program with
// "vDSP DFT setup failed". forward() and inverse() allocate nothing, take no lock and may run on
// the real-time threads; one object must not be used by two threads at once (it has scratch
// memory). Inputs and outputs may alias (in-place use is allowed).
#include <cstddef>
#include <memory>
#include <vector>

class RealDFT {
 public:
  // n: number of real points; even, at least 2, and n/2 a product of 2, 3 and 5 only.
  explicit RealDFT(int n);
  ~RealDFT();
  RealDFT(const RealDFT&) = delete;
  RealDFT& operator=(const RealDFT&) = delete;
  RealDFT(RealDFT&&) noexcept;
  RealDFT& operator=(RealDFT&&) noexcept;

  int size() const { return n_; }

  // Every array holds n/2 floats.
  // Forward: (inRe, inIm) = even/odd split of the real frame -> packed spectrum (outRe, outIm).
  void forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
  // Inverse: packed spectrum (inRe, inIm) -> even/odd split of the real frame (outRe, outIm).
  void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);

  // The same transforms with the time-domain frame in natural order (n samples), so a caller
  // holding a plain frame skips the even/odd split and join; the same values bit for bit.
  void forwardFrame(const float* frame, float* outRe, float* outIm);
  void inverseFrame(const float* inRe, const float* inIm, float* frame);

  // Whether a transform of n points can be set up (so callers can check a size before asking).
  static bool supports(int n);

 private:
  struct Plans;
  int n_ = 0;
  std::unique_ptr<Plans> plans_;
};
