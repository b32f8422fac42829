// The audio-system front end (argument checks, "not supported", listeners) and the backend
// selection. Run against the simulated backend, the one every machine has.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/SerialQueue.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/Waiting.hpp"

namespace {

// Options for the tests that only exercise the control calls. The conformance suite at the end
// builds its system with default options instead, which run in real time.
SimAudioSystem::Options manual() {
  SimAudioSystem::Options o;
  o.pacing = SimAudioSystem::Pacing::manual;
  return o;
}

}  // namespace

// A failed lookup comes back as a null system plus an error text, with no fallback to another
// backend. The whole message is compared, so adding or renaming a backend changes the list
// expected here.
TEST(audio_system, SelectionByNameAndUnknownNameListsBackends) {
  auto sim = makeAudioSystem("sim");
  ASSERT_TRUE(sim.system);
  EXPECT_EQ(sim.system->name(), "sim");
  EXPECT_TRUE(sim.error.empty());

  auto bogus = makeAudioSystem("coreaudio");
  EXPECT_FALSE(bogus.system);
  EXPECT_EQ(bogus.error, "Unknown audio system \"coreaudio\". Available: pipewire, sim.");

  // Tests run with QUILLARY_AUDIO=sim: an empty name follows it.
  auto fromEnv = makeAudioSystem("");
  // Fatal, because the next line dereferences the pointer.
  ASSERT_TRUE(fromEnv.system);
  EXPECT_EQ(fromEnv.system->name(), "sim");
}

// The rows call the system directly and share one instance, so a call that succeeds in one row is
// still in effect for the rows after it.
TEST(audio_system, FrontEndRefusesBadArgumentsBeforeTheBackend) {
  SimAudioSystem sys(manual());
  auto speaker = *sys.deviceForUID(SimAudioSystem::kSpeakerUID);
  auto mic = *sys.deviceForUID(SimAudioSystem::kMicrophoneUID);
  auto tap = *sys.deviceForUID(SimAudioSystem::kTapUID);
  AudioDeviceId created = 0;
  AudioProcessHandle proc = 0;
  AudioListenerID listener = 0;
  // Each aggregate made here has the uid "agg", so only one can exist at a time. The refused
  // attempts must leave that uid free, or the first valid creation in the table would fail.
  auto agg = [&](std::vector<std::string> subs, std::string main) {
    AudioArrayDescription d{"agg", "Agg", std::move(subs), std::move(main), {}, false};
    return sys.createArrayDevice(d, &created);
  };

  // The status in `got` is already computed when the row is built; the loop below only compares
  // it.
  struct Case {
    const char* what;
    AudioStatus got;
    AudioStatus want;
  };
  // A braced list is evaluated from top to bottom, so the calls run in the order written. That
  // order matters for the two "aggregate uid taken" rows: the first creates the aggregate and gets
  // ok, the second repeats the call and is refused because the uid now exists. Swapping or
  // separating them from a shared system would break the pair.
  const Case cases[] = {
      {"volume above 1", sys.setVolumeScalar(speaker, 0, 1.5f), AudioError::badArgument},
      {"volume NaN", sys.setVolumeScalar(speaker, 0, NAN), AudioError::badArgument},
      {"device id 0", sys.setVolumeScalar(0, 0, 0.5f), AudioError::badObject},
      {"rate 0", sys.setNominalSampleRate(speaker, 0), AudioError::badArgument},
      {"buffer 0 frames", sys.setBufferFrames(speaker, 0), AudioError::badArgument},
      {"input-only device as default output", sys.setDefaultOutputDevice(mic), AudioError::illegalOperation},
      {"unknown device as default output", sys.setDefaultOutputDevice(9999), AudioError::badObject},
      {"duplicate sub-devices", agg({SimAudioSystem::kTapUID, SimAudioSystem::kTapUID}, ""), AudioError::badArgument},
      {"main not a sub-device", agg({SimAudioSystem::kTapUID}, SimAudioSystem::kUSBUID), AudioError::badArgument},
      {"missing sub-device", agg({SimAudioSystem::kTapUID, "nope"}, ""), AudioError::badObject},
      {"aggregate uid taken", agg({SimAudioSystem::kSpeakerUID}, ""), AudioError::ok},
      {"aggregate uid taken again", agg({SimAudioSystem::kSpeakerUID}, ""), AudioError::illegalOperation},
      {"empty IO callback", sys.createProcess(speaker, nullptr, &proc), AudioError::badArgument},
      {"device property on the system object",
       sys.addListener(kSystemObjectId, AudioProperty::volume, nullptr, [] {}, &listener), AudioError::badArgument},
      {"system property on a device",
       sys.addListener(speaker, AudioProperty::deviceList, nullptr, [] {}, &listener), AudioError::badArgument},
      {"unknown listener", sys.removeListener(12345), AudioError::badObject},
      {"destroy a plain device as aggregate", sys.destroyArrayDevice(speaker), AudioError::illegalOperation},
      // Capabilities the device or backend lacks.
      {"published latency on a speaker", sys.setPublishedLatencyFrames(speaker, 100), AudioError::notSupported},
      {"published latency on the tap", sys.setPublishedLatencyFrames(tap, 100), AudioError::ok},
      {"sim buffer other than 512", sys.setBufferFrames(speaker, 256), AudioError::notSupported},
      {"volume element the device lacks", sys.setVolumeScalar(speaker, 2, 0.5f), AudioError::notSupported},
  };
  // Non-fatal checks, so one run reports each mismatching row by its label.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The 100 frames were set by the "published latency on the tap" row, so this shows that the
  // accepted value is readable through the device info.
  EXPECT_EQ(sys.deviceInfo(tap)->outputLatencyFrames, 100u);
  EXPECT_EQ(audioStatusText(AudioError::notSupported), "not supported by this audio system");
}

