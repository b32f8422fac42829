#pragma once
// Zone rules: a whole-home zone plays the array's programme a fixed lag behind it. The lag in
// force is cut so that it fits, with the node's own pipeline delay, in the node's 650 ms playout
// budget; the whole-home step delays the array by the largest zone lag so the zones keep time
// with it. Pure rules; any thread.
#include <optional>
#include <string>
#include <vector>

#include "nodes/link/Transport.hpp"

namespace NetNode {

// A node's playout budget: zone lag + jitter margin + pipeline delay stay within it.
constexpr int kPlayoutBudgetMs = 650;
// The pipeline delay assumed for a node that never reported one.
constexpr int kDefaultPipeMs = 210;
constexpr int kMinZoneLagInForceMs = 150;

// A node's pipeline delay in whole ms from its poller's reading (halves away from zero);
// 210 without one.
int pipeMsFromReading(std::optional<double> pipeMs);

// The zone lag in force: 0 when the pipeline delay is above 650; else the setting raised to
// at least 150, then lowered to at most 650 − max(pipeline delay, 0).
int effectiveZoneLagMs(int setting, int pipeMs);

// The whole-home step: 0 when the switch is off, video mode is on or there is no zone lag; else
// the largest zone lag.
int wholeHomeStepMs(bool on, bool videoMode, const std::vector<int>& zoneLags);

// True when the node is listed with `zone` set and is not the primary node (with no primary, a
// listed zone is a zone). Reads the node list.
bool isZone(const std::string& uid);
// The node's pipeline delay from its poller's reading.
int zonePipeMs(const ProbeFacts& facts);
// The zone lag in force of a node: that of its entry's setting with its pipeline delay when it
// is a zone, else 0.
int zoneLagMs(const std::string& uid, const ProbeFacts& facts);

}  // namespace NetNode
