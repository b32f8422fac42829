#pragma once
// RealDFTPlans: the calling thread's real DFT set-ups, built once per size and kept for later
// calls on the same thread (the sizes used most recently; at most kKeptSizes, each of at most
// kMaxKeptSize points, so long transforms do not pin their memory). A plan handed out stays
// valid while the caller holds it, even when the thread's cache lets it go.
//
// Threads: worker threads only (measurement, tasks, offline evaluation). The first use of a
// size allocates, so never from a real-time thread: the extraction bus builds its own.
#include <memory>

#include "platform/dsp/RealDFT.hpp"

namespace RealDFTPlans {

inline constexpr int kKeptSizes = 6;
inline constexpr int kMaxKeptSize = 1 << 18;

// The plan for n points (n must satisfy RealDFT::supports); one thread's plans are never used
// by another thread.
std::shared_ptr<RealDFT> forThread(int n);

}  // namespace RealDFTPlans
