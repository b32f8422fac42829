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

// A device's radio link: its org.bluez.Device1 Connected and RSSI (dBm; BlueZ shows it only while
// discovering).
struct LinkState {
  bool connected = false;
  std::optional<int> rssiDBm;
};
// The link of the device whose Address matches (':', '-' or '_' separators, any case); none
// when the bus cannot be reached or no device has that address. On the system bus (which
// DBUS_SYSTEM_BUS_ADDRESS may name).
std::optional<LinkState> linkState(const std::string& address);
// Calls Device1.Connect() on the device with that address without waiting for its reply;
// nothing when it is not found.
void connect(const std::string& address);

}  // namespace Bluez
