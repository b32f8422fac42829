#pragma once
// The canonical room drawing's rules without a toolkit: the eight seats in room units, the
// projection onto the canvas, the fold cascade and the fold curves, and each seat's mark,
// label colour, help, accessible name and value. Any thread.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "model/Role.hpp"
#include "model/SpeakerDevice.hpp"
#include "uilogic/ColourTokens.hpp"

namespace CanonicalRoomRules {

inline constexpr double kCanvasHeight = 205;
inline constexpr double kHitDiameter = 24;
inline constexpr double kLabelRise = 14;
inline constexpr double kCurveLift = 14;

struct Seat {
  Role role;
  double rx, ry, rz;
};
// The seat table, in drawing order.
const std::array<Seat, 8>& seats();
const Seat& seat(Role role);
// The roles a seat nobody covers folds into, first choice first.
const std::vector<Role>& cascade(Role role);

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// A room point (x, y, z) on a canvas width × height.
Point project(double x, double y, double z, double width, double height);
Point project(const Seat& seat, double width, double height);
// The listener's place.
Point listener(double width, double height);

// The roles this device plays: the union of its channels' roles.
RoleSet lit(const SpeakerDevice& device);
// The layout name of a source mode: every "discrete " removed.
std::string layoutName(const std::string& sourceMode);

struct Fold {
  Role from, to;
  Point start, control, end;
};
// The fold curves: for each uncovered seat (TL and TR only with heights), one quadratic curve to
// the first covered role of its cascade; none when its cascade is all uncovered.
std::vector<Fold> folds(RoleSet covered, bool heights, double width, double height);

enum class Mark { lit, coveredElsewhere, noCarrier };
Mark mark(Role role, RoleSet lit, RoleSet covered);
// The role code's colour: D.ink lit, D.ink2 covered elsewhere, D.ink3 otherwise.
const ColourToken& labelColour(Mark mark);
std::string help(Mark mark, Role role, const std::string& deviceName, bool discrete);
// plainWithCode + " seat".
std::string accessibleName(Role role);
// "this speaker", "covered elsewhere" or "no carrier".
std::string accessibleValue(Mark mark);
// "Auditions this role" when lit and live, else empty.
std::string accessibleHint(Mark mark, bool live);

// The legend's third item: "folds away" for a discrete source, else "no carrier".
std::string legendThird(bool discrete);
std::string caption(bool live, const std::string& deviceName);

}  // namespace CanonicalRoomRules
