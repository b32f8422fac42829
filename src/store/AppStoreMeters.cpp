// The meter clock: while the array plays, a 0.133 s tick that feeds the meters and the remote,
// gives the lifecycle checks their chance, keeps the leveler and sync-trim histories and picks
// up an A/B switch change made by another process.
#include <algorithm>

#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

constexpr double kMeterPeriodSeconds = 0.133;
// Each history keeps this many ticks (about 12 s).
constexpr std::size_t kHistoryLength = 90;

void appendCapped(std::vector<double>& history, double value) {
  history.push_back(value);
  if (history.size() > kHistoryLength) history.erase(history.begin());
}

}  // namespace

void AppStore::startMeterClock() {
  if (!loop_) return;
  if (meterTimer) loop_->cancel(*meterTimer);
  std::weak_ptr<AppStore> weak = weak_from_this();
  meterTimer = loop_->every(kMeterPeriodSeconds, [weak] {
    MainLoop::main().post([weak] {
      if (auto store = weak.lock()) store->meterTick();
    });
  });
}

void AppStore::meterTick() {
  // 1. The redraw counter.
  tick.mutate([](int64_t& t) { ++t; });

  // 2. Meters.
  if (live) {
    BusLevels levels = engine->busLevels();
    double ride = engine->levelerRideDB();
    pushMeters(levels.voice, levels.left, levels.right, ride);
    if (remote) remote->pushFaceMeters(levels.voice, levels.left, levels.right, ride, master);
  }

  // 3. The phones' state streams, only when the state text changed.
  if (remote) remote->broadcastIfChanged(false);

  // 4. The lifecycle checks (gated by their own clock, the steady one).
  lifecycleTick();

  // 5. Histories.
  if (live) {
    double ride = engine->levelerRideDB();
    levelerHistory.mutate([ride](std::vector<double>& history) { appendCapped(history, ride); });
    std::vector<std::pair<std::string, double>> trims;
    for (const auto& speaker : speakers.get()) {
      if (speaker.isRouted()) trims.emplace_back(speaker.id, engine->heldMeasurement(speaker.id).syncTrimMs);
    }
    if (!trims.empty()) {
      syncTrimHistory.mutate([&trims](HistoryMap& histories) {
        for (const auto& [uid, trim] : trims) appendCapped(histories[uid], trim);
      });
    }
  } else if (!levelerHistory->empty()) {
    levelerHistory.set({});
    syncTrimHistory.set({});
  }

  // 6. An A/B switch change saved by another process.
  Settings& defaults = Settings::standard();
  int64_t generation = defaults.integerForKey("ab.gen");
  if (generation == abGen) return;
  abGen.set(generation);
  levelerOn.set(defaults.boolValue("loudness.leveler").value_or(true));
  dialogEnhance.set(defaults.doubleValue("dialog.enhance").value_or(0));
  heightVirtual.set(defaults.boolForKey("height.virtual"));
  if (auto stored = defaults.doubleValue("separation")) separation.set(std::clamp(*stored, 0.0, 1.0));
  EngineState state = engineState();
  engine->applyLive(state);
  cancelApplyTimer();
  engine->apply(state);
}
