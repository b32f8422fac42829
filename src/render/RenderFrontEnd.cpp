#include "render/RenderFrontEnd.hpp"

#include <algorithm>

RenderFrontEnd::RenderFrontEnd(double rate)
    : sampleRate(rate),
      scratchL(kMaxBlock, 0.f),
      scratchR(kMaxBlock, 0.f),
      scratchC(kMaxBlock, 0.f),
      scratchLFE(kMaxBlock, 0.f),
      scratchLs(kMaxBlock, 0.f),
      scratchRs(kMaxBlock, 0.f),
      scratchTL(kMaxBlock, 0.f),
      scratchTR(kMaxBlock, 0.f),
      bus(rate),
      demoScratch(size_t(kMaxCycle) * 6, 0.f),
      deviceScratch(size_t(kMaxBlock) * kMaxDeviceChannels, 0.f),
      deviceSum(kMaxBlock, 0.f) {
  for (auto& stage : netStages) stage.assign(size_t(kMaxCycle) * kMaxNetLanes, 0.f);
}

void RenderFrontEnd::processTap(int frames, float separation, bool /*compEnabled*/) {
  frames = std::clamp(frames, 0, kMaxBlock);
  bus.process(scratchL.data(), scratchR.data(), frames, separation);
}
