// Microphone capture and play-and-record on the simulated audio system.
#include "measure/MeasurementIO.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "measure/MeasureDSP.hpp"
#include "measure/MeasurementIORt.hpp"
#include "measure/MicCapture.hpp"
#include "measure/XorShift.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

// Tests blocking playback and recording against a simulated audio system whose clock moves when a
// test calls runCycles. MeasurementIO::run and MicCapture::record wait for samples, so the tests
// that expect audio call them on a worker through driveWhile while the test thread advances the
// clock; the timeout cases call them directly and leave the clock still. Results come back through
// variables captured by reference and are read after the worker has been joined. The allocation
// test uses no simulated system and feeds the callback objects by hand.
SimAudioSystem::Options manual() {
  SimAudioSystem::Options o;
  o.pacing = SimAudioSystem::Pacing::manual;
  return o;
}

// Member order sets the channel numbers: the tap takes output channels 0 and 1, the speaker 2 and
// 3. EXPECT is used because an ASSERT macro needs a function that returns void.
AudioDeviceId makeArray(SimAudioSystem& sys) {
  AudioArrayDescription d{"measure.array", "Measure Array",
                              {SimAudioSystem::kTapUID, SimAudioSystem::kSpeakerUID},
                              SimAudioSystem::kSpeakerUID, {}, false};
  AudioDeviceId id = 0;
  EXPECT_EQ(sys.createArrayDevice(d, &id), AudioError::ok);
  return id;
}

// The seed fixes the sequence, so a test can build the same noise again, and noise gives a
// correlation one sharp peak.
std::vector<float> burst(std::size_t n, uint64_t seed) {
  MeasureDSP::XorShift rng{seed};
  std::vector<float> x(n);
  for (auto& v : x) v = 0.5f * rng.bipolar();
  return x;
}

// Runs `body` on a worker while this thread drives the simulated clock until it ends.
template <class F>
void driveWhile(SimAudioSystem& sys, F body) {
  // Atomic because the worker writes it while the driving loop reads it.
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    body();
    // Set after body returns, so the clock keeps moving for as long as body may still wait for
    // audio.
    finished = true;
  });
  while (!finished) {
    sys.runCycles(1);
    // The pause gives the worker time to see each cycle's result before the next one runs.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // The join must come before return, since the worker uses body and finished by reference.
  worker.join();
}

TEST(measurement_io, LoopbackRecordingShowsTheTemplateAtItsStartPlusTheRoomDelay) {
  SimAudioSystem sys(manual());
  const AudioDeviceId array = makeArray(sys);
  SimRoom room;
  // A gain of 1 and a delay of 123 samples from the speaker's channel 0 to the microphone, so the
  // recording should hold an unscaled, shifted copy.
  room.paths.push_back({SimAudioSystem::kSpeakerUID, 0, 1.0f, 123, 0});
  ASSERT_TRUE(sys.setRoom(SimAudioSystem::kMicrophoneUID, room));
  const auto templ = burst(2000, 9);
  // Output channel 2 of the array is the speaker's first channel (the tap's two come first).
  const std::vector<MeasurementIO::Entry> entries = {{3000, {2}, templ}};
  MeasurementIO::Result result;
  // They start at zero so that the non-zero checks below prove the run filled them in.
  uint64_t firstIn = 0, firstOut = 0, firstWall = 0;
  driveWhile(sys, [&] {
    result = MeasurementIO::run(sys, array, 48000, entries, 0.2, [] { return false; }, &firstIn, &firstOut,
                                &firstWall, true);
  });
  ASSERT_TRUE(result) << result.failure->msg;
  // Start offset, template and tail: 0.2 s at 48000 Hz is 9600 samples, 14600 in total.
  ASSERT_EQ(result.recording.size(), 3000u + 2000u + 9600u);
  auto pk = MeasureDSP::xcorrPeak(result.recording, 0, static_cast<int64_t>(result.recording.size()), templ);
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->idx, 3000 + 123);
  // Sample 3133 is template sample 10 after the offset and the room delay; comparing values checks
  // the gain, which the peak position alone does not.
  EXPECT_NEAR(result.recording[3000 + 123 + 10], templ[10], 1e-6f);
  EXPECT_NE(firstIn, 0u);
  EXPECT_NE(firstOut, 0u);
  EXPECT_NE(firstWall, 0u);
}

