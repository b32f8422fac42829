#pragma once
// DiscoveryDump: the device dump report (the DISCOVERY_DUMP launch mode): the tap's presence and
// uid, then one line per scanned output. Main thread.
#include <string>

#include "model/AudioSystemDiscovery.hpp"

namespace DiscoveryDump {

// "tapPresent: true|false tapUID: <uid>|-", then per device
// "<name> | <uid> | <channels> ch | <rate> Hz | <transport> | <latency> ms", joined by line
// feeds (no final line feed).
std::string report(AudioSystemDiscovery& discovery);

// One device line.
std::string line(const RealOutputDevice& device);

}  // namespace DiscoveryDump
