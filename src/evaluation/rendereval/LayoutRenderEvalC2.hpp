#pragma once
// Section H of the layout-renderer evaluation (the C2 table through the real kernel): how an
// engagement redistributes a level-panned speech source over the lanes. The source is panned
// with constant power by a panning index PI, rendered with the switch off (the role map) and
// on (engaged), and each lane's signed regression gain on the source is printed beside an
// analytic expectation ("hand B") from the decision's lane weights. A second table follows the
// J2 join per direction: the existing devices in the canonical base and in the joined room.
//
// Any control thread; renders synchronously on the calling thread.
#include <string>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "render/LayoutDecision.hpp"

namespace LayoutRenderEval {

// Delivered lane sample d of a render with skip 96,000 of a leaded input carries source sample
// d + 23,232 (96,000 − 72,000 − 768).
inline constexpr int kRegOffset = 23232;

// Σ lane[i]·source[i + 23,232] / Σ source[i + 23,232]² (64-bit); 0 when the denominator is not
// positive or the lane is empty.
double regGain(const std::vector<float>& lane, const std::vector<float>& source);

// Per row: (gl + gr) × |Σ_k w[k]·τ_k| with t = (gr − gl)/(gl + gr) and τ_k = max(0, 1 − 2|t − t_k|).
// The bus holds a source at t in both frames of its sectors, each (gl + gr)/2 × τ_k, and an
// engaged lane plays the sum of the two frames (2·w·S_k, the pair-sum convention of the role
// map's C lane, 2·c), so a lane on the source's direction gets gl + gr, as the C lane does.
std::vector<double> analyticEngaged(const std::vector<LayoutLaneRow>& rows, double gl, double gr);

// The direction of a panning index: −atan((gL − gR)·tan 30° / (gL + gR)) in degrees, negative
// to the left (the gains rounded to 32 bits); 0 when both gains are 0.
double panDirection(double pi);

std::vector<std::string> c2Lines();

}  // namespace LayoutRenderEval
