// Cost of the measurement half of one sync cycle (the two microphone bands, the pilot searches,
// the content lags, the shared-content comparisons and the group delays) of a started real
// engine on the simulated audio system, for 2, 4 and 7 speakers, on a 5.2 s recording at
// 48 kHz of the simulated room (every speaker heard with its own delay, a programme playing).
// Reports time per cycle; the machine is the one it runs on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "BenchEngine.hpp"
#include "engine/RealAudioEngine.hpp"
#include "measure/MicCapture.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Paths.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

constexpr double kRecordingSeconds = 5.2;

void BM_SyncMeasure(benchmark::State& bench) {
  const int speakers = int(bench.range(0));
  const auto scratch = Paths::makeTempDir("quillary-bench");
  setenv("QUILLARY_SUPPORT_DIR", (scratch / "support").c_str(), 1);
  setenv("QUILLARY_DESKTOP_DIR", (scratch / "desktop").c_str(), 1);
  Settings::setStandard(Settings::inMemory());
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  RunLoop loop;
  MainLoop::setMain(&loop);
  SimAudioSystem::Options options;
  options.pacing = SimAudioSystem::Pacing::manual;
  auto sim = std::make_shared<SimAudioSystem>(options);
  EngineState state;
  state.syncTracking = true;
  SimRoom room;
  room.noiseAmplitude = 0.001f;
  for (int i = 0; i < speakers; ++i) {
    SimDeviceSpec spec;
    spec.uid = "out-" + std::to_string(i);
    spec.name = "Output " + std::to_string(i);
    sim->addDevice(spec);
    DeviceRenderState d;
    d.uid = spec.uid;
    d.channels = {ChannelRender{0, RoleSet{i % 2 ? Role::R : Role::L}, 0}};
    state.devices.push_back(d);
    room.paths.push_back({spec.uid, 0, 1.f, uint32_t(48 * (5 + 7 * i)), 0});
  }
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::noise(0.02f, 3));
  setSharedAudioSystem(sim);
  std::string error;
  auto engine = startBenchEngine(state, loop, error);
  if (!engine) {
    bench.SkipWithError(error.c_str());
    return;
  }
  sim->setRoom(SimAudioSystem::kMicrophoneUID, room);
  sim->runCycles(500);
  // One recording while this thread runs the simulated clock.
  std::atomic<bool> recorded{false};
  MicCapture::Result recording;
  std::thread capture([&] {
    recording = MicCapture::record(kRecordingSeconds, 48000);
    recorded = true;
  });
  while (!recorded) {
    sim->runCycles(1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  capture.join();
  if (!recording) {
    bench.SkipWithError(recording.error.c_str());
    return;
  }
  size_t measured = 0, contentLags = 0;
  for (auto _ : bench) {
    auto heard = engine->syncMeasureForTesting(recording.recording->samples, recording.recording->startHost);
    measured = heard.pilotSNR.size();
    contentLags = heard.contentLag.size();
    benchmark::DoNotOptimize(heard);
  }
  bench.counters["speakers"] = speakers;
  bench.counters["pilotsHeard"] = double(measured);
  bench.counters["contentLags"] = double(contentLags);
  engine->stop();
  engine.reset();
  NetNode::setHostsOverride(std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK(BM_SyncMeasure)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMillisecond);