// Comparing the whole uid vector checks the order and the number of devices as well as their
// presence.
TEST(audio_system, StandardDevicesInSystemOrder) {
  SimAudioSystem::Options o = manual();
  // One option sets the tap's width for both directions: 16 gives 16 inputs, 16 outputs and 16
  // labels in the output layout checked below.
  o.tapChannels = 16;
  SimAudioSystem sys(o);
  std::vector<std::string> uids;
  for (auto id : sys.deviceIDs()) uids.push_back(*sys.deviceUID(id));
  EXPECT_EQ(uids, (std::vector<std::string>{SimAudioSystem::kSpeakerUID, SimAudioSystem::kMicrophoneUID,
                                            SimAudioSystem::kUSBUID, SimAudioSystem::kBluetoothUID,
                                            SimAudioSystem::kSoundbarUID, SimAudioSystem::kTapUID}));
  auto tap = sys.deviceInfo(*sys.deviceForUID("QuillaryTap_UID"));
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->name, "Quillary");
  EXPECT_EQ(tap->inputChannels, 16u);
  EXPECT_EQ(tap->outputChannels, 16u);
  EXPECT_EQ(sys.preferredLayout(tap->id, AudioScope::output)->labels.size(), 16u);
  EXPECT_EQ(*sys.defaultOutputDevice(), *sys.deviceForUID(SimAudioSystem::kSpeakerUID));
  EXPECT_EQ(*sys.defaultInputDevice(), *sys.deviceForUID(SimAudioSystem::kMicrophoneUID));
  // Battery lookup goes by the device's display name, not its uid, and a device without a battery
  // answers nullopt rather than 0.
  EXPECT_EQ(sys.batteryPercent("Bluetooth Speaker"), 64);
  EXPECT_EQ(sys.batteryPercent("Built-in Speakers"), std::nullopt);
  EXPECT_EQ(audioTransportCode(*sys.transport(*sys.deviceForUID(SimAudioSystem::kBluetoothUID))), "blue");
  // Case-sensitive uid lookup.
  EXPECT_FALSE(sys.deviceForUID("quillarytap_uid"));
}

