#pragma once
// StageLayout: the stage's fixed places. Speaker slots 0 … 7 come from a table and slots 8 and
// up lie on shrinking rings around the stage centre; eight zone slots lie on an ellipse near the
// walls. Stage coordinates are fractions: x from the left wall (0) to the right (1), y from the
// front (0) to the back (1). Pure; any thread.
#include <array>
#include <optional>
#include <set>
#include <vector>

namespace StageLayout {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// The number of speaker slots that are searched (0 … 63) and of zone slots (0 … 7).
inline constexpr int kSlotCount = 64;
inline constexpr int kZoneSlotCount = 8;
// A point is free when its clearance against the occupied points is at least this.
inline constexpr double kFreeClearance = 0.04;

// Slots 0 … 7.
extern const std::array<Point, 8> slots;

// Speaker slot i (any i ≥ 0; 8 and up on the rings).
Point position(int index);
// Zone slot i, taken modulo 8.
Point zonePosition(int index);
// The first speaker slot 0 … 63 whose x and y both lie less than 0.02 from the point.
std::optional<int> slotIndex(Point near);
// The first zone slot 0 … 7 whose x and y both lie less than 0.02 from the point.
std::optional<int> zoneIndex(Point near);
// The smallest Chebyshev distance from the point to the occupied points (infinity for none).
double clearance(Point point, const std::vector<Point>& occupied);
// The first unused slot that is free against occupied; else the unused slot with the largest
// clearance (the earliest on a tie); 64 when every slot 0 … 63 is used.
int firstFree(const std::set<int>& used, const std::vector<Point>& occupied);
// The first zone slot free against occupied; else the one with the largest clearance.
int firstFreeZone(const std::vector<Point>& occupied);

}  // namespace StageLayout
