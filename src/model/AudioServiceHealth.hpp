#pragma once
// AudioServiceHealth: how many AirPlay audio registrations the system audio service holds, and
// the verdict the Setup extras and the self-test show about that count.
//
// This platform has no AirPlay audio plug-in: the count is unreadable (none) unless a reader is
// installed with setRegistrationReader (tests, or a future source). Any thread.
#include <functional>
#include <optional>
#include <string>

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

// The verdict for a count (none = unreadable). Pure.
Verdict verdict(std::optional<int> count);

}  // namespace AudioServiceHealth