// Covers three listeners, one with an executor and two registered with a null one. The counters
// are atomic because callbacks may run on another thread than the test's.
TEST(audio_system, ListenersRunThroughTheirExecutorAndStopWhenRemoved) {
  SimAudioSystem sys(manual());
  SerialQueue queue("test.listen");
  std::atomic<int> defaultChanges{0}, listChanges{0}, aliveChanges{0};
  std::atomic<bool> onQueue{true};
  // The executor only forwards the work to the queue. It holds the queue by reference, so the
  // listener using it is removed before the queue goes out of scope.
  AudioExecutor onTestQueue = [&](std::function<void()> f) { queue.async(std::move(f)); };
  AudioListenerID dOut = 0, dList = 0, alive = 0;
  ASSERT_EQ(sys.addListener(kSystemObjectId, AudioProperty::defaultOutput, onTestQueue,
                            [&] {
                              // The flag starts true and is only ever lowered, so a single
                              // callback off the queue stays visible. It is written before the
                              // counter rises, so once the wait below sees the count, the flag is
                              // settled for that callback.
                              if (!queue.isCurrent()) onQueue = false;
                              ++defaultChanges;
                            },
                            &dOut),
            AudioError::ok);
  ASSERT_EQ(sys.addListener(kSystemObjectId, AudioProperty::deviceList, nullptr, [&] { ++listChanges; }, &dList),
            AudioError::ok);
  auto usb = *sys.deviceForUID(SimAudioSystem::kUSBUID);
  ASSERT_EQ(sys.addListener(usb, AudioProperty::deviceAlive, nullptr, [&] { ++aliveChanges; }, &alive), AudioError::ok);

  ASSERT_EQ(sys.setDefaultOutputDevice(*sys.deviceForUID(SimAudioSystem::kTapUID)), AudioError::ok);
  EXPECT_TRUE(waitFor([&] { return defaultChanges == 1; }));
  EXPECT_TRUE(onQueue);
  // Setting the same device again is no change.
  sys.setDefaultOutputDevice(*sys.deviceForUID(SimAudioSystem::kTapUID));

  // The list changes twice: the first add counts one, the add refused for its taken uid counts
  // none, and the removal counts one.
  SimDeviceSpec extra;
  extra.uid = "extra";
  extra.name = "Extra";
  EXPECT_NE(sys.addDevice(extra), 0u);
  EXPECT_EQ(sys.addDevice(extra), 0u);  // uid taken
  EXPECT_TRUE(sys.removeDevice("extra"));
  EXPECT_TRUE(waitFor([&] { return listChanges == 2; }));

  // A failed device is not a removed one: its id still resolves to a device info, which now
  // reports it as not alive.
  EXPECT_TRUE(sys.failDevice(SimAudioSystem::kUSBUID));
  EXPECT_TRUE(waitFor([&] { return aliveChanges == 1; }));
  EXPECT_FALSE(sys.deviceInfo(usb)->alive);

  // The default output really changes after this removal, from the tap back to the speaker, so a
  // listener still registered would have something to report.
  ASSERT_EQ(sys.removeListener(dOut), AudioError::ok);
  sys.setDefaultOutputDevice(*sys.deviceForUID(SimAudioSystem::kSpeakerUID));
  // The empty job runs behind whatever is already queued, so waiting for it flushes pending
  // callbacks. The sleep then leaves time for a notice that had not reached the queue yet.
  queue.sync([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still 1 proves two things: setting the same device twice sent no notice, and neither did the
  // change after removal.
  EXPECT_EQ(defaultChanges, 1);
  // The callbacks capture local counters by reference, and those are destroyed before the system
  // is, so the listeners must go first.
  sys.removeListener(dList);
  sys.removeListener(alive);
}

// The microphone follows the speaker in device order but has no output, so the default passes over
// it to the USB device.
TEST(audio_system, RemovingTheDefaultOutputMovesItToAnotherOutput) {
  SimAudioSystem sys(manual());
  ASSERT_TRUE(sys.removeDevice(SimAudioSystem::kSpeakerUID));
  auto now = sys.defaultOutputDevice();
  ASSERT_TRUE(now);
  EXPECT_EQ(*sys.deviceUID(*now), SimAudioSystem::kUSBUID);
}

// Creating a tap needs a free uid and at least one channel, and removal refuses a device that is
// not a tap. Once the tap is removed its uid can be used again, here with 12 channels instead of
// the standard width.
TEST(audio_system, TapDeviceCreatedAndRemovedOnDemand) {
  SimAudioSystem sys(manual());
  EXPECT_EQ(sys.createTapDevice(SimAudioSystem::kTapUID, "Quillary", 2), AudioError::illegalOperation);  // exists
  EXPECT_EQ(sys.removeTapDevice(SimAudioSystem::kSpeakerUID), AudioError::illegalOperation);
  EXPECT_EQ(sys.removeTapDevice(SimAudioSystem::kTapUID), AudioError::ok);
  EXPECT_FALSE(sys.deviceForUID(SimAudioSystem::kTapUID));
  EXPECT_EQ(sys.createTapDevice("T", "Tap", 0), AudioError::badArgument);
  ASSERT_EQ(sys.createTapDevice(SimAudioSystem::kTapUID, "Quillary", 12), AudioError::ok);
  auto info = sys.deviceInfo(*sys.deviceForUID(SimAudioSystem::kTapUID));
  EXPECT_EQ(info->inputChannels, 12u);
  EXPECT_EQ(info->outputChannels, 12u);
  // A tap created on demand accepts a published latency just as the standard one does, while the
  // speaker in the argument table refuses it.
  EXPECT_EQ(sys.setPublishedLatencyFrames(info->id, 480), AudioError::ok);
}

// The shared conformance suite on the simulation (real-time pacing, as an application runs it).
#include "support/AudioSystemConformance.inc"

// The factory builds a new simulation on each call, so device changes made on one do not carry
// over to the next. The uids that follow it are, in order, the tap, the speaker and the USB
// device.
INSTANTIATE_TEST_SUITE_P(sim, AudioSystemConformance,
                         ::testing::Values(ConformanceSetup{"sim", [] { return std::make_shared<SimAudioSystem>(); },
                                                            SimAudioSystem::kTapUID, SimAudioSystem::kSpeakerUID,
                                                            SimAudioSystem::kUSBUID}));
