#pragma once
// The render kernel's positional layout path.
//
// Per call (layoutGlideCall, before the call renders): moves the engage weight e one step of
// 1/layoutRampN per sample toward the plan's engaged state (holding at 0 after an engage
// until the bus's sector lanes are complete, reversing from where it is on a flip), writes
// the call's per-sample weights and block state into the front end, records the glide
// (LayoutEngageRamp) at its first moving call, and publishes the plan's layout generation,
// the last e and the glide record in the bus's kernel words.
//
// Per piece (layoutPiecePrepare, after the front end ran): pushes the bus's diffuse lanes
// into the decorrelator's history rings and counts the engaged lanes per side.
//
// Per channel (layoutChannelFeed): the channel's engaged feed, which the channel blends
// over its shipped stereo mix with weight e × lfE per sample: twice the sector lanes
// weighted by the channel's row (a lane pair reproduces its input exactly), plus its side's
// diffuse residual shared among that side's lanes (coherent copies at 1/n, or with the
// N-output decorrelator bit each lane's velvet-noise filtered copy at 1/√n), with the HF pair
// allpass on the lane when its bit is set. Row changes glide with the plan's 5 ms one-pole
// and snap within 1e-4; a lane entering inside an engaged call ramps in with lfE (snapped to
// 1 above 0.99999); a lane entering during a glide follows e from its first sample.
//
// Threads: the render thread (no allocation, no locks).
#include <cstdint>

#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlan.hpp"

// Hops of complete sector lanes the engaged path waits for.
inline constexpr int kLayoutReadyHops = 32;
// Step-5 bits.
inline constexpr uint8_t kStep5Decorrelator = 1, kStep5Floor = 2, kStep5Pair = 4;

// block: the front end's block counter for this call.
void layoutGlideCall(const RenderPlan& plan, RenderFrontEnd& front, int frames, int64_t block);
void layoutPiecePrepare(const RenderPlan& plan, RenderFrontEnd& front, int base, int n);
// Fills front.layoutFeed and front.layoutWeight for frames [base, base + n) of the call and
// returns true when the channel blends them (a row and some e > 0 in the piece).
bool layoutChannelFeed(const RenderPlan& plan, const ChannelPlan& ch, RenderFrontEnd& front,
                       int base, int n);
