#pragma once
// RealFFT64: a forward real FFT of n points (n a power of two, at least 4) in double precision,
// radix 2, with RealDFT's packing and scale: the input is the n/2 complex values re[k] = x[2k],
// im[k] = x[2k+1]; the output is twice the plain DFT (X[k] = sum x[i] e^(-2 pi j k i / n)), with
// bin 0 in re[0], bin n/2 in im[0] and bins 1 ... n/2 - 1 in re[k], im[k]. Twiddles and scratch
// are made in the constructor; forward() allocates nothing. One object per thread (its scratch
// is shared by its calls). For the offline ear model, which needs 64-bit spectra.
#include <complex>
#include <vector>

class RealFFT64 {
 public:
  // Whether n can be transformed (a power of two, at least 4).
  static bool supports(int n);

  // n must be supported (check with supports(); an unsupported n makes an object of size 0
  // whose forward() does nothing).
  explicit RealFFT64(int n);

  int size() const { return n_; }

  // In place: re and im hold n/2 values each.
  void forward(double* re, double* im);

 private:
  int n_ = 0;
  std::vector<int> bitReverse_;               // n/2 entries
  std::vector<std::complex<double>> twiddle_;  // e^(-2 pi j k / (n/2)), k < n/4
  std::vector<std::complex<double>> split_;    // e^(-2 pi j k / n), k < n/2
  std::vector<std::complex<double>> z_;        // scratch, n/2 values
};
