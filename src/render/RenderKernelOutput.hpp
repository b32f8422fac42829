#pragma once
// The render kernel's last steps for one device: writing its finished channels into the output
// buffer list, and the meters' sums of squares. Real-time safe: no allocation, no locks.
#include "platform/AudioBufferList.hpp"
#include "render/RenderPlan.hpp"

// Adds src into acc (n samples) and returns the sum of src's squares. With first set acc is
// not read: it becomes 0 + src (what a cleared acc would hold, a -0 sample included).
float addAndSquare(float* acc, const float* src, int n, bool first);
// The sum of x's squares (n samples), in the same lane order as addAndSquare.
float sumOfSquares(const float* x, int n);

// Writes frames [base, base + n) of the device's channels (bufs) into their output slots.
// Channels that sit side by side in an interleaved buffer go four or two at a time: four
// frames of four channels are transposed in registers and stored as one run per frame (of two
// channels, interleaved and stored in pairs). Channels are written in their order, so a slot
// two channels name holds the later one's samples, as one at a time would leave it.
void writeOutputs(const AudioBufferListView& output, const DevicePlan& dev, float* const* bufs, int count,
                  int base, int n);
