#pragma once
// FakeBluez: a stand-in Bluetooth daemon on a test's own bus (see PrivateSessionBus): the name
// org.bluez, an object manager at "/" and one object per device, each with a Device1 Address,
// Connected, RSSI when given and a Connect() method that counts its calls, and, when given, a
// Battery1 Percentage. Serves on its own thread while it lives.
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FakeBluez {
 public:
  struct Device {
    std::string path;
    std::string address;
    std::optional<uint8_t> percentage;
    bool connected = false;
    std::optional<int16_t> rssi;
  };

  FakeBluez(const std::string& busAddress, const std::vector<Device>& devices)
      : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
    connection_->requestName("org.bluez");
    root_ = sdbus::createObject(*connection_, "/");
    root_->addObjectManager();
    root_->finishRegistration();
    for (const auto& d : devices) {
      auto object = sdbus::createObject(*connection_, d.path);
      std::string address = d.address;
      object->registerProperty("Address").onInterface("org.bluez.Device1").withGetter([address] { return address; });
      const bool connected = d.connected;
      object->registerProperty("Connected").onInterface("org.bluez.Device1").withGetter([connected] { return connected; });
      if (d.rssi) {
        const int16_t rssi = *d.rssi;
        object->registerProperty("RSSI").onInterface("org.bluez.Device1").withGetter([rssi] { return rssi; });
      }
      auto& calls = connectCalls_[address];
      object->registerMethod("Connect").onInterface("org.bluez.Device1").implementedAs([&calls] { ++calls; });
      if (d.percentage) {
        uint8_t value = *d.percentage;
        object->registerProperty("Percentage").onInterface("org.bluez.Battery1").withGetter([value] { return value; });
      }
      object->finishRegistration();
      objects_.push_back(std::move(object));
    }
    connection_->enterEventLoopAsync();
  }
  ~FakeBluez() { connection_->leaveEventLoop(); }

  // Connect() calls the device with that address received.
  int connectCalls(const std::string& address) const {
    auto it = connectCalls_.find(address);
    return it == connectCalls_.end() ? 0 : it->second.load();
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> root_;
  std::vector<std::unique_ptr<sdbus::IObject>> objects_;
  std::map<std::string, std::atomic<int>> connectCalls_;
};
