// The room stage with 16 live speakers at 1000 × 700, device-pixel ratio 2. StagePaint: one full
// paint of an unchanged stage. StagePaintMetersOnly: a frame in which only the meters changed
// (every speaker's level, at the meter rate of 7.5 times a second while the array plays): the
// store's tick, the stage's refresh and the repaint of what the stage marks for it.
// StageNodes/n and StageNodesMetersOnly/n: the same two with n network nodes (16, 32, 64), each
// in the node list and on the stage, every one sounding: what grows with the array.
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QRegion>

#include "nodes/list/NodeList.hpp"
#include "store/AppStore.hpp"
#include "UiBenchFixture.hpp"
#include "ui/listen/SoundstageView.hpp"

namespace {

std::string speakerId(int i, bool nodes) { return (nodes ? "net:node" : "s") + std::to_string(i); }

// count speakers on a grid; as network nodes, each is in the node list as well.
void addSpeakers(UiBenchFixture& f, int count = 16, bool nodes = false) {
  std::vector<SpeakerDevice> list;
  std::vector<NetNode::Entry> entries;
  const int side = count <= 16 ? 4 : 8;
  const int rows = (count + side - 1) / side;
  for (int i = 0; i < count; ++i) {
    SpeakerDevice d;
    d.id = speakerId(i, nodes);
    d.name = "Speaker " + std::to_string(i);
    d.conn = nodes ? "Network" : "Built-in";
    d.x = 0.1 + 0.8 * (i % side) / double(side - 1);
    d.y = 0.15 + 0.7 * (i / side) / double(std::max(rows - 1, 1));
    d.chans.push_back(ChannelState{1, RoleSet{allRoles[i % 8]}, 0.0});
    list.push_back(d);
    if (nodes)
      entries.emplace_back(d.id, "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), d.name);
  }
  if (nodes) NetNode::setHostsOverride(entries);
  f.store->speakers.set(list);
  f.store->live.set(true);
}

void setLevels(UiBenchFixture& f, double base, int count = 16, bool nodes = false) {
  for (int i = 0; i < count; ++i) f.engine->script.channelRms[{speakerId(i, nodes), 0}] = base + 0.03 * i * 16 / count;
}

// Keeps a shown widget's updates from reaching the window system's repaint: the benchmark
// draws what the stage marks, itself.
class NoWindowRepaint final : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
};

// What the stage marks for repainting after a meter tick.
QRegion meterFrameRegion(const SoundstageView& stage) { return stage.movingRegion(); }

// One full paint of count speakers (network nodes when nodes), sounding or silent.
void paintLoop(benchmark::State& state, int count, bool nodes, bool sounding) {
  UiBenchFixture f;
  f.setUp();
  UiContext& ctx = f.context();
  addSpeakers(f, count, nodes);
  SoundstageView stage(ctx);
  stage.resize(1000, 700);
  if (sounding) setLevels(f, 0.1, count, nodes);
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
  if (nodes) NetNode::setHostsOverride(std::nullopt);
}

// A meter frame of count sounding speakers: the store's tick, the stage's refresh and the repaint
// of what the stage marks.
void metersLoop(benchmark::State& state, int count, bool nodes) {
  UiBenchFixture f;
  f.setUp();
  UiContext& ctx = f.context();
  addSpeakers(f, count, nodes);
  SoundstageView stage(ctx);
  stage.resize(1000, 700);
  // Shown, as in the window, where the stage's opaque children spare it the painting beneath them;
  // what it marks is drawn by the loop below, not by the window system.
  NoWindowRepaint noRepaint;
  stage.installEventFilter(&noRepaint);
  stage.setAttribute(Qt::WA_DontShowOnScreen);
  stage.show();
  setLevels(f, 0.1, count, nodes);
  f.store->tick.set(1);
  QCoreApplication::processEvents();
  QImage image(QSize(2000, 1400), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  stage.render(&image);
  int64_t tick = 1;
  for (auto _ : state) {
    // Every level moves between two sets, as music moves them.
    setLevels(f, tick % 2 ? 0.2 : 0.1, count, nodes);
    f.store->tick.set(++tick);
    f.drainLoop();
    QCoreApplication::processEvents();
    stage.render(&image, QPoint(), meterFrameRegion(stage));
    benchmark::DoNotOptimize(image.constBits());
  }
  f.tearDown();
  if (nodes) NetNode::setHostsOverride(std::nullopt);
}

// Argument 1: every speaker sounding (glows and peak rings); 0: the same stage silent.
void StagePaint(benchmark::State& state) { paintLoop(state, 16, false, state.range(0) != 0); }
BENCHMARK(StagePaint)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void StagePaintMetersOnly(benchmark::State& state) { metersLoop(state, 16, false); }
BENCHMARK(StagePaintMetersOnly)->Unit(benchmark::kMillisecond);

void StageNodes(benchmark::State& state) { paintLoop(state, int(state.range(0)), true, true); }
BENCHMARK(StageNodes)->ArgName("nodes")->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

void StageNodesMetersOnly(benchmark::State& state) { metersLoop(state, int(state.range(0)), true); }
BENCHMARK(StageNodesMetersOnly)->ArgName("nodes")->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
