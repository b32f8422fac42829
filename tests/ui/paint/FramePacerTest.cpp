// Animation frames follow one shared beat: transitions on every beat (levels on every fourth),
// the frame clocks on every other (ambient ones on every fourth). Frames due on the same beat come
// in the same turn of the event loop, so the views they repaint are painted in the same pass of
// the window, and the beat wakes the loop only when a frame is due.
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

// Waits (in the event loop) until done, for 10 s at most.
bool waitInLoop(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return done();
}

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

  ASSERT_TRUE(waitInLoop([&] { return smoothBeats.size() >= 12; }));
  recording = false;
  running = false;  // the frames stop on their next beat
  clock.release(&window);
  EXPECT_FALSE(clock.running());
  EXPECT_TRUE(waitInLoop([&] { return !smooth.active() && !level.active(); }));
  EXPECT_FALSE(pacer.following(&smooth) || pacer.following(&level) || pacer.following(&clock));

  // start() draws the first smooth frame at once; a level glide's first frame waits for its beat.
  // The rest come on the beats.
  ASSERT_FALSE(smoothBeats.empty());
  EXPECT_EQ(smoothBeats.front(), first);
  smoothBeats.erase(smoothBeats.begin());
  for (std::size_t i = 1; i < smoothBeats.size(); ++i) EXPECT_EQ(smoothBeats[i], smoothBeats[i - 1] + 1);
  ASSERT_GE(levelBeats.size(), 2u);
  ASSERT_GE(clockBeats.size(), 4u);
  for (const auto& [beats, every] : {std::pair(&levelBeats, TransitionFrames::kLevelBeats), std::pair(&clockBeats, 2)}) {
    for (std::size_t i = 0; i < beats->size(); ++i) {
      EXPECT_EQ((*beats)[i] % every, 0);
      EXPECT_GT((*beats)[i], first);
      if (i > 0) {
        EXPECT_EQ((*beats)[i], (*beats)[i - 1] + every);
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

TEST_F(FramePacerTest, TheBeatWakesTheLoopOnlyOnTheBeatsAFrameIsDue) {
  QWidget window;
  window.resize(100, 100);
  window.show();
  QCoreApplication::processEvents();
  const FramePacer& pacer = FramePacer::shared();

  // Level frames and an ambient clock take every fourth beat; with a smooth transition beside
  // them (the twin below) the loop wakes on every beat.
  for (const bool withSmooth : {false, true}) {
    SCOPED_TRACE(withSmooth ? "with a smooth transition" : "level frames and an ambient clock only");
    TransitionFrames level(&window), smooth(&window);
    level.setPace(TransitionFrames::Pace::level);
    FrameClock ambient(nullptr, FrameClock::Rate::ambient);
    int levelFrames = 0, clockFrames = 0;
    QObject::connect(&ambient, &FrameClock::frame, [&] { ++clockFrames; });
    bool running = true;
    level.start([&] { return running; }, [&] { ++levelFrames; });
    ambient.request(&window);
    if (withSmooth) smooth.start([&] { return running; });
    ASSERT_TRUE(waitInLoop([&] { return levelFrames >= 1; }));  // from a due beat on
    const int64_t beats0 = pacer.beats(), wakeups0 = pacer.wakeups();
    const int levelFrames0 = levelFrames, clockFrames0 = clockFrames;
    ASSERT_TRUE(waitInLoop([&] { return levelFrames >= levelFrames0 + 6; }));
    const int64_t beats = pacer.beats() - beats0, wakeups = pacer.wakeups() - wakeups0;
    EXPECT_EQ(beats, 6 * TransitionFrames::kLevelBeats);
    EXPECT_EQ(clockFrames - clockFrames0, 6);
    if (withSmooth) {
      EXPECT_EQ(wakeups, beats);
    } else {
      EXPECT_EQ(wakeups, 6);
    }
    running = false;
    ambient.release(&window);
    ASSERT_TRUE(waitInLoop([&] { return !level.active() && !smooth.active(); }));
    EXPECT_FALSE(pacer.running());
  }
}

TEST_F(FramePacerTest, ALevelGlideRestartedBetweenBeatsPaintsOnItsNextBeatAndASmoothOneAtOnce) {
  QWidget window;
  window.resize(200, 100);
  auto* a = new QWidget(&window);
  a->setGeometry(0, 0, 50, 50);
  window.show();
  QCoreApplication::processEvents();
  const FramePacer& pacer = FramePacer::shared();
  PaintBeats painted(*a);

  for (const auto pace : {TransitionFrames::Pace::level, TransitionFrames::Pace::smooth}) {
    const bool level = pace == TransitionFrames::Pace::level;
    SCOPED_TRACE(level ? "level" : "smooth");
    TransitionFrames frames(a);
    frames.setPace(pace);
    int framesSeen = 0;
    bool running = true;
    frames.start([&] { return running; }, [&] { ++framesSeen; });
    ASSERT_TRUE(waitInLoop([&] { return framesSeen >= 2; }));
    // A new target between two beats, as a meter tick gives one.
    const int64_t beat = pacer.beats();
    painted.beats.clear();
    frames.start([&] { return running; }, [&] { ++framesSeen; });
    QCoreApplication::sendPostedEvents();  // the repaint a frame asks for, before any beat
    ASSERT_EQ(pacer.beats(), beat);
    EXPECT_EQ(painted.beats.contains(beat), !level);
    running = false;
    ASSERT_TRUE(waitInLoop([&] { return !frames.active(); }));
  }
}
