#pragma once
// The render kernel's layout glide, run once per render call: moves the engage weight e one
// step of 1/layoutRampN per sample toward the plan's engaged state (holding at 0 after an
// engage until the bus's sector lanes are complete, reversing from where it is on a flip),
// writes the call's per-sample weights and block state into the front end, records the glide
// (LayoutEngageRamp) at its first moving call, and publishes the plan's layout generation,
// the last e and the glide record in the bus's kernel words.
//
// Threads: the render thread (no allocation, no locks).
#include <cstdint>

#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlan.hpp"

// Hops of complete sector lanes the engaged path waits for.
inline constexpr int kLayoutReadyHops = 32;

// block: the front end's block counter for this call.
void layoutGlideCall(const RenderPlan& plan, RenderFrontEnd& front, int frames, int64_t block);
