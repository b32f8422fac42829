// EngineCore's layout reports and switches (see EngineCore.hpp).
#include <bit>

#include "render/EngineCore.hpp"
#include "render/LayoutEngageRamp.hpp"

// Each word is loaded on its own, so a report taken while the kernel is updating may combine
// values from neighbouring blocks.
LayoutGlideReport EngineCore::layoutGlide() const {
  LayoutGlideReport r;
  const std::shared_ptr<RenderFrontEnd> front = currentFront();
  if (!front) return r;
  const auto& bus = front->bus;
  // The glide value is kept as the bit pattern of a float in an integer atomic; the cast restores
  // it without a numeric conversion.
  r.e = std::bit_cast<float>(bus.kernelLayoutEBits.load(std::memory_order_acquire));
  const LayoutEngageRamp ramp =
      LayoutEngageRamp::decode(bus.kernelLayoutRampWord.load(std::memory_order_acquire));
  r.started = ramp.exists;
  r.fromEngaged = ramp.fromEngaged;
  r.toEngaged = ramp.toEngaged;
  r.startBlock = ramp.startBlock;
  r.glideSamples = front->layoutRampN;
  r.planGen = uint32_t(bus.kernelPlanGenWord.load(std::memory_order_acquire));
  return r;
}

std::optional<LayoutKernelState> EngineCore::layoutKernelState() const {
  const std::shared_ptr<RenderFrontEnd> front = currentFront();
  if (!front) return std::nullopt;
  return layoutKernelStateFromRaw(front->layoutKernelByte.load(std::memory_order_acquire))
      .value_or(LayoutKernelState::warming);
}

// Engaging sets both flags. Disengaging clears only sectorRenderFlag and leaves sectorFlag as it
// was, so a repeated call with the same state changes nothing the kernel has not already settled.
void EngineCore::coupleLayoutSectors(bool layoutEngaged) {
  const std::shared_ptr<RenderFrontEnd> front = currentFront();
  if (!front) return;
  // Switching off, the sector lanes stay live until the kernel's glide has reached 0 (the
  // kernel drops sectorFlag then).
  front->bus.sectorRenderFlag.store(layoutEngaged, std::memory_order_release);
  if (layoutEngaged) front->bus.sectorFlag.store(true, std::memory_order_release);
}
