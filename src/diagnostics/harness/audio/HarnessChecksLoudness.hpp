#pragma once
// diagnostics/harness/audio: the harness checks of sound: metrics and loudness, separation, the
// layout law and render, inference, the demo, the tap layout and the delegated golden cases.
//
// The harness checks that pin the evaluation metrics to known answers before any later check
// leans on them: the loudness meter against a calibrated 997 Hz tone and against a quiet tail
// (H1, H2), a loudness match that finds and undoes +2 dB (H3), the corpus built twice (H4), the
// room simulator against its own response (H5), and the growth of the spectral-kurtosis change
// and the directional-image difference with the damage done (H6, H7). Each builds its signals
// in memory and calls pure functions; none touches settings, files or another check's state.
// Every comparison is strict and a NaN figure never passes. Main thread (the harness run).
#include <functional>
#include <vector>

#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "evaluation/metrics/Harness.hpp"

namespace HarnessChecks {

// H1 "BS.1770 sine anchor".
HarnessSelfTest::Outcome sineAnchor();
// H2 "loudness gating".
HarnessSelfTest::Outcome loudnessGating();
// H3 "loudness-match gate".
HarnessSelfTest::Outcome loudnessMatch();
// H4 "corpus determinism".
HarnessSelfTest::Outcome corpusDeterminism();
// H5 "simulator identity": simulatorIdentityWith(Harness::simulate).
HarnessSelfTest::Outcome simulatorIdentity();
// The room simulator H5 holds to its own response: Harness::simulate's arguments and result.
using Simulator = std::function<std::vector<float>(const std::vector<std::vector<float>>& deviceOutputs,
                                                   const std::vector<std::vector<float>>& irs)>;
// H5 over a given simulator: a unit impulse through the seed-42 room response must give the
// response back within 1e-4.
HarnessSelfTest::Outcome simulatorIdentityWith(const Simulator& simulate);
// H6 "Δkurt_PI monotone".
HarnessSelfTest::Outcome kurtosisMonotone();
// H7 "DLD image collapse".
HarnessSelfTest::Outcome imageCollapse();

// ---- the fixtures' helpers ----

// n samples of 0.1 sin(x) with x = 2 pi 997 n / 48000 taken in double, rounded to single
// precision, and the sine and the product in single precision.
std::vector<float> calibrationTone(int n);

// A copy of source with each bin power set to 0 at the rate fraction: frames in order, bins in
// order, each bin steps a 64-bit xorshift (13, 7, 17) whose first state is seed (0 stands for
// 0x9E3779B97F4A7C15) and is zeroed when (state mod 1000) < fraction * 1000. An empty frame is
// copied and does not step the generator.
Harness::Spectrogram zeroed(const Harness::Spectrogram& source, double fraction, uint64_t seed);

struct StereoPair {
  std::vector<float> l;
  std::vector<float> r;
};
// Pulls a pair toward its mid m = (l + r) * 0.5 by amount (0 keeps it, 1 makes both m), in
// single precision; both outputs as long as l (a missing right sample reads as 0).
StereoPair collapsed(const std::vector<float>& l, const std::vector<float>& r, float amount);

}  // namespace HarnessChecks
