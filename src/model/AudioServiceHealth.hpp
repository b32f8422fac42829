#pragma once
// AudioServiceHealth: how many AirPlay audio registrations the system audio service holds, and
// the verdict the Setup extras and the self-test show about that count.
//
// Here the registrations are the AirPlay sink-discovery modules the PipeWire daemon has loaded
// (systemReader()); until a reader is installed with setRegistrationReader the count is
// unreadable (none). Any thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace AudioServiceHealth {

struct Verdict {
  bool fine = false;  // whether the count is normal
  std::string headline;
  std::string explanation;
  bool operator==(const Verdict&) const = default;
};

// Reads the count afresh; none when the service does not answer.
using RegistrationReader = std::function<std::optional<int>()>;

// The registration count. A cached reading younger than maxAge seconds is answered when
// maxAge > 0; otherwise the count is read afresh and cached with its time. Under one lock.
std::optional<int> airPlayRegistrations(double maxAge);

// Installs the reader (an empty function restores the default, which answers none) and drops
// the cached reading. Returns the previous reader so that a caller can put it back.
RegistrationReader setRegistrationReader(RegistrationReader reader);

// The module that discovers AirPlay sinks and registers them with the daemon.
inline constexpr const char* kDiscoveryModule = "libpipewire-module-raop-discover";
// How many of the loaded modules are that discovery module.
int discoveryModuleCount(const std::vector<std::string>& moduleNames);
// The reader of this system: the discovery modules the process's audio system has loaded; none
// when the audio server does not answer.
RegistrationReader systemReader();
// Installs systemReader() the first time it is called; later calls do nothing.
void installSystemReaderOnce();

// The verdict for a count (none = unreadable). Pure.
Verdict verdict(std::optional<int> count);

}  // namespace AudioServiceHealth
