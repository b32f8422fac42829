#pragma once
// FakeBluez: a stand-in Bluetooth daemon on a test's own bus (see PrivateSessionBus): the name
// org.bluez, an object manager at "/" and one object per device, each with a Device1 Address
// and, when given, a Battery1 Percentage. Serves on its own thread while it lives.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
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

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> root_;
  std::vector<std::unique_ptr<sdbus::IObject>> objects_;
};
