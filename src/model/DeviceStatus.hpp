#pragma once
// DeviceStatus: a speaker's presence ("connected", "ready", "asleep", "lost"). A held device is
// `ready`; the Setup sheet counts connected and ready as awake. Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class DeviceStatus : std::uint8_t { connected, ready, asleep, lost };

inline constexpr std::array<DeviceStatus, 4> allDeviceStatuses = {
    DeviceStatus::connected, DeviceStatus::ready, DeviceStatus::asleep, DeviceStatus::lost};

std::string_view toRaw(DeviceStatus status);
template <>
std::optional<DeviceStatus> fromRaw<DeviceStatus>(std::string_view text);

// True for connected and ready.
constexpr bool isAwake(DeviceStatus s) {
  return s == DeviceStatus::connected || s == DeviceStatus::ready;
}
