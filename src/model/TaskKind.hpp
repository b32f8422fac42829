#pragma once
// TaskKind: the engine's maintenance tasks ("cal" Calibrate, "tun" Tune, "reb" Rebuild).
// Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class TaskKind : std::uint8_t { cal, tun, reb };

inline constexpr std::array<TaskKind, 3> allTaskKinds = {TaskKind::cal, TaskKind::tun,
                                                         TaskKind::reb};

std::string_view toRaw(TaskKind kind);
template <>
std::optional<TaskKind> fromRaw<TaskKind>(std::string_view text);
// "Calibrate", "Tune", "Rebuild".
std::string_view displayName(TaskKind kind);
