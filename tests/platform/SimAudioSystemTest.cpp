// The simulated audio system's IO: pacing, times, tap input, output capture, the simulated
// room, failures, and that a cycle allocates nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/AllocationProbe.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/TempDir.hpp"

namespace {

// Frames in one IO cycle. Some checks below spell the value out as 512, so they change together
// with it.
constexpr uint32_t F = SimAudioSystem::kCycleFrames;

// Options for a system whose cycles run only when a test calls runCycles, which makes the number
// of callbacks and their times exact.
SimAudioSystem::Options manual(uint32_t tapChannels = 2) {
  SimAudioSystem::Options o;
  o.pacing = SimAudioSystem::Pacing::manual;
  o.tapChannels = tapChannels;
  return o;
}

// Builds an array with the tap as its first member, so output buffer 0 belongs to the tap and the
// given outputs follow from buffer 1 in their order: {speaker, USB} gives USB buffer 2. The list
// must not be empty, since its first entry is also passed on its own through front().
AudioDeviceId makeArray(SimAudioSystem& sys, std::vector<std::string> outputs) {
  std::vector<std::string> subs{SimAudioSystem::kTapUID};
  subs.insert(subs.end(), outputs.begin(), outputs.end());
  AudioArrayDescription d{"test.array", "Test Array", subs, outputs.front(), {}, false};
  AudioDeviceId id = 0;
  EXPECT_EQ(sys.createArrayDevice(d, &id), AudioError::ok);
  return id;
}

}  // namespace

