// The device backend on the simulated audio system: it plays through the default output's IO
// callback, hands the renderer the heard time (output time plus the pipeline) and the frame
// period it measures, and copies the node's channels onto the device's.
#include "nodeprog/DeviceOutput.hpp"

#include <gtest/gtest.h>

#include "platform/audio/SimAudioSystem.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Keeps the heard time and length of each rendered block. The list has its 4096 entries from the
// start, so render() never grows it while the audio is running.
struct Recorder : NodeOutput::Renderer {
  std::vector<std::pair<uint64_t, int>> blocks = std::vector<std::pair<uint64_t, int>>(4096);
  std::atomic<int> count{0};
  void render(float* out, int frames, uint64_t heardHostNs, double hostNsPerFrame) override {
    // The entry is filled before the count is raised, so a reader that sees n counted finds n
    // entries written. Past 4096 blocks the count goes on rising but nothing more is stored.
    const int n = count.load();
    if (n < int(blocks.size())) blocks[std::size_t(n)] = {heardHostNs, frames};
    count.store(n + 1);
    EXPECT_GT(hostNsPerFrame, 0);
    for (int i = 0; i < frames; ++i) {
      // Samples are interleaved, frame i at 2i and 2i + 1, so this renderer needs an output opened
      // with two channels.
      out[2 * i] = 0.25f;
      out[2 * i + 1] = -0.5f;
    }
  }
};

}  // namespace

TEST(node_program_DeviceOutput, PlaysThroughTheAudioSystemsDefaultOutput) {
  NodeOutput::Options o;
  o.backend = "device";
  o.audioSystem = "sim";
  o.channels = 2;
  o.pipelineMs = 3;
  std::string error;
  auto output = makeNodeOutput(o, &error);
  ASSERT_TRUE(output) << error;
  Recorder rec;
  ASSERT_TRUE(output->start(rec, &error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // rec is declared after output and so destroyed before it: the callbacks have to end here, while
  // the renderer still exists.
  output->stop();
  // The count may exceed the entries kept, so only the stored ones are compared below.
  const int n = std::min(rec.count.load(), int(rec.blocks.size()));
  ASSERT_GE(n, 10);
  EXPECT_EQ(output->blocksPlayed(), rec.count.load());
  // Consecutive blocks are heard one block apart.
  for (int i = 1; i < n; ++i) {
    const double gapNs = double(rec.blocks[std::size_t(i)].first - rec.blocks[std::size_t(i - 1)].first);
    // The gap is the earlier block's length at 48 kHz: 480 frames would give 10,000,000 ns, held
    // to within 2 µs.
    EXPECT_NEAR(gapNs, rec.blocks[std::size_t(i - 1)].second * 1e9 / 48000.0, 2000.0) << i;
  }
  // Stopped means stopped.
  const int after = rec.count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec.count.load(), after);
}

TEST(node_program_DeviceOutput, RefusesAnUnknownDevice) {
  NodeOutput::Options o;
  o.backend = "device";
  o.audioSystem = "sim";
  o.deviceUID = "no-such-device";
  std::string error;
  auto output = makeNodeOutput(o, &error);
  // Creating the output succeeds even with an unknown uid; the refusal comes from start().
  ASSERT_TRUE(output);
  Recorder rec;
  EXPECT_FALSE(output->start(rec, &error));
  EXPECT_NE(error.find("no-such-device"), std::string::npos) << error;
}

// The node ends with the reason its output could not start: each reason names what to do next.
TEST(node_program_DeviceOutput, EveryStartFailureSaysWhatToDoNext) {
  struct Case {
    const char* what;
    std::string deviceUID;
    std::vector<SimDeviceSpec> devices;
    AudioStatus openStatus = AudioError::ok;
    AudioStatus startStatus = AudioError::ok;
    std::string says;
    std::string next;
  };
  SimDeviceSpec speaker;
  speaker.uid = "speaker";
  speaker.name = "Speaker";
  SimDeviceSpec microphone;
  microphone.uid = "mic";
  microphone.name = "Microphone";
  // Its uid can be found, yet it has nothing to play through, which sets this row apart from the
  // unknown uid.
  microphone.outputChannels = 0;
  microphone.inputChannels = 1;
  const Case cases[] = {
      {"no default output", "", {}, {}, {}, "no default output device", "--device UID"},
      {"an unknown uid", "nowhere", {speaker}, {}, {}, "no output device has the uid", "leave --device out"},
      {"an input only", "mic", {speaker, microphone}, {}, {}, "has no output", "leave --device out"},
      {"a device that cannot open", "speaker", {speaker}, AudioError::notRunning, {}, "cannot open", "--device UID"},
      {"a device that cannot start", "speaker", {speaker}, {}, AudioError::notRunning, "cannot start", "--device UID"},
  };
  for (const Case& c : cases) {
    // Without the standard devices a row's own list is all there is, so an empty list leaves no
    // default output.
    auto system = std::make_shared<SimAudioSystem>(SimAudioSystem::Options{.standardDevices = false});
    for (const auto& spec : c.devices) ASSERT_NE(system->addDevice(spec), 0u) << c.what;
    system->setIOFailures(c.openStatus, c.startStatus);
    NodeOutput::Options o;
    o.backend = "device";
    o.deviceUID = c.deviceUID;
    // Built directly rather than through makeNodeOutput, so that it runs on the system prepared
    // above.
    DeviceOutput output(o, system);
    Recorder rec;
    std::string error;
    EXPECT_FALSE(output.start(rec, &error)) << c.what;
    // One message must hold both the cause and the advice.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.next), std::string::npos) << c.what << ": " << error;
  }
}
