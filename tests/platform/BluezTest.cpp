/*
 * Looks up a Bluetooth device's battery level by address over D-Bus, using a private bus with a
 * fake BlueZ service so the host's own devices play no part. Each lookup that finds no battery
 * answers nullopt.
 */
#include "platform/system/Bluez.hpp"

#include <gtest/gtest.h>

#include "support/FakeBluez.hpp"
#include "support/PrivateSessionBus.hpp"

namespace {

class BluezBattery : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a bus.
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  PrivateSessionBus bus;
};

}  // namespace

TEST_F(BluezBattery, TheDeviceWithThatAddressAnswersItsBatteryAndOthersNone) {
  FakeBluez bluez(bus.address(), {{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF", 42},
                                  {"/org/bluez/hci0/dev_11_22_33_44_55_66", "11:22:33:44:55:66", std::nullopt}});
  EXPECT_EQ(Bluez::batteryPercent("AA:BB:CC:DD:EE:FF", bus.address()), 42);
  // The address matches regardless of letter case.
  EXPECT_EQ(Bluez::batteryPercent("aa:bb:cc:dd:ee:ff", bus.address()), 42);
  EXPECT_EQ(Bluez::batteryPercent("11:22:33:44:55:66", bus.address()), std::nullopt);  // no Battery1
  EXPECT_EQ(Bluez::batteryPercent("00:00:00:00:00:01", bus.address()), std::nullopt);  // no such device
  EXPECT_EQ(Bluez::batteryPercent("", bus.address()), std::nullopt);
}

TEST_F(BluezBattery, NoDaemonOrNoBusAnswersNone) {
  EXPECT_EQ(Bluez::batteryPercent("AA:BB:CC:DD:EE:FF", bus.address()), std::nullopt);  // nobody owns org.bluez
  // Here the connection itself fails, whereas above the bus answers but has no BlueZ service.
  EXPECT_EQ(Bluez::batteryPercent("AA:BB:CC:DD:EE:FF", std::string("unix:path=/nonexistent/quillary-bus")),
            std::nullopt);
}
