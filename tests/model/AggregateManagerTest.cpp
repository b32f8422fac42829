// The array device over the simulated audio system: layout, composition, errors, removal of the
// program's own arrays, IO through it, and the AGG_TEST self-test.
#include <gtest/gtest.h>

#include <cmath>

#include "model/AggregateManager.hpp"
#include "model/AggregateSelfTest.hpp"
#include "model/ManualSim.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

// Tests how an array device is built from a tap and several outputs, removed again, and used for
// audio, on a simulated system that needs no hardware. The manager and the test share one
// simulation, so a test changes devices through it, calls build or destroy, and then asks the
// simulation what really exists. In the audio test a callback copies tap input to one output
// channel while captures on the member devices show where the sound arrived. Captures and process
// must be started before the cycles are run.
constexpr uint32_t F = SimAudioSystem::kCycleFrames;

// Creates an array directly in the simulation, bypassing the manager, to stand for one left by
// another program or an earlier run.
AudioDeviceId makeAggregate(SimAudioSystem& sim, const std::string& uid, const std::string& name) {
  AudioArrayDescription d{uid, name, {SimAudioSystem::kUSBUID}, "", {}, false};
  AudioDeviceId id = 0;
  EXPECT_EQ(sim.createArrayDevice(d, &id), AudioError::ok);
  return id;
}

}  // namespace

TEST(aggregate, OwnArrayNamesCurrentFirst) {
  EXPECT_EQ(RealAggregateManager::allUIDs[0], "com.quillary.array");
  EXPECT_EQ(RealAggregateManager::allUIDs[1], "com.speaker.arraytwk");
  EXPECT_EQ(RealAggregateManager::allNames[0], "Quillary Array");
  EXPECT_EQ(RealAggregateManager::allNames[1], "ArrayTWK");
  // An array with neither a listed uid nor a listed name is not the program's own, so it must not
  // be removed.
  EXPECT_FALSE(RealAggregateManager::isOwnArray("com.tarnwick.aggregate", "Tarnwick"));
}

