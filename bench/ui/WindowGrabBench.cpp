// One grab of the 1440 x 900 main window and its conversion to ARGB32 (BGRA in memory), on the GUI
// thread: what the window stream costs the main thread on each of its up to 24 frames a second.
// The window shows the sample store while playing, offscreen.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPixmap>

#include "app/MainWindow.hpp"
#include "appservices/CrashNotice.hpp"
#include "store/AppStore.hpp"
#include "support/ui/UiFixture.hpp"

namespace {

class GrabFixture : public UiFixture {
 public:
  void TestBody() override {}
  void setUp() { SetUp(); }
  void tearDown() { TearDown(); }
  // A context over a store with the sample speakers.
  UiContext& sampleContext() {
    store = makeStore(true);
    storeSignal = std::make_unique<StoreSignal>(store);
    sample_.store = store;
    sample_.storeSignal = storeSignal.get();
    sample_.appearance = &look.appearance;
    sample_.motion = &look.motion;
    return sample_;
  }

 private:
  UiContext sample_;
};

void WindowGrab(benchmark::State& state) {
  GrabFixture f;
  f.setUp();
  UiContext& ctx = f.sampleContext();
  ctx.store->live.set(true);
  ctx.store->tick.set(7);
  RootView::Services services;
  services.relocationOffer = [] { return true; };
  services.crashNotice = CrashNotice::make(std::filesystem::temp_directory_path() / "quillary-bench-no-crashes");
  {
    // The window goes before the fixture's main loop, as in the program.
    MainWindow window(ctx, services);
    window.show();
    QCoreApplication::processEvents();
    for (auto _ : state) {
      QImage frame = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
      benchmark::DoNotOptimize(frame.constBits());
    }
    state.counters["width"] = window.width();
    state.counters["height"] = window.height();
  }
  f.tearDown();
}
BENCHMARK(WindowGrab)->Unit(benchmark::kMillisecond);

}  // namespace
