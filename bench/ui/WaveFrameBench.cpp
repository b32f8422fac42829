// One frame of the moving wave (advance, geometry, paint) for a 400-point bar at device-pixel
// ratio 2, with the accent colours of an artwork hue.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "UiBenchFixture.hpp"
#include "ui/listen/PlayerCards.hpp"

namespace {

void WaveFrame(benchmark::State& state) {
  UiBenchFixture f;
  f.setUp();
  UiContext& ctx = f.context();
  f.store->nowDuration.set(240);
  f.store->nowPositionBase.set(120);
  f.store->nowPlaying.set(true);
  QWidget host;
  auto* bar = new ProgressBar(ctx, &host, &host);
  host.resize(428, 40);
  bar->setGeometry(14, 17, 400, ProgressBar::kRowHeight);
  QImage image(QSize(428 * 2, 34 * 2), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter p(&image);
    bar->paintWave(p, QRectF(0, 0, 428, 34));
    p.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  delete bar;
  f.tearDown();
}
BENCHMARK(WaveFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
