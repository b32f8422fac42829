// The PipeWire backend's battery read against the private test daemon: a Bluetooth sink made
// for the test carries a BlueZ address, and a stand-in BlueZ answers on a private bus that the
// test names as the system bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio/PipeWireAudioSystem.hpp"
#include "support/FakeBluez.hpp"
#include "support/PipeWireTools.hpp"
#include "support/PrivateSessionBus.hpp"

namespace {

using PipeWireTools::graphTool;

const char* const kSink = "test-bt-sink";

class BluezBatteryPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    systemBus.emplace(bus.address());
    std::string create = std::string("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=") +
                         kSink +
                         " node.description=\"Test BT Sink\" media.class=Audio/Sink audio.channels=2 "
                         "audio.position=[FL FR] object.linger=true device.bus=bluetooth "
                         "api.bluez5.address=\"AA:BB:CC:DD:EE:FF\" }' >/dev/null 2>&1";
    ASSERT_EQ(graphTool(create), 0) << "pw-cli could not make the Bluetooth sink";
    created = true;
    std::string error;
    sys = PipeWireAudioSystem::connect(&error);
    ASSERT_TRUE(sys) << error;
    // The node's full properties arrive after it is listed.
    auto bluetooth = [&] {
      auto id = sys->deviceForUID(kSink);
      auto info = id ? sys->deviceInfo(*id) : std::nullopt;
      return info && info->transport == AudioTransport::bluetooth && info->name == "Test BT Sink";
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bluetooth() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(bluetooth());
  }
  void TearDown() override {
    sys.reset();
    if (created) graphTool(std::string("pw-cli destroy ") + kSink + " >/dev/null 2>&1");
    systemBus.reset();
  }

  PrivateSessionBus bus;
  std::optional<SystemBusRedirect> systemBus;
  bool created = false;
  std::shared_ptr<PipeWireAudioSystem> sys;
};

}  // namespace

TEST_F(BluezBatteryPipeWire, ABluetoothSinkAnswersTheBatteryBlueZReportsForItsAddress) {
  EXPECT_EQ(sys->batteryPercent("Test BT Sink"), std::nullopt);  // no BlueZ yet
  FakeBluez bluez(bus.address(), {{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF", 42, false, {}}});
  EXPECT_EQ(sys->batteryPercent("Test BT Sink"), 42);
  EXPECT_EQ(sys->batteryPercent("Test Sink A"), std::nullopt);  // not a Bluetooth sink
  EXPECT_EQ(sys->batteryPercent("No Such Sink"), std::nullopt);
}
