#pragma once
// GradeSampling: the grading rule's node sample read from a node's status poller (seen, mode,
// servo error, fill, and the silence while asleep). Shared by the store and the headless node
// instrument. Any normal thread (takes the poller's lock for short copies).
#include <string>

#include "model/Grade.hpp"

namespace GradeSampling {

// The node sample of uid's poller (NetNodeProbe::forNode): three separate reads, so the fields
// need not come from one instant.
GradeSample::NodeSample nodeSample(const std::string& uid);

}  // namespace GradeSampling
