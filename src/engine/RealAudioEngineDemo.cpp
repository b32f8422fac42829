// RealAudioEngine's demo player: the fixed demo programme played through the array in place of
// the tap, from its start (the source is rendered on the user-initiated queue and installed on
// the main loop) to its end (the source finished, or the engine stopped), with the caller's
// completion exactly once on the main loop.
#include "engine/RealAudioEngine.hpp"
#include "platform/WorkPool.hpp"

namespace {

// How often the main loop looks whether the demo finished.
constexpr double kDemoWatchSeconds = 0.25;

}  // namespace

bool RealAudioEngine::playDemo(std::function<void()> done) {
  // 1-2.
  if (!isRunning()) return false;
  if (!core_.currentPlan() || core_.demoState().first) return false;
  // 3.
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  WorkPool::userInitiated().async([weak, done = std::move(done)] {
    if (weak.expired()) {
      MainLoop::main().post([done] {
        if (done) done();
      });
      return;
    }
    auto source = std::make_shared<DemoSource>();
    MainLoop::main().post([weak, source, done] {
      auto self = weak.lock();
      if (!self || !self->isRunning() || self->core_.demoState().first) {
        if (done) done();
        return;
      }
      std::optional<MainLoop::TimerId> old;
      {
        std::lock_guard<std::mutex> l(self->demoLock_);
        self->demoDone_ = done;
        old = self->demoTimer_;
        self->demoTimer_.reset();
      }
      self->core_.installDemo(source);
      if (old) MainLoop::main().cancel(*old);
      const auto timer = MainLoop::main().every(kDemoWatchSeconds, [weak] {
        auto engine = weak.lock();
        if (!engine) return;
        const auto [installed, finished] = engine->core_.demoState();
        if (installed && finished) engine->endDemo();
      });
      std::lock_guard<std::mutex> l(self->demoLock_);
      self->demoTimer_ = timer;
    });
  });
  return true;
}

void RealAudioEngine::endDemo() {
  core_.installDemo(nullptr);
  std::function<void()> done;
  std::optional<MainLoop::TimerId> timer;
  {
    std::lock_guard<std::mutex> l(demoLock_);
    done = std::move(demoDone_);
    demoDone_ = nullptr;
    timer = demoTimer_;
    demoTimer_.reset();
  }
  auto finish = [done, timer] {
    if (timer) MainLoop::main().cancel(*timer);
    if (done) done();
  };
  if (MainLoop::main().isLoopThread()) {
    finish();
  } else {
    MainLoop::main().post(finish);
  }
}
