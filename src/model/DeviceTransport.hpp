#pragma once
// DeviceTransport: how an output device is attached. The raw value is the word shown to the user
// as a speaker's `conn` ("Built-in", "USB", "Bluetooth", "AirPlay", "Wired", "Wi-Fi node").
// Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class DeviceTransport : std::uint8_t { builtIn, usb, bluetooth, airplay, other, network };

inline constexpr std::array<DeviceTransport, 6> allDeviceTransports = {
    DeviceTransport::builtIn, DeviceTransport::usb,   DeviceTransport::bluetooth,
    DeviceTransport::airplay, DeviceTransport::other, DeviceTransport::network};

std::string_view toRaw(DeviceTransport transport);
template <>
std::optional<DeviceTransport> fromRaw<DeviceTransport>(std::string_view text);
