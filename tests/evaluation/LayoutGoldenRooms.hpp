/*
 * Builds the device lists of fixed rooms as plain data, without planning or rendering anything.
 * Single-channel devices come from one(), and devices with several channels are written out in
 * full. Lists are returned by value, so a test may change its own copy.
 */
#pragma once
// The six golden rooms and the five-front room, written from their tables for the plan tests.
#include <string>
#include <utility>
#include <vector>

#include "evaluation/layout/LayoutTypes.hpp"
#include "render/LayoutDecision.hpp"

namespace layout_rooms {

inline LayoutDev one(const std::string& uid, Role role, double tuneFLo = 30,
                     std::optional<double> az = std::nullopt) {
  return LayoutDev{uid, {{role}}, tuneFLo, false, az};
}

// Each device takes the defaults of one(), tuneFLo 30 and no azimuth, and keeps its place in the
// list.
inline std::vector<LayoutDev> roles(std::initializer_list<std::pair<const char*, Role>> list) {
  std::vector<LayoutDev> out;
  for (const auto& [uid, role] : list) out.push_back(one(uid, role));
  return out;
}

// F1 ... F6.
inline std::vector<std::pair<std::string, std::vector<LayoutDev>>> golden() {
  using enum Role;
  return {
      {"F1", roles({{"L", L}, {"R", R}})},
      {"F2", roles({{"L", L}, {"R", R}, {"C", C}})},
      {"F3", roles({{"L", L}, {"R", R}, {"C", C}, {"SUB", SUB}})},
      {"F4", roles({{"L", L}, {"R", R}, {"C", C}, {"RL", RL}, {"RR", RR}})},
      {"F5", roles({{"L", L}, {"R", R}, {"C", C}, {"RL", RL}, {"RR", RR}, {"TL", TL}, {"TR", TR}})},
      {"F6",
       {LayoutDev{"bar", {{L}, {C}, {R}}, 50, false, std::nullopt},
        LayoutDev{"box", {{RL}, {RR}}, 60, false, std::nullopt},
        LayoutDev{"phone", {{TL}, {TR}}, 120, false, std::nullopt}}},
  };
}

// R5: {L -30, L2 -16.10, C 0, R2 +16.10, R +30}.
inline std::vector<LayoutDev> r5() {
  // The inner pair shares one angle with opposite signs, which keeps the room symmetric about C.
  const double a = LayoutLaw::a16();
  return {one("L", Role::L, 30, -30.0), one("L2", Role::L, 30, -a), one("C", Role::C, 30, 0.0),
          one("R2", Role::R, 30, a), one("R", Role::R, 30, 30.0)};
}

}  // namespace layout_rooms
