#include "render/LayoutRenderKernel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

void layoutGlideCall(const RenderPlan& plan, RenderFrontEnd& front, int frames, int64_t block) {
  auto& bus = front.bus;
  const bool target = plan.layoutEngaged;
  const bool ready = bus.secReadyHops() >= kLayoutReadyHops;
  const int n = std::max(1, front.layoutRampN);
  int pos = std::clamp(front.layoutRampPos, 0, n);
  const bool flipped = target != front.layoutRampTarget;
  front.layoutRampTarget = target;

  frames = std::clamp(frames, 0, int(front.layoutRampE.size()));
  const int before = pos;
  bool glided = false;
  float* e = front.layoutRampE.data();
  const float inv = 1.f / float(n);
  for (int i = 0; i < frames; ++i) {
    if (target) {
      if (pos < n && (pos > 0 || ready)) ++pos;
    } else if (pos > 0) {
      --pos;
    }
    e[i] = pos == n ? 1.f : float(pos) * inv;
    glided = glided || (pos > 0 && pos < n);
  }
  if (target && front.harnessRampFreeze) {
    std::fill(e, e + frames, *front.harnessRampFreeze);
    glided = true;
  }
  // A glide starts at the first call that moves e after a flip (an engage waits for the bus).
  const bool moved = pos != before;
  if (moved && (flipped || front.layoutGlidePending)) {
    front.layoutRampRecord = LayoutEngageRamp{true, !target, target, uint64_t(block)};
    front.layoutGlidePending = false;
  } else if (flipped) {
    front.layoutGlidePending = true;
  }
  front.layoutRampPos = pos;
  front.layoutBlockState = (pos == n && !glided) ? 1 : (glided || moved ? 2 : 0);

  // The sector lanes stay live through a disengage glide; they stop once e is 0.
  if (pos == 0 && !bus.sectorRenderFlag.load(std::memory_order_acquire) &&
      bus.sectorFlag.load(std::memory_order_relaxed)) {
    bus.sectorFlag.store(false, std::memory_order_release);
  }

  const float last = frames > 0 ? e[frames - 1] : (pos == n ? 1.f : float(pos) * inv);
  bus.kernelPlanGenWord.store(plan.layoutGen, std::memory_order_release);
  bus.kernelLayoutEBits.store(std::bit_cast<uint32_t>(last), std::memory_order_release);
  bus.kernelLayoutRampWord.store(front.layoutRampRecord.word(), std::memory_order_release);
}
