#pragma once
// Plan copy and isolation by leg. layoutCopy makes a new RenderPlan equal to a built one except
// for what its functions and replacements change, through the plan's own construction (the
// derived fields are derived again, not copied); the copy shares the source's carried DSP state
// objects, so render either a copy or its source, never both. layoutIsolated keeps one leg's
// weights and zeroes every other leg's, so that the legs of a plan render apart and sum back
// to the whole. layoutWeights / layoutChannel take a channel's 18 weights apart and put them
// back. Pure functions of their arguments; any control thread (they allocate).
#include <array>
#include <functional>
#include <optional>
#include <span>

#include "evaluation/layout/LayoutTypes.hpp"
#include "render/RenderPlan.hpp"

// (device position, channel position, channel) -> the channel to store. Positions count from 0
// in the plan's devices and in the device's channels; they are not the channel's `index`.
using LayoutChannelFn = std::function<ChannelPlan(int, int, const ChannelPlan&)>;
using LayoutDeviceGainFn = std::function<float(const DevicePlan&)>;

RenderPlan layoutCopy(const RenderPlan& plan, const LayoutChannelFn& channel,
                      const LayoutDeviceGainFn& ambGain = nullptr,
                      const LayoutDeviceGainFn& exGain = nullptr,
                      std::optional<float> separation = std::nullopt,
                      std::optional<bool> layoutEngaged = std::nullopt);

// The copy keeping only `keep`'s contribution (`all` returns an unchanged copy). At separation
// exactly 1 the bed weights (bedSideW, bedSideWR; bedCtrW) count as the side and centre legs:
// the bus lanes they play are then the extracted side residuals and centre alone.
RenderPlan layoutIsolated(const RenderPlan& plan, LayoutLeg keep);

// gainTarget, cfGain, bedSideW, bedSideWR, pureSideWR, bedCtrW, pureSideW, pureCtrW, subShareW,
// dLW, dRW, dLsW, dRsW, dCW, dLFEW, dTLW, dTRW, auditionGain.
std::array<float, 18> layoutWeights(const ChannelPlan& channel);

// The channel with the given mix and weights (the first 18 of `w`, which must hold at least
// 18), the given index or the source's, and the source's state, layout row and every other
// field.
ChannelPlan layoutChannel(const ChannelPlan& channel, const RoleMix& mix, std::span<const float> w,
                          std::optional<int> index = std::nullopt);
