#pragma once
// The render kernel's first step for each block: the tap's (or the demo's) frames copied into the
// front end, non-finite samples as silence, and the discrete bed folded at capture. Real-time
// safe: no allocation, no locks.
#include "platform/AudioBufferList.hpp"
#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlan.hpp"

// Captures frames [base, base + n) of the tap (or the demo) into the front end: the stereo
// pair into scratchL/scratchR and, for a tap of more than two channels, the discrete bed
// (rears and wides folded into the surrounds and fronts, top rows folded per side) and each
// group's raw peak for the detectors.
void captureTap(const RenderPlan& plan, const AudioBufferListView& input, RenderFrontEnd& front,
                bool demo, int base, int n);
