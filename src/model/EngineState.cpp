/*
 * Recognises network nodes by uid and trims their channels to given lane counts on a copy of the
 * state.
 */
#include "model/EngineState.hpp"

bool DeviceRenderState::isNetworkNode() const { return uid.rfind("net:", 0) == 0; }

EngineState EngineState::trimmingNetLanes(const std::map<std::string, int>& laneCounts) const {
  EngineState copy = *this;
  for (auto& device : copy.devices) {
    if (!device.isNetworkNode()) continue;
    auto it = laneCounts.find(device.uid);
    if (it == laneCounts.end()) continue;
    const int lanes = it->second;
    std::vector<ChannelRender> kept;
    // A count of 2 keeps indexes 0 and 1; zero empties the list.
    for (const auto& c : device.channels)
      if (c.index < lanes) kept.push_back(c);
    device.channels = std::move(kept);
  }
  return copy;
}
