#include "model/AudioServiceHealth.hpp"

#include <algorithm>
#include <mutex>

#include "platform/HostClock.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace AudioServiceHealth {

namespace {

struct Cache {
  std::mutex mutex;
  RegistrationReader reader;
  bool hasReading = false;
  std::optional<int> reading;
  std::uint64_t readAt = 0;  // host time of the reading
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::optional<int> airPlayRegistrations(double maxAge) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  const std::uint64_t now = HostClock::now();
  if (c.hasReading && maxAge > 0 && HostClock::secondsBetween(now, c.readAt) < maxAge) {
    return c.reading;
  }
  c.reading = c.reader ? c.reader() : std::nullopt;
  c.readAt = now;
  c.hasReading = true;
  return c.reading;
}

RegistrationReader setRegistrationReader(RegistrationReader reader) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  RegistrationReader previous = std::move(c.reader);
  c.reader = std::move(reader);
  c.hasReading = false;
  c.reading.reset();
  return previous;
}

int discoveryModuleCount(const std::vector<std::string>& moduleNames) {
  return int(std::count(moduleNames.begin(), moduleNames.end(), std::string(kDiscoveryModule)));
}

RegistrationReader systemReader() {
  return []() -> std::optional<int> {
    auto names = sharedAudioSystem()->loadedModuleNames();
    if (!names) return std::nullopt;
    return discoveryModuleCount(*names);
  };
}

void installSystemReaderOnce() {
  static std::once_flag once;
  std::call_once(once, [] { setRegistrationReader(systemReader()); });
}

Verdict verdict(std::optional<int> count) {
  const std::string head = "AirPlay audio registrations: ";
  if (!count) {
    return {false, head + "unreadable",
            "The audio system did not answer; it may be restarting. Switch away from Quillary and back to read "
            "it again."};
  }
  const std::string c = std::to_string(*count);
  if (*count == 0) return {true, head + c, "None held right now; nothing to reset."};
  if (*count == 1) return {true, head + c, "Normal — a freshly started computer holds one."};
  return {false, head + c,
          "At " + c +
              ". The system registers its AirPlay audio plug-in again at every audio-system restart, once per "
              "registration it already holds, so the count doubles each time (measured 1, 2, 4 across three "
              "restarts on 20 Oct 2026) and falls back to 1 only when the AirPlay service restarts. Every "
              "registration reconciles every audio notification again; a pile-up over a long uptime stalled "
              "every audio app on the computer this was found on. Reset brings it back to 1; anything playing over "
              "AirPlay stops."};
}

}  // namespace AudioServiceHealth
