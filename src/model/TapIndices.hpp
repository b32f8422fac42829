#pragma once
// TapIndices: a TapMap flattened into plain integers for the render kernel (−1 for every absent
// channel). A render plan keeps two (`tapIdx`, `demoIdx`). Field order is part of the contract.
// Trivially copyable; any thread, the real-time one included.
#include "model/TapMap.hpp"
#include "platform/DeclaredFields.hpp"

// The indices, then bedWidth = max(centre, LFE, surrounds) + 1.
#define TAP_INDICES_FIELDS(F) \
  F(int, center, = -1) \
  F(int, lfe, = -1) \
  F(int, leftSurround, = -1) \
  F(int, rightSurround, = -1) \
  F(int, rearLeft, = -1) \
  F(int, rearRight, = -1) \
  F(int, wideLeft, = -1) \
  F(int, wideRight, = -1) \
  F(int, topL0, = -1) \
  F(int, topL1, = -1) \
  F(int, topL2, = -1) \
  F(int, topR0, = -1) \
  F(int, topR1, = -1) \
  F(int, topR2, = -1) \
  F(int, bedWidth, = 0)

struct TapIndices {
  DECLARED_FIELDS(TAP_INDICES_FIELDS)

  TapIndices() = default;
  explicit TapIndices(const TapMap& map);

  bool operator==(const TapIndices&) const = default;

  // A copy in which every index at or past inputChannels (a tap narrower than the map) is −1;
  // bedWidth is kept. Use it before reading tap channels by these indices.
  TapIndices limitedTo(int inputChannels) const;
  // True when centre, LFE and both surrounds are all present (≥ 0).
  bool hasBed() const { return center >= 0 && lfe >= 0 && leftSurround >= 0 && rightSurround >= 0; }
};