TEST(measurement_io, PlayOnlyRunReturnsAnEmptyRecording) {
  SimAudioSystem sys(manual());
  const AudioDeviceId array = makeArray(sys);
  // Capture has to be on before the run starts, or the beginning of the template would be lost.
  ASSERT_TRUE(sys.startCapture(SimAudioSystem::kSpeakerUID, 480000));
  const auto templ = burst(700, 3);
  MeasurementIO::Result result;
  driveWhile(sys, [&] {
    result = MeasurementIO::run(sys, array, 48000, {{100, {2, 3}, templ}}, 0.0, {}, nullptr, nullptr, nullptr, false);
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result.recording.empty());
  auto cap = sys.capture(SimAudioSystem::kSpeakerUID);
  ASSERT_TRUE(cap);
  // The speaker played the template on both of its channels.
  uint32_t at = 0;
  while (at < cap->frames && cap->at(at, 0) == 0.0f) ++at;
  // Keeps the reads below inside the capture and shows that the 700 samples had room to play out.
  ASSERT_LT(at + 700, cap->frames);
  // The scan stops at the first non-zero sample on channel 0, so this relies on silence before the
  // template and on templ[0] not being zero.
  EXPECT_FLOAT_EQ(cap->at(at, 0), templ[0]);
  // Reading channel 1 at an offset from channel 0's start also checks that the two channels are in
  // step.
  EXPECT_FLOAT_EQ(cap->at(at + 5, 1), templ[5]);
}

TEST(measurement_io, AbortFailsWithCanceled) {
  SimAudioSystem sys(manual());
  const AudioDeviceId array = makeArray(sys);
  MeasurementIO::Result result;
  driveWhile(sys, [&] {
    // The template lasts 10 s and the tail 1 s, while the abort callback answers true from its
    // first call, so the run has to end early.
    result = MeasurementIO::run(sys, array, 48000, {{0, {2}, burst(480000, 1)}}, 1.0, [] { return true; }, nullptr,
                                nullptr, nullptr, true);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure->msg, "Canceled.");
}

TEST(measurement_io, ArrayThatNeverPullsTimesOut) {
  SimAudioSystem sys(manual());  // nobody runs the clock
  const AudioDeviceId array = makeArray(sys);
  // Called on the test thread without driveWhile, so no cycle runs and the call returns through
  // its own timeout.
  auto result = MeasurementIO::run(sys, array, 48000, {{0, {2}, burst(100, 1)}}, 0.0, {}, nullptr, nullptr, nullptr, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure->msg, "Measurement timed out — the aggregate isn't pulling audio. Try Rebuild.");
}

TEST(measurement_io, CallbacksAllocateNothing) {
  REQUIRE_ALLOCATION_PROBE();
  // Both objects and their buffers are built before the counter is read, so allocations made while
  // setting up do not count.
  MeasureRt::PlayRecord pr({{0, {0, 1}, burst(3000, 2)}}, 4096, 48000, true);
  MeasureRt::InputRecorder rec(2048);
  TestABL out({{2, 512}}), in({{1, 512}});
  AudioProcessTimes t;
  t.inputHostTime = 1000000000;
  t.outputHostTime = 1000000000;
  // The counter belongs to the calling thread, which is why the callbacks are called directly
  // here.
  const uint64_t before = AllocationProbe::threadCount();
  // Ten cycles of 512 frames make 5120, more than the 4096 and 2048 given to the two objects, so
  // both finish and the later calls run on finished objects.
  for (int cycle = 0; cycle < 10; ++cycle) {
    pr.onOutput(out.view(), t);
    pr.onInput(in.view(), t);
    rec.onInput(in.view(), t);
    // 512 frames at 48000 Hz last 10666667 ns.
    t.inputHostTime += 10666667;
    t.outputHostTime += 10666667;
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_TRUE(pr.done());
  EXPECT_TRUE(rec.done());
  // The recorder keeps the host time of its first buffer although t has moved on by ten cycles.
  EXPECT_EQ(rec.startHost(), 1000000000u);
}

TEST(measurement_io, MicCaptureRecordsTheDefaultInput) {
  SimAudioSystem sys(manual());
  ASSERT_TRUE(sys.setInputSignal(SimAudioSystem::kMicrophoneUID, SimSignal::tone(1000, 0.25f)));
  MicCapture::Result r;
  driveWhile(sys, [&] { r = MicCapture::record(sys, 0.25, 48000); });
  ASSERT_TRUE(r) << r.error;
  // 0.25 s at 48000 Hz.
  ASSERT_EQ(r.recording->samples.size(), 12000u);
  EXPECT_NE(r.recording->startHost, 0u);
  double peak = 0;
  for (float v : r.recording->samples) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  EXPECT_NEAR(peak, 0.25, 0.01);
}

TEST(measurement_io, MicCaptureErrors) {
  SimAudioSystem sys(manual());
  // Nobody runs the clock: the capture gives up.
  auto late = MicCapture::record(sys, 0.05, 48000);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error, "Mic capture timed out.");
  SimAudioSystem::Options bare = manual();
  // Without the standard devices the system holds just the speaker added below, so there is no
  // default input to find.
  bare.standardDevices = false;
  SimAudioSystem outputsOnly(bare);
  SimDeviceSpec speaker;
  speaker.uid = "spk";
  speaker.name = "Speaker";
  ASSERT_NE(outputsOnly.addDevice(speaker), 0u);
  // The clock stands still here too, yet the message differs from the timeout: the missing device
  // is reported as such.
  auto none = MicCapture::record(outputsOnly, 0.05, 48000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error, "No input device for sync tracking.");
}

TEST(measurement_io, MicCaptureSwitchesTheRateAndRemembersTheOldOne) {
  SimAudioSystem sys(manual());
  const AudioDeviceId mic = *sys.deviceForUID(SimAudioSystem::kMicrophoneUID);
  {
    // The saved rate outlives a single test, so it is cleared first. The block frees the mutex
    // before record runs on the worker; holding it would block a use of the lock there.
    std::lock_guard<std::mutex> g(MicCapture::rateLock());
    MicCapture::savedRate().reset();
  }
  MicCapture::Result r;
  driveWhile(sys, [&] { r = MicCapture::record(sys, 0.05, 44100); });
  std::lock_guard<std::mutex> g(MicCapture::rateLock());
  // Either outcome is accepted: the device took the new rate, or it refused and the capture must
  // fail with a message naming the rate.
  if (sys.nominalSampleRate(mic).value_or(0) == 44100) {
    ASSERT_TRUE(r) << r.error;
    ASSERT_TRUE(MicCapture::savedRate());
    EXPECT_EQ(MicCapture::savedRate()->id, mic);
    // The rate from before the switch is what must be kept, not the requested 44100.
    EXPECT_EQ(MicCapture::savedRate()->rate, 48000);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, "Mic won't run at 44100 Hz.");
  }
}

}  // namespace
