// Raw values of the model's small enumerations (Preset, DeviceStatus, DeviceKind, TaskKind,
// AzimuthSource, DeviceTransport, ConsoleMode).
#include <array>
#include <cstddef>

#include "model/AzimuthSource.hpp"
#include "model/ConsoleMode.hpp"
#include "model/DeviceKind.hpp"
#include "model/DeviceStatus.hpp"
#include "model/DeviceTransport.hpp"
#include "model/Preset.hpp"
#include "model/TaskKind.hpp"

namespace {

// A text's position in its table is the numeric value of its case, so each table must follow the
// declaration order of its enumeration, counting from 0. The comparison is exact: "Music" is found
// at 0, "music" nowhere.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& raws, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (raws[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Preset::night has the value 2 and so reads "Night". An entry left out of a table still compiles:
// the last place then holds an empty text, which an empty input would match.
constexpr std::array<std::string_view, 4> kPresets = {"Music", "Movie", "Night", "Party"};
constexpr std::array<std::string_view, 4> kStatuses = {"connected", "ready", "asleep", "lost"};
constexpr std::array<std::string_view, 6> kKinds = {"portable", "laptop", "homepod",
                                                    "soundbar", "mini",   "woofer"};
// Shares its indices with kTaskNames below, so the two must be edited together: 0 is "cal" here
// and "Calibrate" there.
constexpr std::array<std::string_view, 3> kTasks = {"cal", "tun", "reb"};
constexpr std::array<std::string_view, 3> kTaskNames = {"Calibrate", "Tune", "Rebuild"};
constexpr std::array<std::string_view, 3> kConsoleModes = {"listen", "tune", "engineer"};
constexpr std::array<std::string_view, 2> kAzimuthSources = {"drawn", "role"};
constexpr std::array<std::string_view, 6> kTransports = {"Built-in", "USB",   "Bluetooth",
                                                         "AirPlay",  "Wired", "Wi-Fi node"};

// Turns a case into a table index with no range check, so the value must be one of the declared
// cases.
template <class E>
constexpr std::size_t idx(E e) {
  return static_cast<std::size_t>(e);
}

}  // namespace

// The view points into a string literal, so it stays valid for the life of the process.
std::string_view toRaw(Preset p) { return kPresets[idx(p)]; }
template <>
std::optional<Preset> fromRaw<Preset>(std::string_view t) {
  return lookup<Preset>(kPresets, t);
}

std::string_view toRaw(DeviceStatus s) { return kStatuses[idx(s)]; }
template <>
std::optional<DeviceStatus> fromRaw<DeviceStatus>(std::string_view t) {
  return lookup<DeviceStatus>(kStatuses, t);
}

std::string_view toRaw(DeviceKind k) { return kKinds[idx(k)]; }
template <>
std::optional<DeviceKind> fromRaw<DeviceKind>(std::string_view t) {
  return lookup<DeviceKind>(kKinds, t);
}

std::string_view toRaw(ConsoleMode m) { return kConsoleModes[idx(m)]; }
template <>
std::optional<ConsoleMode> fromRaw<ConsoleMode>(std::string_view t) {
  return lookup<ConsoleMode>(kConsoleModes, t);
}

std::string_view toRaw(TaskKind k) { return kTasks[idx(k)]; }
template <>
std::optional<TaskKind> fromRaw<TaskKind>(std::string_view t) {
  return lookup<TaskKind>(kTasks, t);
}
// One-way text for people: fromRaw<TaskKind> reads "tun" back but not "Tune".
std::string_view displayName(TaskKind k) { return kTaskNames[idx(k)]; }

std::string_view toRaw(AzimuthSource s) { return kAzimuthSources[idx(s)]; }
template <>
std::optional<AzimuthSource> fromRaw<AzimuthSource>(std::string_view t) {
  return lookup<AzimuthSource>(kAzimuthSources, t);
}

std::string_view toRaw(DeviceTransport t) { return kTransports[idx(t)]; }
template <>
std::optional<DeviceTransport> fromRaw<DeviceTransport>(std::string_view t) {
  return lookup<DeviceTransport>(kTransports, t);
}
