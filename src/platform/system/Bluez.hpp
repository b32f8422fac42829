#pragma once
// Bluez: what the Bluetooth daemon (BlueZ, org.bluez on the system bus) knows about a paired
// device. Each call opens its own bus connection and may block for up to a couple of seconds:
// call it off the main thread (a utility pool). Any thread.
#include <optional>
#include <string>

namespace Bluez {

// The battery level, 0 … 100, of the BlueZ device whose Address equals address (compared
// ignoring case): its org.bluez.Battery1 Percentage. None when the bus cannot be reached, no
// device has that address, or the device reports no battery. busAddress names another bus than
// the system bus (tests).
std::optional<int> batteryPercent(const std::string& address, const std::optional<std::string>& busAddress = std::nullopt);

}  // namespace Bluez
