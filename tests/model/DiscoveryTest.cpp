// Device discovery over the simulated audio system: what scan() lists, the hiding rule, the
// tap lookup, the device-list listener, the battery and the dump format.
#include <gtest/gtest.h>

#include "model/AggregateManager.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "model/DiscoveryDump.hpp"
#include "model/NullDiscovery.hpp"
#include "platform/RunLoop.hpp"
#include "model/ManualSim.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

// Keeps the order of the scan, so comparing the result checks the order as well as the contents.
std::vector<std::string> uidsOf(const std::vector<RealOutputDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.uid);
  return out;
}

SimDeviceSpec deviceSpec(const std::string& uid, const std::string& name) {
  SimDeviceSpec s;
  s.uid = uid;
  s.name = name;
  return s;
}

}  // namespace

TEST(discovery, NullDiscoveryFindsNothingAndKeepsTheCallback) {
  NullDiscovery d;
  EXPECT_TRUE(d.isNull());
  EXPECT_TRUE(d.scan().empty());
  EXPECT_FALSE(d.tapPresent());
  EXPECT_FALSE(d.tapUID());
  EXPECT_FALSE(d.tapName());
  EXPECT_FALSE(d.batteryPercent("Bluetooth Speaker"));
  int called = 0;
  d.setOnDevicesChanged([&] { ++called; });
  // Calls the stored callback through its getter, since this discovery has no device changes of
  // its own to report.
  d.onDevicesChanged()();
  EXPECT_EQ(called, 1);
  AudioSystemDiscovery real(makeSim());
  EXPECT_FALSE(real.isNull());
}

TEST(discovery, HidingRuleIsExactAndCaseSensitive) {
  struct Case {
    std::string name;
    std::optional<std::string> uid;
    bool hidden;
  };
  // Either the name or the uid is enough to hide a device: the "Anything" rows are hidden by uid
  // alone, the rows without a uid by name alone. The last rows are near misses that stay visible,
  // with other letter case, a trailing space or a merely similar uid.
  const Case cases[] = {
      {"Quillary", "QuillaryTap_UID", true},
      {"Anything", "QuillaryTap_UID", true},
      {"Anything", "TarnwickTap_UID", true},
      {"Anything", "QuillaryTap_2_UID", true},
      {"Anything", "TarnwickTap_2_UID", true},
      {"Tarnwick", std::nullopt, true},
      {"Quillary Mirror", "x", true},
      {"TarnwickTap Mirror", "x", true},
      {"Anything", "com.quillary.array", true},
      {"Anything", "com.speaker.arraytwk", true},
      {"Quillary Array", std::nullopt, true},
      {"ArrayTWK", "y", true},
      {"Tarnwick Speakers", "com.tarnwick.aggregate", false},
      {"quillary", "quillarytap_uid", false},
      {"Quillary ", "QuillaryTap_UID ", false},
      {"Built-in Speakers", "BuiltInSpeakerDevice", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioSystemDiscovery::isHidden(c.name, c.uid), c.hidden) << c.name << " / " << c.uid.value_or("none");
  }
}

TEST(discovery, ScanListsLiveOutputsInSystemOrderWithoutOwnDevices) {
  auto sim = makeSim();
  AudioSystemDiscovery discovery(sim);
  RealAggregateManager manager(sim);
  // The manager adds the program's own array device to the same system; the scan below must leave
  // it out.
  ASSERT_TRUE(manager.build(SimAudioSystem::kTapUID, {SimAudioSystem::kSpeakerUID}).ok());
  sim->addDevice(deviceSpec("QuillaryTap_2_UID", "Quillary Mirror"));
  // Carries the earlier product's name but matches no hidden name or uid exactly, so it is listed,
  // last because it was added last.
  sim->addDevice(deviceSpec("com.tarnwick.aggregate", "Tarnwick Speakers"));

  auto devices = discovery.scan();
  EXPECT_EQ(uidsOf(devices), (std::vector<std::string>{SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID,
                                                        SimAudioSystem::kBluetoothUID, SimAudioSystem::kSoundbarUID,
                                                        "com.tarnwick.aggregate"}));
  const RealOutputDevice& usb = devices[1];
  EXPECT_EQ(usb.name, "USB Audio DAC");
  EXPECT_EQ(usb.coreAudioID, *sim->deviceForUID(SimAudioSystem::kUSBUID));
  EXPECT_EQ(usb.channels, 2);
  EXPECT_EQ(usb.sampleRate, 48000.0);
  EXPECT_EQ(usb.transport, DeviceTransport::usb);
  // The three parts are frames at 48 per millisecond: 176 / 48 is about 3.67 ms, which the dump
  // test further down sees as 3.7.
  EXPECT_NEAR(usb.latencyMs, (48.0 + 32.0 + 96.0) / 48.0, 1e-9);  // latency + safety + stream
  EXPECT_EQ(devices[2].transport, DeviceTransport::bluetooth);
  EXPECT_EQ(devices[3].transport, DeviceTransport::other);  // HDMI shows as "Wired"
  EXPECT_EQ(devices[3].channels, 6);

  // A device that fails and one that is removed both drop out of the next scan, and the rest keep
  // their order.
  sim->failDevice(SimAudioSystem::kUSBUID);
  sim->removeDevice(SimAudioSystem::kBluetoothUID);
  EXPECT_EQ(uidsOf(discovery.scan()), (std::vector<std::string>{SimAudioSystem::kSpeakerUID, SimAudioSystem::kSoundbarUID,
                                                                 "com.tarnwick.aggregate"}));
}

