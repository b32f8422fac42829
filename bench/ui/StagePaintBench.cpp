// The room stage with 16 live speakers at 1000 × 700, device-pixel ratio 2. StagePaint: one full
// paint of an unchanged stage. StagePaintMetersOnly: a frame in which only the meters changed
// (every speaker's level, at the meter rate of 7.5 times a second while the array plays): the
// store's tick, the stage's refresh and the repaint of what the stage marks for it.
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QRegion>

#include "store/AppStore.hpp"
#include "UiBenchFixture.hpp"
#include "ui/listen/SoundstageView.hpp"

namespace {

void addSpeakers(UiBenchFixture& f) {
  std::vector<SpeakerDevice> list;
  for (int i = 0; i < 16; ++i) {
    SpeakerDevice d;
    d.id = "s" + std::to_string(i);
    d.name = "Speaker " + std::to_string(i);
    d.conn = "Built-in";
    d.x = 0.1 + 0.8 * (i % 4) / 3.0;
    d.y = 0.15 + 0.7 * (i / 4) / 3.0;
    d.chans.push_back(ChannelState{1, RoleSet{allRoles[i % 8]}, 0.0});
    list.push_back(d);
  }
  f.store->speakers.set(list);
  f.store->live.set(true);
}

void setLevels(UiBenchFixture& f, double base) {
  for (int i = 0; i < 16; ++i) f.engine->script.channelRms[{"s" + std::to_string(i), 0}] = base + 0.03 * i;
}

// Keeps a shown widget's updates from reaching the window system's repaint: the benchmark
// draws what the stage marks, itself.
class NoWindowRepaint final : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
};

// What the stage marks for repainting after a meter tick.
QRegion meterFrameRegion(const SoundstageView& stage) { return stage.movingRegion(); }

void StagePaint(benchmark::State& state) {
  UiBenchFixture f;
  f.setUp();
  UiContext& ctx = f.context();
  addSpeakers(f);
  SoundstageView stage(ctx);
  stage.resize(1000, 700);
  // Argument 1: every speaker sounding (glows and peak rings); 0: the same stage silent.
  if (state.range(0)) setLevels(f, 0.1);
  f.store->tick.set(1);
  QCoreApplication::processEvents();
  QImage image(QSize(2000, 1400), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  for (auto _ : state) {
    image.fill(Qt::transparent);
    stage.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  f.tearDown();
}
BENCHMARK(StagePaint)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void StagePaintMetersOnly(benchmark::State& state) {
  UiBenchFixture f;
  f.setUp();
  UiContext& ctx = f.context();
  addSpeakers(f);
  SoundstageView stage(ctx);
  stage.resize(1000, 700);
  // Shown, as in the window, where the stage's opaque children spare it the painting beneath them;
  // what it marks is drawn by the loop below, not by the window system.
  NoWindowRepaint noRepaint;
  stage.installEventFilter(&noRepaint);
  stage.setAttribute(Qt::WA_DontShowOnScreen);
  stage.show();
  setLevels(f, 0.1);
  f.store->tick.set(1);
  QCoreApplication::processEvents();
  QImage image(QSize(2000, 1400), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  stage.render(&image);
  int64_t tick = 1;
  for (auto _ : state) {
    // Every level moves between two sets, as music moves them.
    setLevels(f, tick % 2 ? 0.2 : 0.1);
    f.store->tick.set(++tick);
    f.drainLoop();
    QCoreApplication::processEvents();
    stage.render(&image, QPoint(), meterFrameRegion(stage));
    benchmark::DoNotOptimize(image.constBits());
  }
  f.tearDown();
}
BENCHMARK(StagePaintMetersOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
