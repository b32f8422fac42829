#include "store/rules/StageLayout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace StageLayout {

namespace {

constexpr double kNearSlot = 0.02;

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

}  // namespace

const std::array<Point, 8> slots = {Point{0.325, 0.42}, Point{0.5, 0.525}, Point{0.165, 0.565}, Point{0.705, 0.44},
                                    Point{0.845, 0.545}, Point{0.6, 0.36},  Point{0.26, 0.33},   Point{0.78, 0.33}};

Point position(int index) {
  if (index >= 0 && index < static_cast<int>(slots.size())) return slots[static_cast<std::size_t>(index)];
  int a = std::max(index, 8) - 8;
  int ring = a / 12;
  int step = a % 12;
  double scale = std::pow(0.62, ring);
  double theta = radians(90.0 + 30.0 * step + 15.0 * ring);
  return {std::clamp(0.5 + 0.44 * scale * std::cos(theta), 0.06, 0.94),
          std::clamp(0.5 + 0.40 * scale * std::sin(theta), 0.08, 0.92)};
}

Point zonePosition(int index) {
  int i = ((index % kZoneSlotCount) + kZoneSlotCount) % kZoneSlotCount;
  double theta = radians(112.5 + 45.0 * i);
  return {std::clamp(0.5 + 0.48 * std::cos(theta), 0.05, 0.95), std::clamp(0.5 + 0.45 * std::sin(theta), 0.07, 0.93)};
}

namespace {

bool near(Point a, Point b) { return std::abs(a.x - b.x) < kNearSlot && std::abs(a.y - b.y) < kNearSlot; }

}  // namespace

std::optional<int> slotIndex(Point point) {
  for (int i = 0; i < kSlotCount; ++i) {
    if (near(position(i), point)) return i;
  }
  return std::nullopt;
}

std::optional<int> zoneIndex(Point point) {
  for (int i = 0; i < kZoneSlotCount; ++i) {
    if (near(zonePosition(i), point)) return i;
  }
  return std::nullopt;
}

double clearance(Point point, const std::vector<Point>& occupied) {
  double smallest = std::numeric_limits<double>::infinity();
  for (const Point& o : occupied) smallest = std::min(smallest, std::max(std::abs(point.x - o.x), std::abs(point.y - o.y)));
  return smallest;
}

namespace {

// The first of count slots (none skipped) free against occupied; else the one with the largest
// clearance, the earliest on a tie; `none` when every slot is skipped.
template <class PositionOf, class Skip>
int firstFreeOf(int count, PositionOf positionOf, Skip skip, const std::vector<Point>& occupied, int none) {
  int best = none;
  double bestClearance = -1;
  for (int i = 0; i < count; ++i) {
    if (skip(i)) continue;
    double c = clearance(positionOf(i), occupied);
    if (c >= kFreeClearance) return i;
    if (c > bestClearance) {
      best = i;
      bestClearance = c;
    }
  }
  return best;
}

}  // namespace

int firstFree(const std::set<int>& used, const std::vector<Point>& occupied) {
  return firstFreeOf(kSlotCount, position, [&](int i) { return used.count(i) > 0; }, occupied, kSlotCount);
}

int firstFreeZone(const std::vector<Point>& occupied) {
  return firstFreeOf(kZoneSlotCount, zonePosition, [](int) { return false; }, occupied, 0);
}

}  // namespace StageLayout
