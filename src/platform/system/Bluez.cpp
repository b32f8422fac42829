/*
 * Answers questions about one Bluetooth device by asking the BlueZ daemon for its whole object
 * tree and searching that for the address. Each public function opens its own bus connection,
 * fetches the objects, finds the device and then reads properties or sends a call, so nothing is
 * cached between calls. D-Bus failures surface as exceptions inside the helpers and are caught in
 * the public functions, where they become an empty result or no action.
 */
#include "platform/system/Bluez.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>

#include "platform/Text.hpp"
#include "platform/system/BusAddress.hpp"

namespace Bluez {

namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kBattery = "org.bluez.Battery1";
// Bounds the wait for the object tree, which is the one reply waited for with this limit.
constexpr std::chrono::seconds kCallTimeout{2};

using Interfaces = std::map<std::string, std::map<std::string, sdbus::Variant>>;
using Objects = std::map<sdbus::ObjectPath, Interfaces>;

// One reply carries the object paths with their interfaces and properties, so no further property
// calls are needed. Throws when the call fails or times out; callers must catch.
Objects managedObjects(sdbus::IConnection& connection) {
  auto root = sdbus::createProxy(connection, kService, "/");
  Objects objects;
  root->callMethod("GetManagedObjects").onInterface(kObjectManager).withTimeout(kCallTimeout).storeResultsTo(objects);
  return objects;
}

// "AA:BB:CC:DD:EE:FF" with any of ':', '-', '_' as separators, in lower case (a device address
// is ASCII hex digits, so ASCII lower case is the whole of it).
std::string addressKey(const std::string& address) {
  // Applied to both the wanted and the reported address, so "AA-BB-CC-DD-EE-FF" and
  // "aa:bb:cc:dd:ee:ff" compare equal. The form is not checked; a malformed address simply matches
  // no device.
  std::string key = address;
  for (char& c : key) {
    if (c == '-' || c == '_') c = ':';
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return key;
}

// The object (path and interfaces) of the device with the address; end() when none.
Objects::const_iterator findDevice(const Objects& objects, const std::string& address) {
  // The result points into the caller's map, which must outlive it.
  const std::string wanted = addressKey(address);
  for (auto it = objects.begin(); it != objects.end(); ++it) {
    auto device = it->second.find(kDevice);
    if (device == it->second.end()) continue;
    auto addr = device->second.find("Address");
    // get throws on a value of another type, so checking first lets one odd entry be passed over
    // without ending the search.
    if (addr == device->second.end() || !addr->second.containsValueOfType<std::string>()) continue;
    if (addressKey(addr->second.get<std::string>()) == wanted) return it;
  }
  return objects.end();
}

}  // namespace

std::optional<LinkState> linkState(const std::string& address) {
  if (address.empty() || BusAddress::plainlyAbsent(BusAddress::system())) return std::nullopt;
  try {
    auto connection = sdbus::createSystemBusConnection();
    const auto objects = managedObjects(*connection);
    auto found = findDevice(objects, address);
    if (found == objects.end()) return std::nullopt;
    LinkState state;
    // at cannot throw here, because findDevice returns only objects that have this interface.
    const auto& props = found->second.at(kDevice);
    if (auto c = props.find("Connected"); c != props.end() && c->second.containsValueOfType<bool>()) {
      state.connected = c->second.get<bool>();
    }
    // BlueZ leaves RSSI out when it has no current reading; rssiDBm is then left unset while the
    // link state is still returned.
    if (auto r = props.find("RSSI"); r != props.end() && r->second.containsValueOfType<int16_t>()) {
      state.rssiDBm = r->second.get<int16_t>();
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;  // no bus, no daemon, a refused or malformed answer
  }
}

void connect(const std::string& address) {
  if (address.empty() || BusAddress::plainlyAbsent(BusAddress::system())) return;
  try {
    auto connection = sdbus::createSystemBusConnection();
    const auto objects = managedObjects(*connection);
    auto found = findDevice(objects, address);
    if (found == objects.end()) return;
    auto device = sdbus::createProxy(*connection, kService, found->first);
    // Connecting can take long, so no reply is requested and the outcome is not reported. The
    // lookup before it does block, up to kCallTimeout for the object tree.
    device->callMethod("Connect").onInterface(kDevice).dontExpectReply();
  } catch (const std::exception&) {
    // The request could not be sent: the next attempt asks again.
  }
}

std::optional<int> batteryPercent(const std::string& address, const std::optional<std::string>& busAddress) {
  if (address.empty() || BusAddress::plainlyAbsent(busAddress.value_or(BusAddress::system()))) return std::nullopt;
  try {
    // A given address replaces the system bus with the bus listening there, while the lookup that
    // follows stays the same.
    auto connection = busAddress ? sdbus::createSessionBusConnectionWithAddress(*busAddress)
                                 : sdbus::createSystemBusConnection();
    const auto objects = managedObjects(*connection);
    auto found = findDevice(objects, address);
    if (found == objects.end()) return std::nullopt;
    // The battery is a separate interface on the same object as the device, and is missing when no
    // level is known to BlueZ.
    auto battery = found->second.find(kBattery);
    if (battery == found->second.end()) return std::nullopt;
    auto percentage = battery->second.find("Percentage");
    if (percentage == battery->second.end() || !percentage->second.containsValueOfType<uint8_t>()) return std::nullopt;
    int value = percentage->second.get<uint8_t>();
    // The byte can hold up to 255, so a value such as 101 is treated as unknown and not clamped to
    // 100.
    return value <= 100 ? std::optional<int>(value) : std::nullopt;
  } catch (const std::exception&) {
    // No bus, no daemon, a refused or malformed answer: nothing known.
  }
  return std::nullopt;
}

}  // namespace Bluez
