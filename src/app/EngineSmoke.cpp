/*
 * Tries the real engine on one output device and reports whether a level was measured. run() picks
 * the device from a scan, builds an engine state around it, starts the engine and then samples its
 * level at fixed gaps. The engine's start callback arrives while this code runs the main loop, so
 * each wait is made of short loop slices rather than a sleep. The verdict rests on the highest
 * level sampled.
 */
#include "app/EngineSmoke.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>

#include "diagnostics/rendercore/RealEngineFixtures.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "platform/RunLoop.hpp"

namespace EngineSmoke {

namespace {

// 12 samples with a gap of 0.3 s give about 3.6 s of listening.
constexpr int kSamples = 12;
constexpr double kSampleGapSeconds = 0.3;
constexpr double kSliceSeconds = 0.05;
// Compared with the scaled level, so the raw RMS has to exceed about 0.0143 (0.02 / 1.4).
constexpr double kSignalPeak = 0.02;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of a UTF-8 name can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string fixed(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Runs the main loop in short slices until done() or the time is up.
void pump(RunLoop& loop, double seconds, const std::function<bool()>& done) {
  // Adds up the slices asked for, not clock time: 0.3 s is six slices of 0.05 s. done() is tested
  // before each slice, so nothing runs if it is already true.
  for (double waited = 0; waited < seconds && !done(); waited += kSliceSeconds) loop.runFor(kSliceSeconds);
}

// The smoke test's request: the standard fixture state around the device playing left and
// right at the default voicing, at master 0.6 and full separation.
EngineState smokeState(const std::string& uid) {
  using namespace RealEngineFixtures;
  EngineState s = state({device(uid, channels({RoleSet{Role::L}, RoleSet{Role::R}}))});
  s.master = 0.6;
  s.separation = 1.0;
  s.devices[0].dsp = DSPParams{};  // loud 1, bass 0.7, exciter 0.5, bleed 0, xover 120, delay 8, centre 1
  return s;
}

}  // namespace

int run(const LaunchDispatcher::Environment& env) {
  auto it = env.find("ENGINE_SMOKE");
  std::string target = it == env.end() ? "" : it->second;
  if (target == "1") target = "Built-in";

  AudioSystemDiscovery discovery;
  discovery.installDeviceListListener();
  const auto devices = discovery.scan();
  std::string list;
  for (const auto& d : devices) {
    // Rounded to a whole number, since std::to_string on a double would print 48000.000000.
    list += (list.empty() ? "" : " | ") + d.name + " [" + std::string(toRaw(d.transport)) + ", " +
            std::to_string(d.channels) + " ch, " + std::to_string(std::llround(d.sampleRate)) + " Hz]";
  }
  LaunchDispatcher::printLine("devices: " + list);
  // The first match in scan order wins, and an empty target matches any name.
  auto device = std::find_if(devices.begin(), devices.end(),
                             [&](const RealOutputDevice& d) { return lower(d.name).find(lower(target)) != std::string::npos; });
  if (device == devices.end()) {
    LaunchDispatcher::printLine("SMOKE FAIL: no device matching '" + target + "'");
    return 1;
  }
  LaunchDispatcher::printLine("target: " + device->name + " uid=" + device->uid);

  auto* loop = dynamic_cast<RunLoop*>(&MainLoop::main());
  if (!loop) {
    LaunchDispatcher::printLine("SMOKE FAIL: the main loop cannot be run from here");
    return 0;
  }
  auto engine = RealAudioEngine::make();
  // Gated: the device starts not audible and is then applied audible, as the application does.
  const bool gated = env.count("SMOKE_GATED") > 0;
  const EngineState state = smokeState(device->uid);
  // Differs from state in the audible flag at most, so the later apply() changes nothing else.
  EngineState first = state;
  if (gated) first.devices[0].audible = false;
  bool finished = false;
  std::optional<EngineError> error;
  // The callback writes to two locals by reference, so run() must not return before it has been
  // called; the loop below waits for that.
  engine->start(first, [&](std::optional<EngineError> e) {
    finished = true;
    error = e;
  });
  while (!finished) loop->runFor(kSliceSeconds);
  if (error) {
    LaunchDispatcher::printLine("SMOKE FAIL: " + error->localizedDescription());
    return 0;
  }
  if (gated) {
    LaunchDispatcher::printLine("LIVE (gated) \u2014 applying audible=true like the app");
    engine->apply(state);
  }
  LaunchDispatcher::printLine("LIVE sr=" + std::to_string(engine->sampleRateKHz()) + " kHz latency=" + engine->engineLatency());
  double peak = 0;
  for (int i = 0; i < kSamples; ++i) {
    pump(*loop, kSampleGapSeconds, [] { return false; });
    // Scaled by 1.4 and capped at full level: an RMS of 0.5 reads 0.7, and 0.8 would be 1.12 and
    // reads 1.
    const double level = std::min(1.0, double(engine->core().readRMS(device->uid)) * 1.4);
    peak = std::max(peak, level);
    char line[64];
    std::snprintf(line, sizeof line, "rms[%d] %.4f", i, level);
    LaunchDispatcher::printLine(line);
  }
  engine->stop();
  // The peak must be above the threshold, not equal to it. Silence changes only this text, not the
  // exit status.
  LaunchDispatcher::printLine(fixed("STOPPED peak=%.4f ", peak) + (peak > kSignalPeak ? "SIGNAL CONFIRMED" : "NO SIGNAL"));
  return 0;
}

}  // namespace EngineSmoke
