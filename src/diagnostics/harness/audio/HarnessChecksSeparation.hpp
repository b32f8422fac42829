#pragma once
// The harness checks that hold the centre/dialogue extraction to bounds with the real render core
// in the loop: a centred voice and decorrelated sides rendered apart, compared in the centre and
// left lanes (H8); the loudness, spectral-kurtosis change and image change of a rendered dialogue
// item (H9); and the separation inside the mixture, measured by shadow-filtering the known stems
// through the mask the bus applied to the mixture, with inherited regression guards, and the same
// figures with the bus's expander outside the mask loop printed beside them, not asserted (H10).
// Every comparison is strict where a bound is open and a NaN figure never passes. Nothing is
// stored and no setting or file is touched. Main thread (the harness run).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H8 "extraction selectivity": extractionSelectivityWith(extractionFigures(HarnessSelfTest::render)).
HarnessSelfTest::Outcome extractionSelectivity();

// H8's levels (dB, laneLevel): the C and L lanes of the syllabic voice y and of the sides yL, yR
// rendered apart at separation 1 (roles L, R, C, skip 24 000), and each input from where a
// lane's first sample came from; the lane counts of the two renders.
struct ExtractionFigures {
  int voiceLanes = 0, sidesLanes = 0;
  double voiceC = 0, sidesC = 0, voiceL = 0, sidesL = 0, voiceIn = 0, sidesIn = 0;
  // voiceC - sidesC: the voice's lead over the sides in the C lane (H8's floor -2 dB).
  double centreMargin() const { return voiceC - sidesC; }
  // sidesL - voiceL: the sides' lead over the voice in the L lane (H8's floor 3 dB).
  double sideMargin() const { return sidesL - voiceL; }
};
ExtractionFigures extractionFigures(const HarnessSelfTest::Renderer& render);
// H8's verdict and detail over its figures.
HarnessSelfTest::Outcome extractionSelectivityWith(const ExtractionFigures& f);
// H9 "golden render bands".
HarnessSelfTest::Outcome goldenRenderBands();
// H10 "separation selectivity". A fixture that falls short (a probe under 24 000 samples, a stem
// shorter than a capture, a missing lane, a short attack bed) fails with "fixture short: " and
// what fell short.
HarnessSelfTest::Outcome separationSelectivity();

// ---- the measures of the three checks ----

// 10 log10(max(m, 1e-16)) dB, m the mean square of x summed and divided in single precision;
// -160 for an empty x.
double laneLevel(const std::vector<float>& x);
// The sum of squares of x in double precision over [24 000, w) (clamped to x).
double windowEnergy(const std::vector<float>& x, int64_t w);
// 10 log10(max(a, 1e-30) / max(b, 1e-30)) dB.
double ratioDB(double a, double b);
// "never" when absent, otherwise the milliseconds as "%.0f".
std::string msText(const std::optional<double>& ms);

// ---- the stimuli (48 kHz; each generator an XorShift whose state is set directly, drawn once
// per sample, the draws of one sample in the order of the fields) ----

// 192 000 samples, 4 s.
constexpr int kStimulusFrames = 192000;

// H10's stationary white set: v, sL, sR = 0.15 * bipolar of states 3298, 3299, 3300; the mixture
// mixL = v + sL, mixR = v + sR.
struct WhiteSet {
  std::vector<float> v, sL, sR, mixL, mixR;
};
WhiteSet whiteSet(int n);

// The syllabic set of H8 and H10: y = (0.2 * bipolar of state 7392) * max(0, sin(6 pi n / 48 000))
// (the sine in double, its clipped value rounded to single), sides yL, yR = 0.2 * bipolar of
// states 335329 and 335330; yMixL = y + yL, yMixR = y + yR.
struct SyllabicSet {
  std::vector<float> y, yL, yR, yMixL, yMixR;
};
SyllabicSet syllabicSet(int n);

// H10's attack stimulus: the 6 s extraction-diagnosis vocal delayed by 96 000 samples (vd, as
// long as the bed, zeros before the onset) added into both bed channels. Empty when the bed holds
// no more than 96 000 samples.
struct AttackStimulus {
  std::vector<float> vd, l, r;
};
constexpr int kAttackOnset = 96000;
AttackStimulus attackStimulus();

// The figures of H10 at one setting of the bus (the shipped one, or the expander outside the
// loop). Arrays hold the values at separation 0, 0.5 and 1.
struct MixtureFigures {
  std::array<double, 3> sel{}, dkurt{}, chain{}, pred{}, diff{};
  double capture = 0, voiceToSides = 0, sidesToC = 0;
  double sylSel = 0, sylSel0 = 0, sylCapture = 0, sylSidesC = 0;
  double sepPasses = 0;
  double idC = 0, idL = 0, idSyl = 0, idIn = 0;
  std::optional<double> shadowAttack, busAttack;
  bool aligned = false;  // both probes (white at separation 1, syllabic) report aligned output
};

// sel[0] <= sel[0.5] + 0.3 and sel[0.5] <= sel[1] + 0.3.
bool monotone(const MixtureFigures& f);
// H10's verdict over the shipped figures (identities, alignment, separate passes, Δkurt, the
// -1 dB inversion floors, monotone, shadow attack, chain against prediction).
bool selectivityPass(const MixtureFigures& shipped);
// H10's detail: the shipped figures, then the figures with the expander outside the loop.
std::string selectivityDetail(const MixtureFigures& shipped, const MixtureFigures& outside);

}  // namespace HarnessChecks
