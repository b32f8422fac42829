#pragma once
// LayoutKernelState: the render kernel's published layout block state, one byte 0…7.
// 1 engaged; 3 waiting for the bus because of a discrete input; 4 gliding in; 5 gliding out;
// 6 discrete-input wait while gliding out; 7 warming while gliding out; 0 and 2 are worded
// "warming". Bytes from 8 up name no state. Pure; any thread (real-time safe).
#include <cstdint>
#include <optional>

enum class LayoutKernelState : std::uint8_t {
  warming = 0,
  engaged = 1,
  warming2 = 2,
  discreteWait = 3,
  glideIn = 4,
  glideOut = 5,
  discreteWaitGlideOut = 6,
  warmingGlideOut = 7,
};

constexpr std::uint8_t toRaw(LayoutKernelState s) { return static_cast<std::uint8_t>(s); }
// None for bytes above 7. (The engine's reader maps none to the first case.)
constexpr std::optional<LayoutKernelState> layoutKernelStateFromRaw(std::uint8_t raw) {
  if (raw > 7) return std::nullopt;
  return static_cast<LayoutKernelState>(raw);
}
