#include "platform/system/Bluez.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <vector>

#include "support/PrivateSessionBus.hpp"

namespace {

// A stand-in Bluetooth daemon on the test's own bus: org.bluez with an object manager at "/" and
// one object per device, each with a Device1 Address and, when given, a Battery1 Percentage.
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

class BluezBattery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  PrivateSessionBus bus;
};

}  // namespace

TEST_F(BluezBattery, TheDeviceWithThatAddressAnswersItsBatteryAndOthersNone) {
  FakeBluez bluez(bus.address(), {{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF", 42},
                                  {"/org/bluez/hci0/dev_11_22_33_44_55_66", "11:22:33:44:55:66", std::nullopt}});
  EXPECT_EQ(Bluez::batteryPercent("AA:BB:CC:DD:EE:FF", bus.address()), 42);
  EXPECT_EQ(Bluez::batteryPercent("aa:bb:cc:dd:ee:ff", bus.address()), 42);
  EXPECT_EQ(Bluez::batteryPercent("11:22:33:44:55:66", bus.address()), std::nullopt);  // no Battery1
  EXPECT_EQ(Bluez::batteryPercent("00:00:00:00:00:01", bus.address()), std::nullopt);  // no such device
  EXPECT_EQ(Bluez::batteryPercent("", bus.address()), std::nullopt);
}

TEST_F(BluezBattery, NoDaemonOrNoBusAnswersNone) {
  EXPECT_EQ(Bluez::batteryPercent("AA:BB:CC:DD:EE:FF", bus.address()), std::nullopt);  // nobody owns org.bluez
  EXPECT_EQ(Bluez::batteryPercent("AA:BB:CC:DD:EE:FF", std::string("unix:path=/nonexistent/quillary-bus")),
            std::nullopt);
}
