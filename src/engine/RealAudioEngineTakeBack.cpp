// RealAudioEngine's take-back of outputs that left the playing array and are back: the array
// device keeps each member's place (its ports, its channels in the layout and the plan) while
// the member is away, so a returning output is only linked to that place again. Nothing stops:
// the speakers that stayed play on, where a restart would leave them a gap. Main thread.
#include "engine/RealAudioEngine.hpp"
#include "model/NodeUid.hpp"
#include "platform/audio/AudioSystem.hpp"

bool RealAudioEngine::takeBack(const std::vector<std::string>& uids) {
  if (uids.empty() || !isRunning()) return false;
  const std::optional<AggregateLayout> layout = lastLayout();
  if (!layout) return false;
  // A network node plays through its sender, never through the array device; an output that
  // was not in the array when it started has no place in it.
  for (const auto& uid : uids) {
    if (isNodeUid(uid) || !layout->channelOffset.count(uid)) return false;
  }
  auto sys = sharedAudioSystem();
  for (const auto& uid : uids) {
    if (sys->relinkArrayMember(layout->aggregateID, uid) != AudioError::ok) return false;
  }
  normalizeReturnedVolumes(uids);
  // The plan already carries them (the request that listed them again was applied); rebuilt so
  // the published latency counts the returned devices' own.
  rebuildPlan();
  return true;
}
