#pragma once
// DeviceKind: what sort of speaker a device is, drawn on the stage by it ("portable", "laptop",
// "homepod", "soundbar", "mini", "woofer"). Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class DeviceKind : std::uint8_t { portable, laptop, homepod, soundbar, mini, woofer };

inline constexpr std::array<DeviceKind, 6> allDeviceKinds = {
    DeviceKind::portable, DeviceKind::laptop, DeviceKind::homepod,
    DeviceKind::soundbar, DeviceKind::mini,   DeviceKind::woofer};

std::string_view toRaw(DeviceKind kind);
template <>
std::optional<DeviceKind> fromRaw<DeviceKind>(std::string_view text);
