/*
 * Pushes stereo input through the real render path in fixed blocks and returns one sample lane per
 * output channel after the tap's own. Device lists become an engine state, the state becomes plan
 * arguments, and renderBlocks() feeds the blocks and collects the lanes. The trimming comes last
 * and separately, so a caller of renderBlocks() gets the lanes with the latency still in them.
 */
#include "diagnostics/rendercore/HarnessRender.hpp"

#include <algorithm>
#include <cstddef>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "render/ExtractionBus.hpp"

namespace HarnessSelfTest {

namespace {

constexpr int kBlock = 512;      // frames per call, the live array device's IO size
constexpr int kTapChannels = 2;  // output channels 0 and 1 stand for the tap's own channels

// The running sum of the devices' channel counts in list order, as the layout driver counts
// its lanes (only the channel count of each device matters to it).
LayoutOffsets offsetsOf(const std::vector<DeviceRenderState>& devices) {
  // Carries over just uid and channel count, with default channels as placeholders.
  std::vector<LayoutDev> counted;
  counted.reserve(devices.size());
  for (const DeviceRenderState& d : devices) {
    LayoutDev dev;
    dev.uid = d.uid;
    dev.chans.resize(d.channels.size());
    counted.push_back(std::move(dev));
  }
  return layoutOffsets(counted);
}

}  // namespace

EngineState harnessState(std::vector<DeviceRenderState> devices, double separation) {
  EngineState st = RealEngineFixtures::state(std::move(devices));
  // Room correction and sync tracking are switched off, so neither affects the lanes under test.
  st.roomEQ = false;
  st.syncTracking = false;
  st.separation = separation;
  return st;
}

RenderPlanArgs harnessPlanArgs(const EngineState& state) {
  return layoutPlanArgs(state, offsetsOf(state.devices), kTapChannels, true, 0);
}

RenderLanes renderBlocks(const std::vector<float>& l, const std::vector<float>& r, const RenderPlanArgs& args,
                         const BlockHook& beforeBlock) {
  return renderBlocks(l, r, args, kBlock, beforeBlock, nullptr);
}

RenderLanes renderBlocks(const std::vector<float>& l, const std::vector<float>& r, const RenderPlanArgs& args,
                         int block, const BlockHook& beforeBlock, const BlockHook& afterBlock) {
  const int stride = args.totalOutputChannels;
  const int lanes = stride - args.tapOutputChannels;
  // With no channel beyond the tap's, or no valid block size, the result is empty.
  if (lanes <= 0 || block <= 0) return {};
  // The shorter input sets the length.
  const int len = int(std::min(l.size(), r.size()));

  RealEngineFixtures::OfflineRender off(args, {{2, uint32_t(block)}}, {{uint32_t(stride), uint32_t(block)}});
  RenderLanes out(static_cast<size_t>(lanes));
  for (auto& lane : out) lane.reserve(size_t(len));
  for (int t = 0; t < len; t += block) {
    if (beforeBlock) beforeBlock(t, off);
    off.render(
        1,
        [&](int, TestABL& in) {
          float* d = in.buffer(0).data;
          for (int v = 0; v < block; ++v) {
            // Past the end the block is filled with silence, because the engine is handed full
            // blocks.
            const bool real = t + v < len;
            d[2 * v] = real ? l[size_t(t + v)] : 0.0f;
            d[2 * v + 1] = real ? r[size_t(t + v)] : 0.0f;
          }
        },
        [&](int, const TestABL& o) {
          const float* d = o.buffer(0).data;
          // Drops the padding again: 1000 frames in blocks of 512 keep 512 and then 488.
          const int kept = std::min(len - t, block);
          for (int j = 0; j < lanes; ++j) {
            // The output is interleaved. With a stride of 4 and 2 tap channels, frame 3 of lane 1
            // is at 3 × 4 + 2 + 1 = 15.
            std::vector<float>& lane = out[size_t(j)];
            for (int k = 0; k < kept; ++k)
              lane.push_back(d[size_t(k) * size_t(stride) + size_t(args.tapOutputChannels + j)]);
          }
        });
    if (afterBlock) afterBlock(t, off);
  }
  return out;
}

void trimLanes(RenderLanes& lanes, int skip) {
  // Removes the bus latency along with the caller's skip. A negative sum drops nothing, and a lane
  // shorter than the sum ends up empty.
  const size_t drop = size_t(std::max(0, skip + ExtractionBus::kLatency));
  for (auto& lane : lanes) lane.erase(lane.begin(), lane.begin() + std::ptrdiff_t(std::min(drop, lane.size())));
}

RenderLanes render(const std::vector<float>& l, const std::vector<float>& r,
                   const std::vector<RoleSet>& roles, double separation, int skip) {
  if (roles.empty()) return {};
  return renderArray(l, r, {RealEngineFixtures::device("harnessDev", RealEngineFixtures::channels(roles))},
                     separation, skip);
}

RenderLanes renderArray(const std::vector<float>& l, const std::vector<float>& r,
                        const std::vector<DeviceRenderState>& devices, double separation, int skip) {
  RenderLanes lanes = renderBlocks(l, r, harnessPlanArgs(harnessState(devices, separation)));
  trimLanes(lanes, skip);
  return lanes;
}

}  // namespace HarnessSelfTest
