#pragma once
// LayoutGolden: the fixed inputs of the golden layout checks. Six device rooms, five synthetic
// programmes built only from seeded generators, the lane names and roles of a room, and the
// per-role reference signals a rendered lane is measured against. The recorded lane and plan
// fingerprints were taken from exactly these inputs: every seed, gain and window below is part
// of that record. Nothing is cached; every call synthesises afresh. Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "evaluation/layout/LayoutTypes.hpp"
#include "model/Role.hpp"

namespace LayoutGolden {

struct Fixture {
  std::string id;
  std::string name;
  std::vector<LayoutDev> devs;
};

struct Programme {
  std::string id;
  std::string name;
  LayoutInput input;
  bool discrete = false;  // a discrete surround bed, not a stereo pair
};

// The six rooms F1 ... F6.
const std::vector<Fixture>& fixtures();

// The separations of the golden cases: 0, 0.5, 1.
inline constexpr std::array<double, 3> separations = {0.0, 0.5, 1.0};

// The pan angles of the "pan" bursts in degrees: 0 ... 45 by 5.
const std::array<double, 10>& panOffsets();

// "dlg", "spsc", "pan", "d51", "d71", built afresh on every call.
std::vector<Programme> programmes();

// The "pan" programme swept toward R instead of L (centre to hard right).
LayoutInput panMirrored();

// One name per output channel of every device, device and channel order: the uid alone for a
// one-channel device, else uid + "." + the channel's role codes joined by "+".
std::vector<std::string> laneNames(const std::vector<LayoutDev>& devs);
// Parallel to laneNames: each channel's first role, L when it has none.
std::vector<Role> laneRoles(const std::vector<LayoutDev>& devs);

// Delivered lane sample d of a golden render (skip 24,000) carries input sample 23,232 + d.
inline constexpr int kReferenceFrom = 23232;

// What a lane of `role` should carry, sliced from input sample 23,232 for up to `count`
// samples; absent for a height role of a discrete programme. count >= 0.
std::optional<std::vector<float>> reference(Role role, const Programme& prog, int count);

struct Pair {
  int first = 0;
  int second = 0;
  std::vector<float> refFirst;
  std::vector<float> refSecond;
};
// The (L, R), (RL, RR), (TL, TR) lane pairs, in that order, whose lanes and references exist.
std::vector<Pair> pairs(const std::vector<Role>& roles, const Programme& prog, int count);

}  // namespace LayoutGolden
