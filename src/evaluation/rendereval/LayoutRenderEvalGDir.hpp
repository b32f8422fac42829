#pragma once
// Section D of the layout-renderer evaluation ("G-DIR T1"): how well the engaged positional
// renderer points the golden pan sweep against the role map, in the off-canonical rooms T3 and
// R5. Each lane's gain is its RMS over one burst; the energy-vector direction of those gains at
// the speakers' true azimuths is compared with the tangent-law target. The true azimuths equal
// the drawn ones ("as drawn"), or one device is turned away by ±10°, ±20°, ±30°. D2 searches
// the smallest misplacement at which the role map points no worse than the engaged renderer;
// D3 reads R5 through a stage aspect ratio.
//
// Angles: drawn azimuths are negative to the left; the energy vectors and the targets are
// positive to the left, so the vectors are taken at the negated azimuths.
//
// Any control thread; renders synchronously on the calling thread.
#include <string>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

namespace LayoutRenderEval {

struct Faults {
  std::vector<std::string> labels;     // "as drawn", then "<uid> +10°" … "<uid> -30°"
  std::vector<std::vector<double>> az;  // per label, every lane's drawn azimuth (the moved device's less the offset)
};

struct GDir {
  std::vector<std::string> lines;
  std::string headline;
  double fiveRole = 0, fiveEng = 0, threeRole = 0, threeEng = 0;
  std::vector<std::string> deltaLines;
  std::vector<std::string> aspectLines;
};

Faults faults(const std::vector<LayoutDev>& devs, const std::string& moved);

// Each lane's RMS over delivered samples 33,600·k + 10,368 … + 29,568 (missing samples count 0).
std::vector<double> burstGains(const std::vector<std::vector<float>>& lanes, int k);

// Per gain set i: θ_E of the gains at the negated true azimuths minus the target of pan offset
// i (its negation when mirrored). At most ten sets.
std::vector<double> errors(const std::vector<std::vector<double>>& gains, const std::vector<double>& trueAz,
                           bool mirrored);

// √(Σ x² / n); 0 when empty.
double rms(const std::vector<double>& values);

GDir gDir(const std::vector<double>& seps, bool full);

}  // namespace LayoutRenderEval
