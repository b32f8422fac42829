// RealAudioEngine's plan rebuild: everything the engine knows (the adopted request, the array
// layout, calibration and sync results, settings, the tap map, node lanes, the layout memories)
// turned into a new render plan, built outside the plan lock and swapped in whole. Any normal
// thread but the IO thread; the whole rebuild holds buildLock.
#include <algorithm>
#include <bit>
#include <cassert>

#include "engine/RealAudioEngine.hpp"
#include "engine/EngineSelection.hpp"
#include "engine/RealEngineHAL.hpp"
#include "platform/Settings.hpp"

namespace {

// The fold integrates trim velocities only over gaps longer than this and shorter than that.
constexpr double kMinFoldSeconds = 0.005;
constexpr double kMaxFoldSeconds = 120;
constexpr double kMaxTrimMs = 700;

}  // namespace

std::optional<bool> RealAudioEngine::bluetoothLocked(const std::string& uid) {
  if (auto cached = btIsBluetooth_.find(uid); cached != btIsBluetooth_.end()) return cached->second;
  auto id = RealEngineHAL::deviceID(uid);
  if (!id) return std::nullopt;
  const uint32_t transport = RealEngineHAL::transportType(*id);
  const bool bluetooth = transport == RealEngineHAL::kTransportBluetooth || transport == RealEngineHAL::kTransportBluetoothLE;
  btIsBluetooth_[uid] = bluetooth;
  return bluetooth;
}

void RealAudioEngine::rebuildPlan() {
  // Not re-entrant: a caller holding buildLock would deadlock here.
  assert(!BuildLockGuard::heldHere());
  BuildLockGuard build(buildLock_);
  ++rebuilds_;

  // 1. Nothing to play: no plan.
  if (!lastLayout_ || !lastState_) {
    core_.publish(nullptr);
    layoutStatusCache_.reset();
    return;
  }
  const EngineState& state = *lastState_;
  const AggregateLayout& layout = *lastLayout_;

  // 2. The trim-velocity fold.
  const uint64_t now = hostNow();
  if (lastVelFoldHost_ != 0 && !trimVelocityMsPerSec_.empty()) {
    const double dt = double(int64_t(now - lastVelFoldHost_)) / 1e9;
    if (dt > kMinFoldSeconds && dt < kMaxFoldSeconds) {
      for (const auto& [uid, velocity] : trimVelocityMsPerSec_) {
        if (velocity == 0) continue;
        const double current = syncTrimMs_.count(uid) ? syncTrimMs_[uid] : 0.0;
        const double next = std::clamp(current + dt * velocity, 0.0, kMaxTrimMs);
        syncTrimMs_[uid] = next;
        appliedSinceMs_[uid] += next - current;
      }
    }
  }
  if (!trimVelocityMsPerSec_.empty()) lastVelFoldHost_ = now;

  RenderPlanArgs args;
  args.state = state;
  // 3.
  args.alignmentMs = effectiveAlignment(state);
  // 4. Pilot carriers of the routed local devices; the Bluetooth flag is cached once read.
  for (const auto& d : state.devices) {
    if (d.channels.empty() || d.isNetworkNode()) continue;
    args.pilotCarriers[d.uid] = EngineSelection::pilotCarrierHz(bluetoothLocked(d.uid).value_or(false));
  }
  lastPilotCarriers_ = args.pilotCarriers;
  // 5.
  args.bassPolarity = loadDoubleMap("bass.polarity");
  args.ambienceAmount = Settings::standard().doubleForKey("ambience.amount");
  // 6.
  {
    std::lock_guard<std::mutex> l(tapMapLock_);
    args.tapMap = tapMap_;
  }
  // 7. What the render kernel last reported of the layout glide.
  if (auto front = core_.currentFront()) {
    args.layoutRampKernel.gen = front->bus.kernelPlanGenWord.load(std::memory_order_acquire);
    args.layoutRampKernel.e = std::bit_cast<float>(front->bus.kernelLayoutEBits.load(std::memory_order_acquire));
  }
  // 8.
  args.channelOffset = layout.channelOffset;
  args.tapOutputChannels = layout.tapInputChannels;
  args.totalOutputChannels = layout.totalOutputChannels;
  args.sampleRate = layout.sampleRate;
  args.roomEQ = roomEQByUID_;
  args.levelDB = calLevelDB_;
  args.loudnessScalar = lastVolumeScalar_;
  args.pilotGains = pilotGainMul_;
  args.capability = capabilityMap_;
  args.heightVirtual = state.heightVirtual;
  args.additive = state.additiveMix;
  args.lfeCinema = state.lfeCinema;
  args.trimVelocities = trimVelocityMsPerSec_;
  args.failedOver = failedOverUIDs_;
  args.netLanes = netLaneMap_;
  args.netSlots = netSlotMap_;
  args.layoutRender = layoutSwitch_;
  args.layoutForce = false;
  auto plan = buildRenderPlan(args, carriedStates_, &layoutMemory_, &layoutRampMemory_);
  // 9. Publish.
  core_.publish(plan);
  layoutStatusCache_ = plan ? plan->layoutStatus : std::nullopt;
  core_.coupleLayoutSectors(plan && plan->layoutEngaged);
  publishTapLatency();
}
