// What the window costs while the array plays: the main window on the offscreen platform over
// the real engine on the simulated audio system, three devices routed, a looped music-like
// signal (noise under a beat and a slow swell) in the tap and the animations running as in use.
// After a second to settle, Qt's loop runs for 10 s; the counters give the GUI thread's CPU
// seconds per second (gui_cpu) and the whole process's (process_cpu), the window's paint passes
// per second (passes: the repaint requests it handles, each one pass over what was marked) and
// how often the frame beat woke the loop per second (beat_wakeups). Argument 0: the window
// shown; 1: the window minimised. Its baseline is the same benchmark built from the code before
// a change, run beside it.
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <cmath>
#include <ctime>
#include <sys/resource.h>

#include "app/WindowStart.hpp"
#include "appservices/CrashNotice.hpp"
#include "support/ui/SimArray.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/paint/FramePacer.hpp"

namespace {

// Four seconds of stereo noise whose loudness follows a 2 Hz beat and a 0.25 Hz swell.
SimSignal musicLike() {
  constexpr int kRate = 48000, kSeconds = 4;
  std::vector<float> samples(std::size_t(kRate) * kSeconds * 2);
  uint32_t state = 12345;
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    const double t = double(i) / kRate;
    const double beat = std::exp(-8 * std::fmod(t, 0.5));
    const double swell = 0.55 + 0.45 * std::sin(2 * M_PI * 0.25 * t);
    const double gain = 0.4 * swell * (0.25 + 0.75 * beat);
    for (int c = 0; c < 2; ++c) {
      state = state * 1664525u + 1013904223u;
      samples[i * 2 + c] = float(gain * (double(state >> 8) / double(1u << 24) * 2 - 1));
    }
  }
  return SimSignal::fromSamples(std::move(samples), 2, true);
}

// Routes the built-in speaker, the USB converter and the soundbar once the scan lists them.
bool routeThree(SimArray& array) {
  const std::vector<std::pair<std::string, std::vector<Role>>> routes = {
      {SimAudioSystem::kSpeakerUID, {Role::L, Role::R}},
      {SimAudioSystem::kUSBUID, {Role::C, Role::SUB}},
      {SimAudioSystem::kSoundbarUID, {Role::RL, Role::RR}}};
  const bool listed = runQtUntil(
      [&] {
        int found = 0;
        for (const auto& d : array.store->speakers.get()) {
          for (const auto& [id, roles] : routes) found += d.id == id && d.chans.size() >= roles.size();
        }
        return found == int(routes.size());
      },
      10);
  if (!listed) return false;
  auto speakers = array.store->speakers.get();
  for (auto& d : speakers) {
    for (const auto& [id, roles] : routes) {
      if (d.id != id) continue;
      for (std::size_t c = 0; c < roles.size(); ++c) d.chans[c].roles = RoleSet{roles[c]};
    }
  }
  array.store->speakers.set(speakers);
  return true;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts the repaint requests a window handles: each is one paint pass of the window.
class PassCount final : public QObject {
 public:
  explicit PassCount(QWidget& window) { window.installEventFilter(this); }
  int passes = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) ++passes;
    return false;
  }
};

// Runs Qt's own loop (no polling) for the given time.
void runLoop(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

void PlayingWindowCost(benchmark::State& state) {
  const bool minimised = state.range(0) == 1;
  for (auto _ : state) {
    SimArray array;
    KitAnimation::setInstant(false);  // the level and look transitions run as in use
    if (!array.sim->setInputSignal(SimAudioSystem::kTapUID, musicLike()) || !routeThree(array)) {
      state.SkipWithError("the simulated array could not be routed");
      return;
    }
    RootView::Services services;
    services.relocationOffer = [] { return true; };
    services.crashNotice = CrashNotice::make(std::filesystem::temp_directory_path() / "quillary-bench-no-crashes");
    WindowParts parts(array.store, nullptr, false, services);
    MainWindow& window = parts.window();
    window.show();
    if (!array.setLive(true)) {
      state.SkipWithError("the array did not start");
      return;
    }
    if (minimised) window.showMinimized();
    runLoop(1);
    PassCount passes(window);
    const int64_t wakeups0 = FramePacer::shared().wakeups();
    const double gui0 = threadCpuSeconds(), process0 = processCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    runLoop(10);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["gui_cpu"] = (threadCpuSeconds() - gui0) / wall;
    state.counters["process_cpu"] = (processCpuSeconds() - process0) / wall;
    state.counters["passes"] = passes.passes / wall;
    state.counters["beat_wakeups"] = double(FramePacer::shared().wakeups() - wakeups0) / wall;
    array.setLive(false);
    KitAnimation::setInstant(true);
  }
}
BENCHMARK(PlayingWindowCost)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
