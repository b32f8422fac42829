#pragma once
// AzimuthSource: where a device's azimuth comes from: drawn on the stage, or implied by its role.
// Pure; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class AzimuthSource : std::uint8_t { drawn, role };

std::string_view toRaw(AzimuthSource source);
template <>
std::optional<AzimuthSource> fromRaw<AzimuthSource>(std::string_view text);
