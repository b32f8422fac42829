#pragma once
// The render kernel's positional layout path.
//
// Per call (layoutGlideCall, once the bus has run the call's first piece, before any channel
// renders): moves the engage weight e one step of 1/layoutRampN per sample toward the plan's
// engaged state (holding at 0 after an engage until the bus's sector lanes are complete; a
// glide from rest plays the rest value on its first sample; a flip reverses from where e
// is), writes the call's per-sample weights and block state into the front end, records the
// glide (LayoutEngageRamp) at its first moving call, and publishes the plan's layout
// generation, the last e and the glide record in the bus's kernel words.
//
// Per piece (layoutPiecePrepare, after the front end ran): pushes the bus's diffuse lanes
// into the decorrelator's history rings and counts the engaged lanes per side (a failed
// device's lanes, gliding out, only when no other lane holds the side).
//
// Per channel (layoutChannelFeed): what the layout path adds to the channel's shipped mix,
// with weight e × lfE per sample: the separation times the difference between the layout
// rendering and what the role map takes from the separated lanes (SL, SR, SC), so that at
// separation 0 the role map plays unchanged. The layout rendering is twice the sector lanes
// weighted by the channel's row (a lane pair at ±30° rebuilds its inputs), plus its side's
// diffuse residual (whole under the additive law, as the role map plays a side on every
// speaker of it; shared among the side's lanes otherwise), through the lane's velvet-noise
// filter when the N-output decorrelator bit is set and the HF pair allpass when its bit is
// set. A decorrelated residual is incoherent with the D the role map plays, so it takes the
// separation law gD(x) = √(x(2 − x)) at the lane's weight x = separation × e × lfE rather than
// x itself: the D energy stays whole through the separation and the glides. A lane of a phantom-centre pair carries its centre share through the phantom block,
// whose input moves from the bus centre to 2·w·S0 (layoutCf). With the sector ceiling at 0
// the sector lanes hold only the bus centre, and a room whose centre share sits on a centre
// device renders exactly as the role map. Rear and height lanes take the rear-to-front
// diffuse floor when its bit is set, scaled by the separation like every engaged feed (none at
// separation 0). Row changes glide with the plan's 5 ms one-pole and snap within 1e-4; a lane
// entering an engaged plan where e is above 0 (an engaged call, a row gained mid-glide) ramps
// in with lfE from 0 (snapped to 1 above 0.99999); a lane entering with its engage glide
// (e = 0 on its first sample) or under a plan that is not engaged follows e from its first
// sample.
//
// Threads: the render thread (no allocation, no locks).
#include <cstdint>

#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlan.hpp"

// Hops of complete sector lanes the engaged path waits for.
inline constexpr int kLayoutReadyHops = 32;
// A row weight's glide snaps to its target within this distance.
inline constexpr float kLayoutRowSnap = 1e-4f;
// A lane's own entry mix lfE snaps to 1 above this.
inline constexpr float kLayoutEntrySnap = 0.99999f;
// Step-5 bits.
inline constexpr uint8_t kStep5Decorrelator = 1, kStep5Floor = 2, kStep5Pair = 4;

// block: the front end's block counter for this call.
void layoutGlideCall(const RenderPlan& plan, RenderFrontEnd& front, int frames, int64_t block);
void layoutPiecePrepare(const RenderPlan& plan, RenderFrontEnd& front, int base, int n);
// Fills front.layoutFeed, layoutWeight and layoutCf for frames [base, base + n) of the call
// and returns true when the channel adds them (a row, or a floor lane, and some e > 0).
bool layoutChannelFeed(const RenderPlan& plan, const ChannelPlan& ch, RenderFrontEnd& front,
                       int base, int n);
