#pragma once
// KeepAlive: the faint signal the render kernel adds to lane 0 of every node block, so a node
// whose programme is silent still receives a non-zero stream and its amplifier does not go to
// sleep. A 10 Hz sine at 5e-5 (about -86 dBFS): far below hearing and below the room's noise,
// yet never digital silence. Its phase follows the render index, so it is continuous across
// blocks and independent of how a cycle is cut.
//
// Threads: the IO thread (no allocation).
#include <cmath>
#include <cstdint>

namespace KeepAlive {

inline constexpr double kLevel = 5e-5;
inline constexpr double kHz = 10.0;

// Adds the keep-alive to lane 0 of n interleaved frames (lanes per frame) whose first frame is
// render frame renderIndex.
inline void add(float* stage, int lanes, int n, int64_t renderIndex, double sampleRate) {
  if (!stage || lanes <= 0 || sampleRate <= 0) return;
  const int64_t period = std::llround(sampleRate / kHz);
  int64_t pos = renderIndex % period;
  const double step = 6.283185307179586 / double(period);
  for (int f = 0; f < n; ++f) {
    stage[size_t(f) * size_t(lanes)] += float(kLevel * std::sin(step * double(pos)));
    if (++pos == period) pos = 0;
  }
}

}  // namespace KeepAlive
