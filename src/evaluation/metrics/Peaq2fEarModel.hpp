#pragma once
// The ear model behind Peaq2f (internal to the evaluation area; the tests read its tables): the
// basic FFT ear model of ITU-R BS.1387 for 48 kHz, 2048-sample frames hopping by 1024, 109 bands
// of 0.25 Bark from 80 Hz to 18 kHz. One model per Peaq2f::detail call; not shared.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dsp/RealFFT64.hpp"

namespace Peaq2f {

inline constexpr int kFrameSize = 2048;
inline constexpr int kHop = 1024;
inline constexpr int kBins = kFrameSize / 2 + 1;
inline constexpr double kBinHz = 23.4375;  // 48000 / 2048
inline constexpr double kFramesPerSecond = 46.875;

// The per-band memory of one signal of one channel.
struct SignalState {
  explicit SignalState(size_t nc = 0)
      : ef(nc, 0.0), ese(nc, 0.0), de(nc, 0.0), eavg(nc, 0.0), es(nc, 0.0), ehs(nc, 0.0), mod(nc, 0.0) {}
  std::vector<double> ef, ese, de, eavg, es, ehs, mod;
};

struct ChannelState {
  explicit ChannelState(size_t nc = 0) : ref(nc), test(nc) {}
  SignalState ref;
  SignalState test;
};

class EarModel {
 public:
  // Stops the process with "Peaq2f: FFT setup failed" when the transform cannot be set up.
  EarModel();

  // One frame of x from sample `from` (samples past the end read as 0) into state.
  void analyse(const std::vector<float>& x, size_t from, SignalState& state);

  // Level-dependent spreading of a band pattern (nc values) into out (nc values).
  void spreadRaw(const std::vector<double>& e, std::vector<double>& out);

  int nc = 0;
  std::vector<double> fc, fl, fu;
  std::vector<int> kl, ku;
  std::vector<double> ul, uu;
  std::vector<double> w2;  // kBins
  std::vector<double> hw;  // kFrameSize
  std::vector<double> ein, eine03, bs;
  double aL = 0.21134890398366465;
  double aLe = 0.5370317963702527;
  std::vector<double> aUC, gIL;
  std::vector<double> smA, smB, moA, moB;
  double dz = 0.25;

  // The current frame's power spectrum (kBins values), as analyse leaves it.
  const std::vector<double>& powerSpectrumOfFrame() const { return x2_; }
  // The current frame's band energies with internal noise, before spreading (nc values).
  const std::vector<double>& groupedEnergies() const { return eb_; }

 private:
  std::pair<std::vector<double>, std::vector<double>> tconst(double tau100) const;
  void powerSpectrum();
  void groupAndSpread(SignalState& state);

  RealFFT64 fft_;
  std::vector<double> re_, im_, x2_;
  std::vector<double> eb_, ene_, aucee_, spreadOut_;
};

// Where the signal starts and ends (inclusive), from the 200-in-16-bit rule; nothing when no
// channel ever rises above it.
std::optional<std::pair<size_t, size_t>> dataBoundary(const std::vector<std::vector<float>>& channels);

}  // namespace Peaq2f
