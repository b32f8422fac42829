#pragma once
// CalSource: how the last calibration was measured, at this computer's microphone or by a
// phone at the seat (with the phone's name, possibly empty), and the one writer of the two
// user-defaults keys that record it. The Calibrate task writes it when it applies a run; the
// store's calibration read-outs read it back. Pure value; the writer may run on any normal
// thread (it touches only the settings).
#include <string>
#include <utility>

class Settings;

struct CalSource {
  enum class Kind { mac, phone };
  Kind kind = Kind::mac;
  std::string name;  // the phone's name; empty for the computer and for an unnamed phone

  static CalSource mac() { return {Kind::mac, {}}; }
  static CalSource phone(std::string name) { return {Kind::phone, std::move(name)}; }

  bool operator==(const CalSource&) const = default;
};

namespace CalSourceKeys {
inline constexpr char kSource[] = "cal.source";          // "mac" or "phone"
inline constexpr char kSourceName[] = "cal.sourceName";  // present only with "phone"
inline constexpr char kMac[] = "mac";
inline constexpr char kPhone[] = "phone";
}  // namespace CalSourceKeys

// Records the source: the host writes "cal.source" = "mac" and removes "cal.sourceName"; a phone
// writes "cal.source" = "phone" and "cal.sourceName" = its name.
void saveCalSource(const CalSource& source, Settings& settings);
