// Animation frames follow one shared beat: transitions on every beat (levels on every other), the
// frame clocks on every other. Frames due on the same beat come in the same turn of the event
// loop, so the views they repaint are painted in the same pass of the window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>
#include <functional>
#include <set>
#include <vector>

#include "support/ui/UiFixture.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/paint/FramePacer.hpp"
#include "ui/kit/SharedControls.hpp"

namespace {

// The beats at which a widget was painted.
class PaintBeats final : public QObject {
 public:
  explicit PaintBeats(QWidget& w) { w.installEventFilter(this); }
  std::set<int64_t> beats;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) beats.insert(FramePacer::shared().beats());
    return false;
  }
};

}  // namespace

class FramePacerTest : public UiFixture {};

TEST_F(FramePacerTest, FramesFallOnSharedBeatsAtTheirPaceAndPaintTogether) {
  QWidget window;
  window.resize(200, 100);
  auto* a = new QWidget(&window);
  auto* b = new QWidget(&window);
  a->setGeometry(0, 0, 50, 50);
  b->setGeometry(100, 0, 50, 50);
  window.show();
  QCoreApplication::processEvents();
  const FramePacer& pacer = FramePacer::shared();

  TransitionFrames smooth(a), level(b);
  level.setPace(TransitionFrames::Pace::level);
  FrameClock clock;
  clock.request(&window);
  std::vector<int64_t> smoothBeats, levelBeats, clockBeats;
  bool recording = true;
  auto record = [&](std::vector<int64_t>& beats) {
    if (recording) beats.push_back(pacer.beats());
  };
  QObject::connect(&clock, &FrameClock::frame, [&] { record(clockBeats); });
  PaintBeats paintedA(*a), paintedB(*b);
  bool running = true;
  smooth.start([&] { return running; }, [&] { record(smoothBeats); });
  level.start([&] { return running; }, [&] { record(levelBeats); });
  const int64_t first = pacer.beats();

  auto waitFor = [](const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return smoothBeats.size() >= 12; }));
  recording = false;
  running = false;  // the frames stop on their next beat
  clock.release(&window);
  EXPECT_FALSE(clock.running());
  EXPECT_TRUE(waitFor([&] { return !smooth.active() && !level.active(); }));
  EXPECT_FALSE(pacer.following(&smooth) || pacer.following(&level) || pacer.following(&clock));

  // start() draws the first frame at once; the rest come on the beats.
  smoothBeats.erase(smoothBeats.begin());
  levelBeats.erase(levelBeats.begin());
  for (std::size_t i = 1; i < smoothBeats.size(); ++i) EXPECT_EQ(smoothBeats[i], smoothBeats[i - 1] + 1);
  ASSERT_GE(levelBeats.size(), 4u);
  ASSERT_GE(clockBeats.size(), 4u);
  for (const auto* beats : {&levelBeats, &clockBeats}) {
    for (std::size_t i = 0; i < beats->size(); ++i) {
      EXPECT_EQ((*beats)[i] % 2, 0);
      EXPECT_GT((*beats)[i], first);
      if (i > 0) {
        EXPECT_EQ((*beats)[i], (*beats)[i - 1] + 2);
      }
    }
  }
  // Every beat that repainted the level view repainted the smooth one in the same pass.
  std::set<int64_t> framedLevel(levelBeats.begin(), levelBeats.end());
  for (int64_t beat : framedLevel) {
    if (paintedB.beats.contains(beat)) {
      EXPECT_TRUE(paintedA.beats.contains(beat)) << "beat " << beat;
    }
  }
  EXPECT_FALSE(paintedB.beats.empty());
}