TEST(discovery, TapIsLookedUpAfreshOnEveryRead) {
  auto sim = makeSim(12);
  AudioSystemDiscovery discovery(sim);
  EXPECT_TRUE(discovery.tapPresent());
  EXPECT_EQ(discovery.tapUID(), std::optional<std::string>("QuillaryTap_UID"));
  EXPECT_EQ(discovery.tapName(), std::optional<std::string>("Quillary"));
  EXPECT_EQ(discovery.tapLookup()->id, *sim->deviceForUID("QuillaryTap_UID"));

  // The same discovery object has to notice this, so a tap remembered from the reads above would
  // be wrong.
  sim->removeDevice(SimAudioSystem::kTapUID);
  EXPECT_FALSE(discovery.tapPresent());
  EXPECT_FALSE(discovery.tapUID());

  // The earlier tap is found when the current one is absent; an output-only device is not a tap.
  sim->addDevice(deviceSpec("TarnwickTap_UID", "Tarnwick"));
  EXPECT_FALSE(discovery.tapPresent());
  // The uid differs from the one in the line above and the tap is still found, so the lookup does
  // not depend on that exact uid. The input channels are what the device before it lacked.
  SimDeviceSpec earlier = deviceSpec("TarnwickTap_UID_in", "Tarnwick");
  earlier.inputChannels = 2;
  sim->addDevice(earlier);
  EXPECT_EQ(discovery.tapUID(), std::optional<std::string>("TarnwickTap_UID_in"));
}

TEST(discovery, DeviceListListenerCallsBackOnTheMainLoop) {
  RunLoop loop(RunLoop::ClockKind::host);
  // The callback is delivered through the main loop, so this loop must be in place before a device
  // changes.
  MainLoop::setMain(&loop);
  auto sim = makeSim();
  {
    // The inner scope ends the discovery while the system and the loop live on, so the removal
    // after it tests that the listener went away too. A listener left behind would write to calls
    // and onLoop after their end.
    AudioSystemDiscovery discovery(sim);
    int calls = 0;
    bool onLoop = true;
    discovery.setOnDevicesChanged([&] {
      onLoop = onLoop && loop.isLoopThread();
      ++calls;
    });
    discovery.installDeviceListListener();
    discovery.installDeviceListListener();  // once only
    sim->addDevice(deviceSpec("new", "New Speaker"));
    EXPECT_TRUE(loop.runUntil([&] { return calls >= 1; }, 5.0));
    // Gives a second callback time to arrive. If installing twice had registered two listeners,
    // calls would reach 2 here.
    loop.runFor(0.05);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onLoop);
  }
  // After the discovery is gone, changes reach nobody.
  sim->removeDevice("new");
  loop.runFor(0.05);
  // The loop is a local of this test, so the global pointer to it must be cleared before it goes.
  MainLoop::setMain(nullptr);
}

TEST(discovery, BatteryOfBluetoothDevicesByName) {
  auto sim = makeSim();
  AudioSystemDiscovery discovery(sim);
  // The battery is looked up by the device's name, not its uid; a wired device and an unknown name
  // both give no value.
  EXPECT_EQ(discovery.batteryPercent("Bluetooth Speaker"), 64);
  EXPECT_EQ(discovery.batteryPercent("USB Audio DAC"), std::nullopt);
  EXPECT_EQ(discovery.batteryPercent("Nobody"), std::nullopt);
}

TEST(discovery, DumpReportFormat) {
  auto sim = makeSim();
  AudioSystemDiscovery discovery(sim);
  // One heading line, then one line for each device in scan order, with no newline at the end.
  EXPECT_EQ(DiscoveryDump::report(discovery),
            "tapPresent: true tapUID: QuillaryTap_UID\n"
            "Built-in Speakers | BuiltInSpeakerDevice | 2 ch | 48000 Hz | Built-in | 0.8 ms\n"
            "USB Audio DAC | USB-DAC-4711 | 2 ch | 48000 Hz | USB | 3.7 ms\n"
            "Bluetooth Speaker | BT-00-11-22-33-44-55 | 2 ch | 48000 Hz | Bluetooth | 149.2 ms\n"
            "Soundbar 5.1 | HDMI-Soundbar-51 | 6 ch | 48000 Hz | Wired | 6.0 ms");
  // The sample rate is cut to a whole number (44100.9 gives 44100), while the latency is rounded
  // to one decimal; 12.25 lies exactly halfway and goes to the even digit, 12.2.
  RealOutputDevice odd{"u", 7, "N", 3, 44100.9, DeviceTransport::airplay, 12.25};
  EXPECT_EQ(DiscoveryDump::line(odd), "N | u | 3 ch | 44100 Hz | AirPlay | 12.2 ms");

  auto empty = std::make_shared<SimAudioSystem>(SimAudioSystem::Options{SimAudioSystem::Pacing::manual, 2, false});
  AudioSystemDiscovery none(empty);
  // With no tap the uid prints as a hyphen, and with no devices the heading stands alone.
  EXPECT_EQ(DiscoveryDump::report(none), "tapPresent: false tapUID: -");
}
