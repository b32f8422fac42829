#include "platform/system/BusAddress.hpp"

#include <unistd.h>

#include <cstdlib>

namespace BusAddress {

std::string session() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address ? address : "";
}

std::string system() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address && *address ? address : "unix:path=/run/dbus/system_bus_socket";
}

bool plainlyAbsent(std::string_view address) {
  if (address.empty()) return true;
  constexpr std::string_view kPrefix = "unix:path=";
  // A list of addresses ("a;b") is tried in turn by the library: never call it absent here.
  if (!address.starts_with(kPrefix) || address.find(';') != std::string_view::npos) return false;
  std::string_view path = address.substr(kPrefix.size());
  path = path.substr(0, path.find(','));  // further keys (",guid=...") follow the path
  return path.empty() || ::access(std::string(path).c_str(), F_OK) != 0;
}

}  // namespace BusAddress
