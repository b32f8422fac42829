#pragma once
// BedFolds: how the discrete bed reaches speakers that stand in for missing members, kept so
// that a member leaving or joining moves none of the other members' own weights. A channel's
// d*W weights name only what it plays for the roles it has and the fold keys the plan states
// (LFE, surrounds); two folds ride other paths:
// - the centre of an array without a centre speaker reaches the fronts through their phantom
//   centre fold (mix.cf, cfGain), at -3 dB each on the discrete path, once per front leg: a
//   lane holding both L and R folds it for each (see phantomLegs);
// - the tops of a side without a top speaker are folded into that side's surround bed at
//   capture, so they reach the surround speaker, or the fronts through the surround fold.
//
// Threads: any (pure, inline; the kernel uses them on the IO thread).
#include "render/RenderPlan.hpp"

namespace BedFolds {

inline constexpr float kFold = 0.70710678f;  // -3 dB

// How many front legs of a phantom-centre lane fold the centre: 2 for a lane that holds both
// L and R (each leg carries its half of the centre, as two separate fronts would, so the lane's
// sum does not move when the separation moves the centre out of its legs), else 1.
inline float phantomLegs(const RoleMix& m) { return m.l && m.r ? 2.f : 1.f; }

// The weight of the discrete centre on a channel.
inline float centreW(const ChannelPlan& ch) {
  return ch.dCW + (ch.mix.cf ? phantomLegs(ch.mix) * kFold * ch.cfGain : 0.f);
}

// The weight of a side's tops on a channel, given whether that side has a top speaker.
inline float topsLeftW(const ChannelPlan& ch, bool heightsLeft) {
  return heightsLeft ? ch.dTLW : ch.dLsW;
}
inline float topsRightW(const ChannelPlan& ch, bool heightsRight) {
  return heightsRight ? ch.dTRW : ch.dRsW;
}

}  // namespace BedFolds
