#pragma once
// GradeClass: how a member of the array plays, the class of its grade. The raw value is the wire
// word the web remote, the room-health record and the self-tests carry. The store grades, the
// node side turns a class into its health class, diagnostics print it. Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/RawValue.hpp"

enum class GradeClass : std::uint8_t {
  array,       // "array": in sample sync inside the array bound
  bestEffort,  // "best_effort": Bluetooth, or a local output reporting over 40 ms
  steering,    // "steering": a node that answers but is not deadline-locked
  held,        // "held": kept out of play (new to the scene, or held by the link budget)
  parked,      // "parked": parked by video mode
  lost,        // "lost": dropped from the system
  unseen,      // "unseen": a node that does not answer its probes
  zone         // "zone": a node playing as a zone behind the array
};

inline constexpr std::array<GradeClass, 8> allGradeClasses = {
    GradeClass::array,  GradeClass::bestEffort, GradeClass::steering, GradeClass::held,
    GradeClass::parked, GradeClass::lost,       GradeClass::unseen,   GradeClass::zone};

std::string_view toRaw(GradeClass cls);
template <>
std::optional<GradeClass> fromRaw<GradeClass>(std::string_view text);
