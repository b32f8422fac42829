/*
 * Builds a grading sample from a node's shared poller, filling in the silence only when its
 * presence is asleep, so otherwise that field keeps its default.
 */
#include "nodes/find/GradeSampling.hpp"

#include "nodes/find/Probe.hpp"

namespace GradeSampling {

GradeSample::NodeSample nodeSample(const std::string& uid) {
  auto probe = NetNodeProbe::forNode(uid);
  const NetNodeTelemetry t = probe->telemetry();
  const Lifecycle::Presence p = probe->presence();
  GradeSample::NodeSample n;
  n.seen = probe->seen();
  n.mode = t.mode;
  n.derrUs = t.derrUs;
  n.fillMs = t.fillMs;
  if (p.kind == Lifecycle::Presence::Kind::asleep) n.silentS = p.silentS;
  return n;
}

}  // namespace GradeSampling
