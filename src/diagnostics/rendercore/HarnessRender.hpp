#pragma once
// The offline render helpers of the harness diagnostics: a stereo programme rendered through
// the production plan builder, front end and render kernel in 512-frame blocks, exactly as the
// array device's IO cycle renders it, and handed back lane by lane (one lane per device output
// channel). The array-sum diagnosis, the corpus WAV export and the topology and lens reports
// render through them.
//
// Layout: output channels 0 and 1 stand for the tap's own channels; the devices' channels
// follow from channel 2 on, each device after the channels of the devices before it.
//
// Alignment: every lane drops its first skip + 768 samples (the extraction bus's latency).
// The limiter's look-ahead (PeakLimiter::kLookAhead, 768) delays the path once more, so lane
// sample d carries input sample skip - 768 + d (at neutral voicing, one role per lane).
//
// Threads: synchronous on the calling thread; every call builds its own plan, carried states,
// front end and buffers and keeps nothing after it returns. Allocates freely (not real time).
#include <functional>
#include <vector>

#include "diagnostics/rendercore/RealEngineFixtures.hpp"
#include "model/EngineState.hpp"
#include "model/Role.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace HarnessSelfTest {

using RenderLanes = std::vector<std::vector<float>>;

// One device "harnessDev" (standard voicing) with one channel per role set, in order; one lane
// per role set. Only the common length of l and r is rendered; each lane holds
// max(0, len - skip - 768) samples. An empty role list gives no lanes.
RenderLanes render(const std::vector<float>& l, const std::vector<float>& r,
                   const std::vector<RoleSet>& roles, double separation, int skip);
// A render with render()'s arguments and lanes: the subject of the checks that render, which
// take it as an argument so that a test can hand them a render with a known fault.
using Renderer = std::function<RenderLanes(const std::vector<float>& l, const std::vector<float>& r,
                                           const std::vector<RoleSet>& roles, double separation, int skip)>;

// The devices as given, in list order (their uids distinct); one lane per output channel,
// device by device and within a device in channel order. No channels at all give no lanes.
RenderLanes renderArray(const std::vector<float>& l, const std::vector<float>& r,
                        const std::vector<DeviceRenderState>& devices, double separation, int skip);

// ---- the steps both helpers take, for renders that change one of them ----

// The standard fixture state around the devices with room EQ and sync tracking off and the
// given separation (leveler on, compression off).
EngineState harnessState(std::vector<DeviceRenderState> devices, double separation);

// The plan arguments of a state: its devices' channels after the two tap channels (offsets are
// running sums of the channel counts in list order), 48 kHz, the 7.1.4 tap map, loudness 1,
// additive law, no ambience, empty tables, layout off, nothing failed over.
RenderPlanArgs harnessPlanArgs(const EngineState& state);

// Called before each block with the block's first input frame and the render (its plan, front
// end and carried states may be changed there).
using BlockHook = std::function<void(int frame, RealEngineFixtures::OfflineRender& render)>;

// The block loop without trimming: fresh carried states, plan and front end, the input in
// 512-frame blocks with the last zero-padded; one lane per device channel of args, each holding
// exactly min(l, r) samples.
RenderLanes renderBlocks(const std::vector<float>& l, const std::vector<float>& r, const RenderPlanArgs& args,
                         const BlockHook& beforeBlock = nullptr);
// The same loop in blocks of blockFrames (no lanes when it is not positive), with afterBlock
// called after each block (the block's first input frame and the render, whose front end's bus
// then holds that block's state).
RenderLanes renderBlocks(const std::vector<float>& l, const std::vector<float>& r, const RenderPlanArgs& args,
                         int blockFrames, const BlockHook& beforeBlock, const BlockHook& afterBlock);

// Drops the first skip + 768 samples of every lane (all of a shorter lane).
void trimLanes(RenderLanes& lanes, int skip);

}  // namespace HarnessSelfTest
