#pragma once
// The pacing rules of a node stream's send pass: how many whole packets the ring holds, and
// how many of them one pass may send. A pass may always send one render block plus one packet
// (10 packets with 512-frame blocks); when it comes late it may catch up with 16 packets per
// millisecond that passed since the previous pass, up to 4 ms. Pure, allocation-free; any
// thread.
#include <cstdint>

namespace NetNodeSenderPacing {

// Whole packets waiting: 0 when packetFrames ≤ 0 or avail ≤ 0, else
// min(avail ÷ packetFrames, ringFrames ÷ packetFrames).
int64_t duePackets(int64_t avail, int packetFrames, int ringFrames);

// Packets one pass may send: 0 when packetFrames ≤ 0 or due ≤ 0; otherwise
// min(due, ringFrames ÷ packetFrames, max(steady, burst)) with
// steady = ⌈(max(blockFrames, packetFrames) + packetFrames) ÷ packetFrames⌉ and
// burst = 16 × min(max(⌈max(elapsedUs, 0) ÷ 1000⌉, 1), 4).
int64_t passBudget(int64_t due, double elapsedUs, int blockFrames, int packetFrames, int ringFrames);

// The steady part of the budget alone.
int64_t steadyPackets(int blockFrames, int packetFrames);

}  // namespace NetNodeSenderPacing
