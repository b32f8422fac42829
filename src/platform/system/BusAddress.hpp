#pragma once
// BusAddress: the D-Bus addresses the program connects to, and a cheap check that one cannot be
// a bus. Asking the bus libraries to open an address with no socket behind it costs a failed
// connect, a logged error and, in sdbus-c++, the bus object it made; pollers that find no bus
// check first and answer "absent" at once.
#include <string>
#include <string_view>

namespace BusAddress {

// DBUS_SESSION_BUS_ADDRESS; empty when unset.
std::string session();
// DBUS_SYSTEM_BUS_ADDRESS, else the standard system bus socket.
std::string system();

// True when the address is a "unix:path=" socket whose file does not exist (or is empty).
// Other transports (abstract sockets, tcp:, several addresses) are never called absent.
bool plainlyAbsent(std::string_view address);

}  // namespace BusAddress
