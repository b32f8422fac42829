/*
 * Replaces a map's optional channels with plain integers, using -1 for absent, and can then mark
 * those a narrower tap lacks in the same way.
 */
#include "model/TapIndices.hpp"

#include <algorithm>

// Centre 2, LFE 3 and surrounds 4 and 5 give a bedWidth of 6.
TapIndices::TapIndices(const TapMap& m)
    : center(m.center),
      lfe(m.lfe),
      leftSurround(m.leftSurround),
      rightSurround(m.rightSurround),
      rearLeft(m.rearLeft.value_or(-1)),
      rearRight(m.rearRight.value_or(-1)),
      wideLeft(m.wideLeft.value_or(-1)),
      wideRight(m.wideRight.value_or(-1)),
      topL0(m.topsLeft[0].value_or(-1)),
      topL1(m.topsLeft[1].value_or(-1)),
      topL2(m.topsLeft[2].value_or(-1)),
      topR0(m.topsRight[0].value_or(-1)),
      topR1(m.topsRight[1].value_or(-1)),
      topR2(m.topsRight[2].value_or(-1)),
      bedWidth(std::max({m.center, m.lfe, m.leftSurround, m.rightSurround}) + 1) {}

TapIndices TapIndices::limitedTo(int inputChannels) const {
  TapIndices out = *this;
  // These pointers reach into the copy, so this object is unchanged. With 6 input channels, index
  // 5 stays and 6 becomes -1.
  for (int* v : {&out.center, &out.lfe, &out.leftSurround, &out.rightSurround, &out.rearLeft,
                 &out.rearRight, &out.wideLeft, &out.wideRight, &out.topL0, &out.topL1,
                 &out.topL2, &out.topR0, &out.topR1, &out.topR2})
    if (*v >= inputChannels) *v = -1;
  return out;
}
