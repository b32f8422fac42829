#include "platform/players/BusNameOwner.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>

namespace BusNameOwner {

std::optional<bool> hasOwner(const std::string& name) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  try {
    auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(address), "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withTimeout(kTimeout).withArguments(name).storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

}  // namespace BusNameOwner
