/*
 * Formats one tap lookup and one scan as text, with line() writing each output.
 */
#include "model/DiscoveryDump.hpp"

#include "platform/Text.hpp"

namespace DiscoveryDump {

std::string line(const RealOutputDevice& d) {
  // The cast drops the fraction of the rate, so 44100.0 prints as 44100.
  return d.name + " | " + d.uid + " | " + std::to_string(d.channels) + " ch | " +
         std::to_string(static_cast<long long>(d.sampleRate)) + " Hz | " + std::string(toRaw(d.transport)) +
         " | " + Text::format("%.1f ms", d.latencyMs);
}

std::string report(AudioSystemDiscovery& discovery) {
  // Looked up once so that presence and uid describe the same moment.
  auto tap = discovery.tapLookup();
  std::string out = std::string("tapPresent: ") + (tap ? "true" : "false") + " tapUID: " + (tap ? tap->uid : "-");
  for (const auto& d : discovery.scan()) out += "\n" + line(d);
  return out;
}

}  // namespace DiscoveryDump