// Lets the system's own IO thread call back while the test polls, so everything the callback
// records is guarded by the mutex.
TEST(sim_audio, RealtimeIOThreadDeliversCyclesWithRisingHostTimes) {
  SimAudioSystem sys;  // realtime pacing
  auto speaker = *sys.deviceForUID(SimAudioSystem::kSpeakerUID);
  std::mutex m;
  std::vector<AudioProcessTimes> seen;
  std::vector<uint32_t> frames;
  // Room for 64 entries is taken here and the callback stops recording at 64, so its push_back
  // calls never have to allocate on the IO thread.
  seen.reserve(64);
  frames.reserve(64);
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys.createProcess(
                speaker,
                [&](const AudioBufferListView&, const AudioBufferListView& out, const AudioProcessTimes& t) {
                  std::lock_guard<std::mutex> l(m);
                  if (seen.size() < 64) {
                    seen.push_back(t);
                    frames.push_back(out.count ? out[0].frames() : 0);
                  }
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sys.startProcess(speaker, proc), AudioError::ok);
  // Waits at most about 10 s (2000 times 5 ms) for ten cycles, which take about 107 ms at 512
  // frames and 48 kHz. The inner scope gives the mutex back before the sleep, so the callback can
  // record meanwhile.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> l(m);
      if (seen.size() >= 10) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Called without holding the mutex: a callback under way needs it to finish, so a stop that
  // waits for that callback would hang.
  ASSERT_EQ(sys.stopProcess(speaker, proc), AudioError::ok);
  std::lock_guard<std::mutex> l(m);
  ASSERT_GE(seen.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(frames[i], F);
    EXPECT_LT(seen[i].inputHostTime, seen[i].outputHostTime);
    if (i > 0) {
      EXPECT_GT(seen[i].outputHostTime, seen[i - 1].outputHostTime);
      // Sample times are whole numbers held in doubles, so the step of one cycle can be compared
      // exactly.
      EXPECT_EQ(seen[i].outputSampleTime - seen[i - 1].outputSampleTime, double(F));
    }
  }
  // After stopProcess returns the callback does not run again.
  size_t count = seen.size();
  // The mutex is released by hand so that a late callback could still record and be noticed; 40 ms
  // covers more than three cycles. It must be locked again before the scope ends, because the
  // lock_guard unlocks it once more.
  m.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  m.lock();
  EXPECT_EQ(seen.size(), count);
}

// With manual pacing the times follow from the cycle count alone, so they are compared for
// equality and not just for order.
TEST(sim_audio, ManualPacingHasExactHostTimes) {
  SimAudioSystem sys(manual());
  auto speaker = *sys.deviceForUID(SimAudioSystem::kSpeakerUID);
  std::vector<AudioProcessTimes> seen;
  AudioProcessHandle proc = 0;
  sys.createProcess(
      speaker, [&](const AudioBufferListView&, const AudioBufferListView&, const AudioProcessTimes& t) { seen.push_back(t); },
      &proc);
  sys.startProcess(speaker, proc);
  ASSERT_TRUE(sys.runCycles(3));
  ASSERT_EQ(seen.size(), 3u);
  // 512 frames at 48 kHz are 10666666.67 ns.
  EXPECT_EQ(seen[0].inputHostTime, 1'000'000'000ull);
  // Output lies two cycles after input: 1024 frames times 62500/3 ns per frame is 21,333,333 ns in
  // integer arithmetic. Multiplying before dividing keeps the fraction from being lost on every
  // frame.
  EXPECT_EQ(seen[0].outputHostTime, 1'000'000'000ull + 1024ull * 62500 / 3);
  // The third cycle begins two cycles after the first, and its output lies two more ahead, which
  // gives frame 2048.
  EXPECT_EQ(seen[2].outputSampleTime, 4.0 * F);
  SimAudioSystem realtime;
  // Cycles can be run by hand only under manual pacing; a realtime system refuses.
  EXPECT_FALSE(realtime.runCycles(1));
}

// Routes one tap channel to a single channel of one array member and captures all three members,
// so a sample that lands in a wrong buffer or channel shows up as sound where silence is due.
TEST(sim_audio, TapToneReachesTheOutputTheCallbackWroteItTo) {
  SimAudioSystem sys(manual(2));
  AudioDeviceId array = makeArray(sys, {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  ASSERT_TRUE(sys.setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(1000, 0.5f, {0})));
  ASSERT_TRUE(sys.startCapture(SimAudioSystem::kSpeakerUID, 10 * F));
  ASSERT_TRUE(sys.startCapture(SimAudioSystem::kUSBUID, 10 * F));
  ASSERT_TRUE(sys.startCapture(SimAudioSystem::kTapUID, 10 * F));

  // Output buffers: tap (2 ch), speakers (2 ch), USB (2 ch). Tap input channel 0 goes to the
  // USB DAC's right channel.
  std::atomic<bool> shapeOK{true};
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys.createProcess(
                array,
                [&](const AudioBufferListView& in, const AudioBufferListView& out, const AudioProcessTimes&) {
                  // Checked before in[0] and out[2] are used, since a different layout would put
                  // those indexes out of range. Three stereo buffers make the six channels.
                  if (in.count != 1 || out.count != 3 || out.totalChannels() != 6) {
                    shapeOK = false;
                    return;
                  }
                  const AudioBuffer& tap = in[0];
                  AudioBuffer& usb = out[2];
                  // Samples are interleaved, two per frame: frame 7 is read from tap index 14
                  // (channel 0) and written to USB index 15 (channel 1).
                  for (uint32_t f = 0; f < tap.frames(); ++f) usb.data[f * 2 + 1] = tap.data[f * 2];
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sys.startProcess(array, proc), AudioError::ok);

  // Read only now, after the captures and the process are set up, so that the difference covers
  // the cycles and nothing of the preparation.
  uint64_t before = AllocationProbe::threadCount();
  ASSERT_TRUE(sys.runCycles(10));
  uint64_t allocations = AllocationProbe::threadCount() - before;
  EXPECT_TRUE(shapeOK);
  if (AllocationProbe::installed()) {
    EXPECT_EQ(allocations, 0u) << "an IO cycle allocated";
  }

  auto usb = *sys.capture(SimAudioSystem::kUSBUID);
  auto speakers = *sys.capture(SimAudioSystem::kSpeakerUID);
  auto tapOut = *sys.capture(SimAudioSystem::kTapUID);
  ASSERT_EQ(usb.frames, 10 * F);
  // A sine of amplitude 0.5 has an RMS of about 0.354. The 5120 captured frames hold 106.67
  // periods of 48 frames, not a whole number, hence the tolerance.
  EXPECT_NEAR(usb.rms(1), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(usb.rms(0), 0.0);
  EXPECT_EQ(speakers.rms(0) + speakers.rms(1), 0.0);
  // The tone is the tap's input; its capture holds what was played to it, and the callback left
  // output buffer 0 alone.
  EXPECT_EQ(tapOut.rms(0), 0.0);
  // The tone is continuous across cycles: frame n holds 0.5 sin(2 pi 1000 n / 48000).
  for (uint32_t n : {0u, 7u, 511u, 512u, 4000u}) {
    EXPECT_NEAR(usb.at(n, 1), 0.5 * std::sin(2 * M_PI * 1000.0 * n / 48000.0), 1e-5) << n;
  }
}

TEST(sim_audio, MicrophoneHearsTheRoomWithItsDelay) {
  SimAudioSystem sys(manual());
  auto speaker = *sys.deviceForUID(SimAudioSystem::kSpeakerUID);
  auto mic = *sys.deviceForUID(SimAudioSystem::kMicrophoneUID);
  SimRoom room;
  // The path halves the sound and delays it by 1000 frames, so a 1.0 played at frame t is heard as
  // 0.5 at t + 1000.
  room.paths.push_back({SimAudioSystem::kSpeakerUID, 0, 0.5f, 1000, 0});
  ASSERT_TRUE(sys.setRoom(SimAudioSystem::kMicrophoneUID, room));

  // The speaker plays one impulse at the start of its third cycle's output.
  AudioProcessHandle play = 0, rec = 0;
  double impulseFrame = -1;
  int cycle = 0;
  sys.createProcess(
      speaker,
      [&](const AudioBufferListView&, const AudioBufferListView& out, const AudioProcessTimes& t) {
        // True on the third call only. That cycle's output starts at frame 2048, so the microphone
        // should hear the impulse at frame 3048, well within the 20 cycles run.
        if (cycle++ == 2) {
          out[0].data[0] = 1.f;
          impulseFrame = t.outputSampleTime;
        }
      },
      &play);
  // Sized for exactly the 20 cycles run below; the recording callback writes by sample time
  // without a bounds check, so running more cycles needs a larger buffer.
  std::vector<float> heard(20 * F, 0.f);
  sys.createProcess(
      mic,
      [&](const AudioBufferListView& in, const AudioBufferListView& out, const AudioProcessTimes& t) {
        EXPECT_EQ(out.count, 0u);
        // Placed by input sample time and not by order of arrival, so an index here can be
        // compared directly with the output sample time of the impulse.
        for (uint32_t f = 0; f < in[0].frames(); ++f) heard[size_t(t.inputSampleTime) + f] = in[0].data[f];
      },
      &rec);
  sys.startProcess(speaker, play);
  sys.startProcess(mic, rec);
  sys.runCycles(20);
  ASSERT_GE(impulseFrame, 0);
  size_t peak = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (std::fabs(heard[i]) > std::fabs(heard[peak])) peak = i;
  }
  EXPECT_EQ(peak, size_t(impulseFrame) + 1000);
  EXPECT_FLOAT_EQ(heard[peak], 0.5f);

  // A path to a missing device or beyond the longest delay is refused.
  SimRoom bad;
  bad.paths.push_back({"missing", 0, 1, 0, 0});
  EXPECT_FALSE(sys.setRoom(SimAudioSystem::kMicrophoneUID, bad));
  // Replaces the whole list, so the missing device is gone and the delay, one frame over the
  // limit, is the only reason left to refuse.
  bad.paths = {{SimAudioSystem::kSpeakerUID, 0, 1, SimAudioSystem::kMaxRoomDelayFrames + 1, 0}};
  EXPECT_FALSE(sys.setRoom(SimAudioSystem::kMicrophoneUID, bad));
}

// Runs one callback on the USB device itself and one on an array that contains it, then fails the
// device halfway through.
TEST(sim_audio, FailedDeviceStopsItsIOWhileTheArrayGoesOn) {
  SimAudioSystem sys(manual());
  auto usbID = *sys.deviceForUID(SimAudioSystem::kUSBUID);
  AudioDeviceId array = makeArray(sys, {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  int usbCalls = 0, arrayCalls = 0;
  AudioProcessHandle usbProc = 0, arrayProc = 0;
  sys.createProcess(usbID, [&](auto&, auto&, auto&) { ++usbCalls; }, &usbProc);
  sys.createProcess(
      array,
      [&](const AudioBufferListView&, const AudioBufferListView& out, const AudioProcessTimes&) {
        ++arrayCalls;
        // Starts at 1 to leave out the tap's buffer.
        for (uint32_t b = 1; b < out.count; ++b) {
          for (uint32_t s = 0; s < out[b].sampleCount(); ++s) out[b].data[s] = 0.25f;
        }
      },
      &arrayProc);
  sys.startProcess(usbID, usbProc);
  sys.startProcess(array, arrayProc);
  sys.startCapture(SimAudioSystem::kSpeakerUID, 4 * F);
  sys.runCycles(2);
  ASSERT_TRUE(sys.failDevice(SimAudioSystem::kUSBUID));
  sys.runCycles(2);
  EXPECT_EQ(usbCalls, 2);
  EXPECT_EQ(arrayCalls, 4);
  EXPECT_EQ(sys.startProcess(usbID, usbProc), AudioError::deviceDead);
  // The capture spans the cycles before and after the failure. Had the speaker fallen silent for
  // the last two of the four, the RMS would be about 0.177.
  EXPECT_NEAR(sys.capture(SimAudioSystem::kSpeakerUID)->rms(0), 0.25, 1e-6);

  // Destroying the array removes its process callback.
  EXPECT_EQ(sys.destroyArrayDevice(array), AudioError::ok);
  // A destroyed array is an unknown object, whereas the failed device above is still known and
  // reported as dead.
  EXPECT_EQ(sys.startProcess(array, arrayProc), AudioError::badObject);
  sys.runCycles(1);
  EXPECT_EQ(arrayCalls, 4);
}

// A sample signal set while the system runs plays from its first frame on the next cycle;
// looped ones wrap across cycle boundaries, others fall silent at their end; channels the
// signal lacks read silence. What the tap's input carries is sampleAt frame by frame.
TEST(sim_audio, SampleSignalInputFollowsSampleAt) {
  // 300 frames wrap inside a single cycle, 700 wrap or end in the second one, and a single frame
  // repeats on every frame. The mono case also covers a tap channel that the signal lacks.
  struct Case {
    uint32_t frames, channels;
    bool loop;
  } cases[] = {{300, 1, true}, {700, 2, true}, {700, 2, false}, {1, 2, true}};
  for (const Case& c : cases) {
    std::vector<float> data(size_t(c.frames) * c.channels);
    // A ramp from just above zero to 1: no sample is zero and neighbours differ, so silence or a
    // shift by one frame cannot pass for the right data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = float(i + 1) / float(data.size());
    const SimSignal signal = SimSignal::fromSamples(data, c.channels, c.loop);
    SimAudioSystem sys(manual());
    auto tap = *sys.deviceForUID(SimAudioSystem::kTapUID);
    std::vector<float> heard;
    AudioProcessHandle proc = 0;
    sys.createProcess(
        tap,
        [&](const AudioBufferListView& in, const AudioBufferListView&, const AudioProcessTimes&) {
          heard.insert(heard.end(), in[0].data, in[0].data + in[0].sampleCount());
        },
        &proc);
    sys.startProcess(tap, proc);
    // Two cycles go by first so that the signal is set on a running system. Clearing the recording
    // afterwards makes its index 0 the signal's own frame 0.
    sys.runCycles(2);
    ASSERT_TRUE(sys.setInputSignal(SimAudioSystem::kTapUID, signal));
    heard.clear();
    sys.runCycles(4);
    ASSERT_EQ(heard.size(), size_t(4 * 512 * 2));
    for (size_t f = 0; f < heard.size() / 2; ++f) {
      for (uint32_t ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(heard[f * 2 + ch], signal.sampleAt(f, ch, 48000))
            << c.frames << " frames, frame " << f << " channel " << ch;
      }
    }
  }
}

TEST(sim_audio, WavFileFeedsTheTap) {
  TempDir dir;
  // Writes a 16-bit stereo PCM file with the smallest usual header. The numbers go out as they lie
  // in memory, which matches the format's little-endian order only on a little-endian host.
  auto writeWav = [&](const std::string& name, uint32_t rate, const std::vector<int16_t>& samples) {
    auto path = dir / name;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t dataBytes = uint32_t(samples.size() * 2);
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples.
    u32(36 + dataBytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    // Bytes per second: two channels of two bytes make 4 per frame, so 48000 Hz gives 192000.
    u32(rate * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(dataBytes);
    f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(dataBytes));
    return path;
  };
  std::string error;
  // Four samples make two stereo frames. Full scale is 32768, so 16384 reads as 0.5 and 8192 as
  // 0.25.
  auto ok = SimSignal::fromWavFile(writeWav("ok.wav", 48000, {16384, -16384, 8192, 0}), false, &error);
  ASSERT_TRUE(ok) << error;
  EXPECT_FLOAT_EQ(ok->sampleAt(0, 0, 48000), 0.5f);
  EXPECT_FLOAT_EQ(ok->sampleAt(0, 1, 48000), -0.5f);
  EXPECT_FLOAT_EQ(ok->sampleAt(1, 0, 48000), 0.25f);
  EXPECT_FLOAT_EQ(ok->sampleAt(2, 0, 48000), 0.f);  // played once
  auto wrongRate = SimSignal::fromWavFile(writeWav("r.wav", 44100, {0, 0}), false, &error);
  EXPECT_FALSE(wrongRate);
  EXPECT_NE(error.find("44100 Hz, not 48000 Hz"), std::string::npos) << error;
  EXPECT_FALSE(SimSignal::fromWavFile(dir / "absent.wav", false, &error));

  SimAudioSystem sys(manual());
  ASSERT_TRUE(sys.setInputSignal(SimAudioSystem::kTapUID, *ok));
  auto tap = *sys.deviceForUID(SimAudioSystem::kTapUID);
  std::vector<float> first;
  AudioProcessHandle proc = 0;
  sys.createProcess(
      tap,
      [&](const AudioBufferListView& in, const AudioBufferListView&, const AudioProcessTimes&) {
        // Keeps the first three frames of the first cycle only: the file's two frames and one past
        // its end, which must be silent.
        if (first.empty()) first.assign(in[0].data, in[0].data + 6);
      },
      &proc);
  sys.startProcess(tap, proc);
  sys.runCycles(1);
  EXPECT_EQ(first, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.f, 0.f, 0.f}));
}

// The output buffers are not cleared before each call but zeroed behind the mix: a callback that
// fills every output sample must still find them all zero on the next cycle, and what it wrote
// must reach each device as written, also after one member stops answering. A device's mix is
// cleared only after a cycle that wrote to it: once the callback stops, the device is silent.
TEST(sim_audio, OutputsArriveZeroedEveryCycleAndReachTheirDevices) {
  SimAudioSystem sys(manual(2));
  AudioDeviceId array = makeArray(sys, {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  ASSERT_TRUE(sys.startCapture(SimAudioSystem::kSpeakerUID, 8 * F));
  std::atomic<int> cycles{0}, dirtyCycles{0};
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys.createProcess(
                array,
                [&](const AudioBufferListView&, const AudioBufferListView& out, const AudioProcessTimes&) {
                  const int cycle = cycles.fetch_add(1);
                  bool zero = true;
                  // The whole output is checked before any of it is filled, otherwise the callback
                  // would find its own samples.
                  for (uint32_t b = 0; b < out.count; ++b) {
                    for (uint32_t s = 0; s < out[b].sampleCount(); ++s) zero = zero && out[b].data[s] == 0.f;
                  }
                  if (!zero) ++dirtyCycles;
                  // Every sample of every buffer: the cycle number plus where the sample sits.
                  for (uint32_t b = 0; b < out.count; ++b) {
                    // Makes every position recognisable: sample 201 (frame 100, channel 1) of the
                    // second cycle holds 2.0201.
                    for (uint32_t s = 0; s < out[b].sampleCount(); ++s) out[b].data[s] = float(cycle + 1) + float(s) * 1e-4f;
                  }
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sys.startProcess(array, proc), AudioError::ok);
  ASSERT_TRUE(sys.runCycles(3));
  ASSERT_TRUE(sys.removeDevice(SimAudioSystem::kUSBUID));
  ASSERT_TRUE(sys.runCycles(3));
  // Stopped, the callback plays nothing: the devices' mixes must be silent again.
  ASSERT_EQ(sys.stopProcess(array, proc), AudioError::ok);
  ASSERT_TRUE(sys.runCycles(2));
  // The comparison at the end relies on the first three cycles, those before the USB device was
  // removed.
  EXPECT_GE(cycles.load(), 3);
  EXPECT_EQ(dirtyCycles.load(), 0) << "a cycle's output buffers held the last cycle's samples";

  const auto speakers = *sys.capture(SimAudioSystem::kSpeakerUID);
  ASSERT_EQ(speakers.frames, 8 * F);
  // Frames from 6 * F on belong to the two cycles run after the stop; three cycles before the
  // removal and three after it fill the rest.
  EXPECT_EQ(speakers.rms(0, 6 * F, 8 * F) + speakers.rms(1, 6 * F, 8 * F), 0.0) << "a stopped callback's samples stayed";
  for (uint32_t cycle = 0; cycle < 3; ++cycle) {
    for (uint32_t f : {0u, 100u, F - 1}) {
      for (uint32_t c = 0; c < 2; ++c) {
        // Repeats the callback's float expression with the same operands, so equality can be
        // exact; f * 2 + c is the interleaved index within the speaker's buffer.
        EXPECT_EQ(speakers.at(cycle * F + f, c), float(cycle + 1) + float(f * 2 + c) * 1e-4f) << cycle << " " << f;
      }
    }
  }
}
