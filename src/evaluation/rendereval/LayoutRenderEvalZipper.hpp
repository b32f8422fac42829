#pragma once
// Sections F, F2 and F3 of the layout-renderer evaluation: the layout renderer in time. F drags
// a device mid-render and measures the largest sample-to-sample step around the plan change
// against the slope a clean sine can have, and across the engage hand-off. F2 measures seven
// routing changes between two engaged plans against a floor of the sine's slope plus two steps
// of the plan's 5 ms one-pole. F3 prints, per 512-frame call, when the kernel takes the engaged
// path: from a cold start, across the live J2 join, across a device failing and healing, and
// across discrete input.
//
// Any control thread; renders synchronously on the calling thread.
#include <cstdint>
#include <string>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalJoinLive.hpp"

namespace LayoutRenderEval {

// The largest step a 440 Hz sine of unit RMS/√2 amplitude makes per sample: 2π·440/48,000.
inline constexpr double kSineSlope = 0.05759586531581288;
// Twice the first step of a 5 ms one-pole (240 samples) for a unit change: 2(1 − e^(−1/240)).
inline constexpr double kTwoGlideSteps = 0.008315996309780083;

// Largest |x[i] − x[i−1]| over i in max(lo, 1) ..< min(hi, length); 0 when empty.
float worstStep(const std::vector<float>& lane, long lo, long hi);

struct Glide {
  struct Row {
    std::string lane;
    float worst = 0;
    double slope = 0;
    double floor = 0;
    double rb = 0;
    double ra = 0;
    bool joining = false;
  };
  std::string id;
  std::string name;
  std::vector<Row> rows;
  bool engagedBefore = false;
  bool engagedAfter = false;

  // The gate's rule: engaged before and after, every lane that did not join within its floor.
  bool passes() const;
};

// The label of one call status byte.
std::string stateLabel(uint8_t bits);
// "%+.3f s label" at the first call starting at or after `after` and at every label change,
// joined by " → ".
std::string stateChanges(const std::vector<uint8_t>& blocks, int from, int after);

// F3's discrete input of length q: six channels of q + 504,000 samples, the 440 Hz sine panned
// 10° toward L on channels 0 and 1 throughout, and a 1 kHz tone (0.1) on channel 2, the tap's
// centre, from sample 120,000 for q samples.
LayoutInput discreteToneInput(int q);

std::vector<std::string> zipperLines();
std::vector<Glide> glides();
std::vector<std::string> glideLines(const std::vector<Glide>& list);
std::vector<std::string> timelineLines(const JoinLive& joinLive);

}  // namespace LayoutRenderEval
