#include "platform/system/Bluez.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>

#include "platform/Text.hpp"

namespace Bluez {

namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kBattery = "org.bluez.Battery1";
constexpr std::chrono::seconds kCallTimeout{2};

using Interfaces = std::map<std::string, std::map<std::string, sdbus::Variant>>;

}  // namespace

std::optional<int> batteryPercent(const std::string& address, const std::optional<std::string>& busAddress) {
  if (address.empty()) return std::nullopt;
  try {
    auto connection = busAddress ? sdbus::createSessionBusConnectionWithAddress(*busAddress)
                                 : sdbus::createSystemBusConnection();
    auto root = sdbus::createProxy(*connection, kService, "/");
    std::map<sdbus::ObjectPath, Interfaces> objects;
    root->callMethod("GetManagedObjects").onInterface(kObjectManager).withTimeout(kCallTimeout).storeResultsTo(objects);
    for (const auto& [path, interfaces] : objects) {
      auto device = interfaces.find(kDevice);
      if (device == interfaces.end()) continue;
      auto addr = device->second.find("Address");
      if (addr == device->second.end() || !addr->second.containsValueOfType<std::string>()) continue;
      if (Text::lowercased(addr->second.get<std::string>()) != Text::lowercased(address)) continue;
      auto battery = interfaces.find(kBattery);
      if (battery == interfaces.end()) return std::nullopt;
      auto percentage = battery->second.find("Percentage");
      if (percentage == battery->second.end() || !percentage->second.containsValueOfType<uint8_t>()) {
        return std::nullopt;
      }
      int value = percentage->second.get<uint8_t>();
      return value <= 100 ? std::optional<int>(value) : std::nullopt;
    }
  } catch (const std::exception&) {
    // No bus, no daemon, a refused or malformed answer: nothing known.
  }
  return std::nullopt;
}

}  // namespace Bluez
