/*
 * Counts the loaded copies of the audio service's AirPlay discovery module and words the result
 * for the user. The count comes through a replaceable reader, kept with its last reading behind
 * one mutex; until a reader is set, the count is none and the verdict reads "unreadable".
 */
#include "model/AudioServiceHealth.hpp"

#include <algorithm>
#include <mutex>

#include "platform/HostClock.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace AudioServiceHealth {

namespace {

// hasReading is separate from reading because a failed read is remembered too, as a reading of
// none.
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

// maxAge is in seconds: with 5, a reading 3 s old is returned as it is, while 0 or less forces a
// new one. The reader runs with the lock held, so it must not call back into this function or
// setRegistrationReader().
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

// Hands back the old reader so the caller can restore it, and drops the reading so that the next
// call asks the new one.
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
    // No answer stays none rather than 0, which would read as "nothing loaded".
    if (!names) return std::nullopt;
    return discoveryModuleCount(*names);
  };
}

// Only the first call installs, so a reader set after it is not overwritten by later calls.
void installSystemReaderOnce() {
  static std::once_flag once;
  std::call_once(once, [] { setRegistrationReader(systemReader()); });
}

// The first field is true only for a count of 0 or 1; an unreadable count is false as well.
Verdict verdict(std::optional<int> count) {
  const std::string head = "AirPlay audio registrations: ";
  if (!count) {
    return {false, head + "unreadable",
            "The audio system did not answer; it may be restarting. Switch away from Quillary and back to read "
            "it again."};
  }
  const std::string c = std::to_string(*count);
  if (*count == 0)
    return {true, head + c, "None loaded: the audio service is not looking for AirPlay receivers; nothing to reset."};
  if (*count == 1) return {true, head + c, "Normal \u2014 the audio service looks for AirPlay receivers once."};
  return {false, head + c,
          "At " + c + ". The audio service (PipeWire) has its AirPlay discovery loaded " + c +
              " times where once is enough; each copy looks for AirPlay receivers on its own and adds an output for "
              "every receiver it finds, so each receiver is listed more than once. Restarting the audio service "
              "loads it afresh from its configuration: all sound on this computer pauses for a moment, and anything "
              "playing over AirPlay stops and needs starting again."};
}

}  // namespace AudioServiceHealth
