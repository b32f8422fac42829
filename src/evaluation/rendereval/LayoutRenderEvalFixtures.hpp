#pragma once
// LayoutRenderEval: what the layout-renderer evaluation and the crossfade and diffuse
// evaluations share. The fixture rooms and join cases, the stereo test inputs (a panned sine,
// the golden programmes behind a silent lead), a lane comparison by bit pattern, a vector
// formatter, and the constants section, which prints every timing constant and threshold of
// the positional layout renderer from the values the render core itself uses (one offline
// render measures the cold-start glide).
//
// Pure values and functions; any control thread. constantsLines renders on the calling thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "evaluation/layout/LayoutTypes.hpp"

namespace LayoutRenderEval {

// "yes" or "no", as the decision and additivity lines write it.
inline const char* yesNo(bool v) { return v ? "yes" : "no"; }

// A named room.
struct Fix {
  std::string id;
  std::string name;
  std::vector<LayoutDev> devs;
};

// A device set joining a base room; the joined room is base followed by join.
struct Join {
  std::string id;
  std::string name;
  std::vector<LayoutDev> base;
  std::vector<LayoutDev> join;
  bool force = false;
};

// atan(tan 30° / 2) in degrees: the angle at which the law's t = tan φ / tan 30° is 0.5.
inline constexpr double a16 = 16.10211375198601;

// The silent lead every programme input starts with: 1.5 s at 48 kHz.
inline constexpr int kLeadSamples = 72000;

// R5 {L −30°, L2 −a16, C 0°, R2 +a16, R +30°} and R4 (R5 without C); names formatted per call.
Fix five();
Fix four();
// T3 {L −40°, C 0°, R +40°}.
Fix three();
// P1 … P6: the pair-like rooms whose gate stays closed, in order.
const std::vector<Fix>& pairs();
// The drawn (slightly off-canonical) golden rooms F1d, F2d, F6d.
Fix f1d();
Fix f2d();
Fix f6d();

// A drawn room and the id of the golden room it imitates (within 2° of its canonical angles, so
// the layout decision must treat it as that room).
struct DrawnTwin {
  Fix drawn;
  std::string twin;
};
// F1d with F1, F2d with F2, F6d with F6.
std::vector<DrawnTwin> canonDrawn();
// J1 … J7.
std::vector<Join> joins();

// A one-channel device with one role (or none), tuneFLo 30 Hz, not built in.
LayoutDev dev(const std::string& uid, std::optional<Role> role, std::optional<double> azimuthDeg);

// A 440 Hz sine at 0.25 for `seconds`, panned offsetDeg toward L (0: centre; ≥ 45: wholly L;
// below −45: wholly R). Two channels.
LayoutInput sineInput(double seconds, double offsetDeg);
// Every channel preceded by kLeadSamples zeros; no channels give an empty input.
LayoutInput withLead(const LayoutInput& input);
// The golden programme of this id ("dlg", "spsc", "pan", "d51", "d71") behind the silent lead;
// an empty input for any other id.
LayoutInput programme(std::string_view id);

struct BitDiff {
  std::optional<int> first;  // smallest differing sample index over every lane
  double max = 0;            // largest |a − b| of the differing samples (32-bit, widened)
};
// Compares lane sets by 32-bit pattern (−0 ≠ +0) over the lanes and samples both have;
// different lane counts give first = 0.
BitDiff bitDiff(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b);

// "(v0, v1, …)" with each value formatted by fmt; "()" when empty.
std::string fmtV(const std::vector<double>& values, std::string_view fmt);

// Delivered sample 0 of the sections' renders: 2.0 s into the input (after every engage glide).
inline constexpr int kSkip = 96000;

// The sections' render of a programme: no failed devices, ambience 0, no schedule, skip kSkip,
// additive on, discrete input not pinned.
HarnessSelfTest::LayoutRenderResult render(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                           double separation, LayoutLeg leg, const LayoutRenderOpts& opts);

// Section K: thirteen lines.
std::vector<std::string> constantsLines();

}  // namespace LayoutRenderEval
