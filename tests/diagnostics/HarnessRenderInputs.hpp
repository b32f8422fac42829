#pragma once
// Inputs the offline-render tests share: the two lanes' roles (left, right) and a repeatable
// noise within ±0.1 from a seed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/Role.hpp"

inline const std::vector<RoleSet> kLR = {RoleSet{Role::L}, RoleSet{Role::R}};

inline std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = 0.2f * (float(seed >> 8) / float(1u << 24) - 0.5f);
  }
  return x;
}
