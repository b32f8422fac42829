#pragma once
// TapIndices: a TapMap flattened into plain integers for the render kernel (−1 for every absent
// channel). A render plan keeps two (`tapIdx`, `demoIdx`). Field order is part of the contract.
// Trivially copyable; any thread, the real-time one included.
#include "model/TapMap.hpp"

struct TapIndices {
  int center = -1;
  int lfe = -1;
  int leftSurround = -1;
  int rightSurround = -1;
  int rearLeft = -1;
  int rearRight = -1;
  int wideLeft = -1;
  int wideRight = -1;
  int topL0 = -1;
  int topL1 = -1;
  int topL2 = -1;
  int topR0 = -1;
  int topR1 = -1;
  int topR2 = -1;
  int bedWidth = 0;  // max(centre, LFE, surrounds) + 1

  TapIndices() = default;
  explicit TapIndices(const TapMap& map);

  bool operator==(const TapIndices&) const = default;

  // A copy in which every index at or past inputChannels (a tap narrower than the map) is −1;
  // bedWidth is kept. Use it before reading tap channels by these indices.
  TapIndices limitedTo(int inputChannels) const;
  // True when centre, LFE and both surrounds are all present (≥ 0).
  bool hasBed() const { return center >= 0 && lfe >= 0 && leftSurround >= 0 && rightSurround >= 0; }
};
