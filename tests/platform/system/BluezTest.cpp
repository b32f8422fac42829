/*
 * Checks how battery level and link state are read from BlueZ over D-Bus, with FakeBluez serving
 * its objects on a private bus. The battery query is handed the bus address directly, while the
 * links backend looks up the system bus itself and therefore needs a redirect. Device addresses
 * may be spelled in several ways and must still find the same device. Where the bus, the daemon,
 * the device or its battery is missing, the battery query answers none.
 */
#include "platform/system/Bluez.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system/BluetoothLinks.hpp"
#include "support/Waiting.hpp"

#include "support/FakeBluez.hpp"
#include "support/PrivateSessionBus.hpp"

namespace {

class BluezBattery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  PrivateSessionBus bus;
};

}  // namespace

TEST_F(BluezBattery, TheDeviceWithThatAddressAnswersItsBatteryAndOthersNone) {
  // The values after path and address are battery percent, connected and RSSI; nullopt leaves that
  // property out.
  FakeBluez bluez(bus.address(), {{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF", 42, false, std::nullopt},
                                  {"/org/bluez/hci0/dev_11_22_33_44_55_66", "11:22:33:44:55:66", std::nullopt, false,
                                   std::nullopt}});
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

namespace {

// The BlueZ backend of the Bluetooth links on the test's own bus, which stands in for the system
// bus (DBUS_SYSTEM_BUS_ADDRESS names it while the test runs).
class BluezBackend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  PrivateSessionBus bus;
  // Built from the bus address, so it must stay declared after the bus.
  SystemBusRedirect systemBus{bus.address()};
};

}  // namespace

TEST_F(BluezBackend, FindsTheDeviceByAddressReadsItsLinkAndAsksToConnect) {
  FakeBluez bluez(bus.address(), {{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF", std::nullopt, true, -64},
                                  {"/org/bluez/hci0/dev_11_22_33_44_55_66", "11:22:33:44:55:66", std::nullopt, false,
                                   std::nullopt}});
  auto links = makeBluetoothLinks("bluez");
  ASSERT_TRUE(links);
  auto first = links->device("aa-bb-cc-dd-ee-ff");  // the uid's spelling
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->connected);
  EXPECT_EQ(first->rssiDBm, -64);
  auto second = links->device("11_22_33_44_55_66");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->connected);
  EXPECT_EQ(second->rssiDBm, std::nullopt);  // BlueZ shows RSSI only while discovering
  // An unknown address gives no device, which differs from a known device that is not connected.
  EXPECT_FALSE(links->device("00:00:00:00:00:01"));

  links->openConnection("11-22-33-44-55-66");
  // The request may still be on its way when openConnection returns, so its arrival is awaited.
  // Waiting for the first before sending the second lets the count tell them apart; a repeated
  // request must be sent again.
  ASSERT_TRUE(waitFor([&] { return bluez.connectCalls("11:22:33:44:55:66") == 1; }));
  links->openConnection("11-22-33-44-55-66");
  ASSERT_TRUE(waitFor([&] { return bluez.connectCalls("11:22:33:44:55:66") == 2; }));
  links->openConnection("00:00:00:00:00:01");  // no such device: nothing sent
  EXPECT_EQ(bluez.connectCalls("AA:BB:CC:DD:EE:FF"), 0);
}

TEST(BluetoothAddress, CanonicalFormOfEverySpelling) {
  EXPECT_EQ(canonicalBluetoothAddress("aa-bb-cc-dd-ee-ff"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(canonicalBluetoothAddress("AA_BB_CC_DD_EE_FF"), "AA:BB:CC:DD:EE:FF");
  // One digit short, then a letter that is not hexadecimal.
  EXPECT_EQ(canonicalBluetoothAddress("AA:BB:CC:DD:EE:F"), std::nullopt);
  EXPECT_EQ(canonicalBluetoothAddress("AA:BB:CC:DD:EE:FG"), std::nullopt);
  // This has the right length, twelve hex digits and five colons, but the colons are misplaced, so
  // counting alone is not enough.
  EXPECT_EQ(canonicalBluetoothAddress("AABB:CC:DD:EE:FF:"), std::nullopt);
}
