#pragma once
// ConsoleMode: what the main window shows: listening, tuning or the engineer's panels ("listen",
// "tune", "engineer"). The store holds it; the window's mode switcher and menus set it. Pure.
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class ConsoleMode : std::uint8_t { listen, tune, engineer };

std::string_view toRaw(ConsoleMode mode);
template <>
std::optional<ConsoleMode> fromRaw<ConsoleMode>(std::string_view text);