TEST(aggregate, BuildLaysOutTapFirstThenOutputsInOrder) {
  // Two tap widths show that the output offsets do not depend on the tap, while the channel total
  // does.
  for (uint32_t tap : {2u, 16u}) {
    auto sim = makeSim(tap);
    RealAggregateManager manager(sim);
    auto built = manager.build(SimAudioSystem::kTapUID,
                               {SimAudioSystem::kSoundbarUID, SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
    ASSERT_TRUE(built.ok()) << built.error;
    const AggregateLayout& l = *built.layout;
    // Offsets count from the first output, after the tap: the soundbar's 6 channels put the
    // speaker at 6, and its 2 put the USB device at 8. A global channel number is therefore
    // tapInputChannels + offset + channel.
    EXPECT_EQ(l.channelOffset, (std::map<std::string, int>{{SimAudioSystem::kSoundbarUID, 0},
                                                            {SimAudioSystem::kSpeakerUID, 6},
                                                            {SimAudioSystem::kUSBUID, 8}}));
    EXPECT_EQ(l.tapInputChannels, int(tap));
    // The outputs add 6 + 2 + 2 = 10 channels to the tap's.
    EXPECT_EQ(l.totalOutputChannels, int(tap) + 10);
    EXPECT_EQ(l.sampleRate, 48000.0);

    auto info = sim->deviceInfo(l.aggregateID);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->uid, "com.quillary.array");
    EXPECT_EQ(info->name, "Quillary Array");
    auto comp = sim->arrayComposition(l.aggregateID);
    EXPECT_EQ(comp->memberUIDs, (std::vector<std::string>{SimAudioSystem::kTapUID, SimAudioSystem::kSoundbarUID,
                                                              SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID}));
    // The first requested output leads the array, so the order of the request matters.
    EXPECT_EQ(comp->mainMemberUID, SimAudioSystem::kSoundbarUID);
    // The main member is the one left out of drift compensation, since the others are matched to
    // it.
    EXPECT_EQ(sim->driftCompensated(l.aggregateID),
              (std::vector<std::string>{SimAudioSystem::kTapUID, SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID}));
  }
}

TEST(aggregate, BuildFailsWithDeviceNotFound) {
  auto sim = makeSim();
  RealAggregateManager manager(sim);
  auto noOutput = manager.build(SimAudioSystem::kTapUID, {SimAudioSystem::kSpeakerUID, "gone-uid"});
  EXPECT_FALSE(noOutput.ok());
  EXPECT_EQ(noOutput.error, "Device not found: gone-uid");
  auto noTap = manager.build("NoTap_UID", {SimAudioSystem::kSpeakerUID});
  EXPECT_EQ(noTap.error, "Device not found: NoTap_UID");
  // Neither failed build may leave an array behind.
  EXPECT_FALSE(sim->deviceForUID("com.quillary.array"));
}

// Two outputs under one uid (identical devices, a copy under the same node name): the failure
// names the output and what to change, never a bare status, and no array is made.
TEST(aggregate, TwoOutputsUnderOneUIDAreNamedNotNumbered) {
  auto sim = makeSim();
  RealAggregateManager manager(sim);
  // The second request repeats the tap's own uid, which is already a member. In both lists the
  // repeated uid is the last one, which is why the checks use back().
  const std::vector<std::vector<std::string>> requests = {
      {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID, SimAudioSystem::kSpeakerUID},
      {SimAudioSystem::kTapUID},
  };
  for (const auto& outputs : requests) {
    auto built = manager.build(SimAudioSystem::kTapUID, outputs);
    EXPECT_FALSE(built.ok());
    // A bare status code would not tell the user which device to change.
    EXPECT_EQ(built.error.find("status"), std::string::npos) << built.error;
    EXPECT_NE(built.error.find("\"" + outputs.back() + "\""), std::string::npos) << built.error;
    EXPECT_NE(built.error.find("another node name"), std::string::npos) << built.error;
    EXPECT_FALSE(sim->deviceForUID("com.quillary.array"));
  }
}

TEST(aggregate, DestroyRemovesCurrentAndEarlierArraysButNotThePrototype) {
  auto sim = makeSim();
  RealAggregateManager manager(sim);
  // The three arrays cover the cases: a listed uid with another name, a listed name with another
  // uid, and neither.
  makeAggregate(*sim, "com.speaker.arraytwk", "Older Array");
  makeAggregate(*sim, "some.other.uid", "ArrayTWK");
  makeAggregate(*sim, "com.tarnwick.aggregate", "Tarnwick");
  ASSERT_TRUE(manager.build(SimAudioSystem::kTapUID, {SimAudioSystem::kSpeakerUID}).ok());
  // A second build replaces the first: one array at a time.
  auto again = manager.build(SimAudioSystem::kTapUID, {SimAudioSystem::kUSBUID});
  ASSERT_TRUE(again.ok());
  int arrays = 0;
  // The comparison adds 1 for a match; an array left over from the first build would make the sum
  // 2.
  for (auto id : sim->deviceIDs()) arrays += sim->deviceUID(id) == std::optional<std::string>("com.quillary.array");
  EXPECT_EQ(arrays, 1);

  manager.destroy();
  for (const char* uid : {"com.quillary.array", "com.speaker.arraytwk", "some.other.uid"}) {
    EXPECT_FALSE(sim->deviceForUID(uid)) << uid;
  }
  // Its name and uid are not on the lists, so destroy leaves it alone.
  EXPECT_TRUE(sim->deviceForUID("com.tarnwick.aggregate"));
  manager.destroy();  // nothing left: no error, no change
  EXPECT_TRUE(sim->deviceForUID(SimAudioSystem::kSpeakerUID));
}

TEST(aggregate, TapToneReachesTheOutputChannelTheCallbackWrote) {
  auto sim = makeSim();
  RealAggregateManager manager(sim);
  auto built = manager.build(SimAudioSystem::kTapUID, {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  ASSERT_TRUE(built.ok());
  const AggregateLayout layout = *built.layout;
  // The tone is on tap channel 0 alone, the channel the callback reads.
  ASSERT_TRUE(sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(440, 0.25f, {0})));
  // Capture length equals the ten cycles run below, so the capture holds the whole run.
  sim->startCapture(SimAudioSystem::kUSBUID, 10 * F);
  sim->startCapture(SimAudioSystem::kSpeakerUID, 10 * F);

  // Writes tap channel 0 to the USB DAC's channel 1, addressed by the array's global channel.
  const int target = layout.tapInputChannels + layout.channelOffset.at(SimAudioSystem::kUSBUID) + 1;
  std::vector<uint64_t> hostTimes;
  // Reserved up front so that push_back does not allocate inside the audio callback.
  hostTimes.reserve(10);
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sim->createProcess(
                layout.aggregateID,
                [&](const AudioBufferListView& in, const AudioBufferListView& out, const AudioProcessTimes& t) {
                  hostTimes.push_back(t.outputHostTime);
                  // Global channel number of the current buffer's first channel. With three
                  // two-channel buffers, target 5 is found in the third, where base is 4, as
                  // channel 1.
                  int base = 0;
                  for (uint32_t b = 0; b < out.count; ++b) {
                    int ch = int(out[b].numberChannels);
                    if (target >= base && target < base + ch) {
                      for (uint32_t f = 0; f < out[b].frames(); ++f) {
                        // Samples are interleaved, so a step of one frame is the buffer's channel
                        // count; input and output may differ in that count.
                        out[b].data[f * ch + (target - base)] = in[0].data[f * in[0].numberChannels];
                      }
                    }
                    base += ch;
                  }
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sim->startProcess(layout.aggregateID, proc), AudioError::ok);
  sim->runCycles(10);

  ASSERT_EQ(hostTimes.size(), 10u);
  // Output times must strictly increase, since callers place audio by them.
  for (size_t i = 1; i < hostTimes.size(); ++i) EXPECT_GT(hostTimes[i], hostTimes[i - 1]);
  auto usb = *sim->capture(SimAudioSystem::kUSBUID);
  ASSERT_EQ(usb.frames, 10 * F);
  // The RMS of a sine is its amplitude over the square root of 2, here about 0.177.
  EXPECT_NEAR(usb.rms(1), 0.25 / std::sqrt(2.0), 0.005);
  // Exactly zero: the callback never writes this channel, so its buffer must reach it already
  // silent.
  EXPECT_EQ(usb.rms(0), 0.0);
  auto speakers = *sim->capture(SimAudioSystem::kSpeakerUID);
  EXPECT_EQ(speakers.rms(0) + speakers.rms(1), 0.0);
}

TEST(aggregate, SelfTestPassesOnTheSimulationAndFailsWithoutTap) {
  auto sim = std::make_shared<SimAudioSystem>();  // real-time pacing, as the launch mode runs
  std::string report = AggregateSelfTest::run(sim);
  // The line breaks on both sides make this match a whole line of the report.
  EXPECT_NE(report.find("\ntap: QuillaryTap_UID\n"), std::string::npos) << report;
  EXPECT_NE(report.find("built: id "), std::string::npos) << report;
  EXPECT_NE(report.find("destroyed: yes"), std::string::npos) << report;
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  // The verdict is 14 characters long and must end the report, with no line break after it.
  EXPECT_EQ(report.substr(report.size() - 14), "AGG_TEST: PASS");
  // The self-test removes the array it built.
  EXPECT_FALSE(sim->deviceForUID("com.quillary.array"));

  // Without the tap the self-test must say which step failed and still end with a verdict.
  sim->removeDevice(SimAudioSystem::kTapUID);
  report = AggregateSelfTest::run(sim);
  EXPECT_NE(report.find("tap: none FAIL"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 14), "AGG_TEST: FAIL");
}
