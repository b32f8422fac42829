/*
 * Asks the bus itself, over a connection made for this one call, whether a name has an owner; no
 * state outlives the call.
 */
#include "platform/players/BusNameOwner.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "platform/system/BusAddress.hpp"

namespace BusNameOwner {

std::optional<bool> hasOwner(const std::string& name) {
  const std::string address = BusAddress::session();
  if (BusAddress::plainlyAbsent(address)) return std::nullopt;
  try {
    auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(address), "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withTimeout(kTimeout).withArguments(name).storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    // Covers a failed connection as well as a failed or timed-out call, so "unknown" stays
    // distinct from false.
    return std::nullopt;
  }
}

}  // namespace BusNameOwner
