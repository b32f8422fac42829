#pragma once
// Preset: a speaker's voicing preset, stored by its word ("Music", "Movie", "Night", "Party").
// Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class Preset : std::uint8_t { music, movie, night, party };

inline constexpr std::array<Preset, 4> allPresets = {Preset::music, Preset::movie, Preset::night,
                                                     Preset::party};

std::string_view toRaw(Preset preset);
template <>
std::optional<Preset> fromRaw<Preset>(std::string_view text);
