// One meter-tick refresh of the whole Engineer panel while the array plays: the tick delivered
// to every section (each re-reads the store and the engine) and the panel painted at 420 × 1800,
// device-pixel ratio 2. Eight routed speakers, four cards expanded, 30 events. The meter clock
// ticks every 133 ms.
#include <benchmark/benchmark.h>

#include <QImage>

#include "model/SnapshotMode.hpp"
#include "store/AppStore.hpp"
#include "UiBenchFixture.hpp"
#include "ui/engineer/EngineerPanel.hpp"

namespace {

void EngineerPanelTick(benchmark::State& state) {
  UiBenchFixture f;
  f.setUp();
  UiContext& ctx = f.context();
  std::vector<SpeakerDevice> list;
  for (int i = 0; i < 8; ++i) {
    SpeakerDevice d;
    d.id = "s" + std::to_string(i);
    d.name = "Speaker " + std::to_string(i);
    d.conn = i % 3 == 0 ? "USB" : (i % 3 == 1 ? "Bluetooth" : "AirPlay");
    d.status = DeviceStatus::ready;
    d.chans.push_back(ChannelState{1, RoleSet{allRoles[i % 8]}, 0.0});
    d.chans.push_back(ChannelState{2, RoleSet{allRoles[(i + 1) % 8]}, 0.0});
    f.engine->script.measurement[d.id].calibratedAt = std::chrono::system_clock::now();
    f.engine->script.measurement[d.id].measuredArrivalMs = 10 + i;
    f.engine->script.channelRms[{d.id, 0}] = 0.1;
    list.push_back(d);
  }
  std::vector<AppStore::Activity> log;
  for (int i = 0; i < 30; ++i) log.push_back({"e" + std::to_string(i), std::chrono::system_clock::now(), "Event number " + std::to_string(i)});
  f.store->speakers.set(list);
  f.store->activityLog.set(log);
  f.store->live.set(true);
  f.engine->script.busLevels = {0.3, 0.2, 0.2};
  SnapshotMode::enabled = true;
  EngineerPanel panel(ctx);
  SnapshotMode::enabled = false;
  for (int i = 0; i < 4; ++i) panel.toggle("s" + std::to_string(i));
  panel.resize(420, 1800);
  f.drainLoop();
  QImage image(QSize(840, 3600), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  for (auto _ : state) {
    f.store->tick.set(f.store->tick.get() + 1);
    f.drainLoop();
    image.fill(Qt::transparent);
    panel.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  f.tearDown();
}
BENCHMARK(EngineerPanelTick)->Unit(benchmark::kMillisecond);

}  // namespace
