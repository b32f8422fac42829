/*
 * Exercises the ChromeBar's start button, task chip, live pill and master slider over the
 * fixture's store and a scripted engine. Clicks and store changes go in, the loop is drained, and
 * the results are read from the store, the engine's list of calls, the widgets' texts and their
 * recorded or rendered painting. Some checks are made before a drain on purpose, to show what has
 * already happened within the click itself. The pill gets the closest look, as its click and help
 * go either to an installed hook or to Activity.
 */
#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <functional>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ChromeBar.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/SharedControls.hpp"

namespace {

// The microphone answer the test sets.
class FakeProbe final : public PermissionProbe {
 public:
  // Returned afresh on each call, so a test can change the answer after the bar has been built.
  MicAuthorization mic = MicAuthorization::authorized;
  MicAuthorization microphoneAuthorization() override { return mic; }
  bool screenCapturePreflight() override { return true; }
  void requestScreenCapture() override {}
  bool isInstalled(const std::string&) override { return false; }
  int32_t automationStatus(const std::string&, bool) override { return 0; }
};

// A stand-in for the room-health hook: counts the clicks it sees and gives the pill its help.
class CountingHook final : public QObject {
 public:
  // Only sets the help text. The object sees events once the bar's installPillHook() has been
  // given it.
  explicit CountingHook(QWidget* pill) { pill->setToolTip(kHelp); }
  static inline const QString kHelp = "Room health \u2014 the last 30 minutes of every network speaker";
  int clicks = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Counting releases gives one per click. False lets the event travel on, so the hook never
    // swallows a click the pill should have.
    if (event->type() == QEvent::MouseButtonRelease) ++clicks;
    return false;
  }
};

// A null point stands for the centre. QPoint(0, 0) is null too, so that corner cannot be asked
// for. The loop is not drained here, which lets callers look at the state right after the click.
void click(QWidget* widget, QPoint at = {}) {
  QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
}

// Sends the event a resting pointer would cause and reads what pops up. This goes through the
// event filters, so it shows whose help wins, which toolTip() alone would not tell.
QString hoverText(QWidget* widget) {
  QToolTip::hideText();
  QHelpEvent help(QEvent::ToolTip, widget->rect().center(), widget->mapToGlobal(widget->rect().center()));
  QApplication::sendEvent(widget, &help);
  return QToolTip::text();
}

// The live-coloured bars the pill paints, left to right: their heights.
std::vector<double> meterBars(QWidget& pill, const UiContext& ctx) {
  auto rec = PaintRecorder::record(pill, pill.size());
  std::vector<PaintRecord> bars;
  for (const auto& r : rec->of(PaintRecord::Kind::fill)) {
    // Colour alone is not enough, as the pill's dot is live-coloured too; the width of 3 picks out
    // the meter bars.
    if (r.colour == ctx.colour(D::live) && std::abs(r.rect.width() - 3) < 0.01) bars.push_back(r);
  }
  // Sorted by position, so the result does not depend on the order of painting.
  std::sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) { return a.rect.x() < b.rect.x(); });
  std::vector<double> heights;
  for (const auto& b : bars) heights.push_back(b.rect.height());
  return heights;
}

// A widget's own drawing without its children, at ratio 2 on a transparent ground.
QImage ownPixels(QWidget& widget) {
  // The image has twice the widget's size in each direction to match the ratio: a 100 by 30 widget
  // gives 200 by 60 pixels.
  QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  // Empty flags switch off render()'s defaults, which would also draw the window background and
  // the child widgets.
  widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  return image;
}

// A capsule of the size and colour given filled straight from its path, as ownPixels draws.
QImage filledCapsule(QSize size, const QColor& colour) {
  // Size, format and ratio have to equal those in ownPixels, otherwise the two images cannot be
  // compared pixel by pixel.
  QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(QRectF(QPointF(), QSizeF(size))), colour);
  return image;
}

// The largest difference of any channel of any pixel (the images' sizes must match).
int largestDifference(const QImage& a, const QImage& b) {
  // Channels differ by at most 255, so 256 marks a size mismatch and fails whatever limit the
  // caller sets.
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                       std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
    }
  }
  return most;
}

}  // namespace

class ChromeBarTest : public UiFixture {
 protected:
  // The bar over a store with the tap present and, with routed, one routed speaker.
  std::unique_ptr<ChromeBar> makeBar(bool routed = true) {
    // The tap and the routing are in place before the bar is built, so its first state already
    // reflects them.
    discovery->tapIsPresent = true;
    UiContext& ctx = context();
    if (routed) setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
    drainLoop();
    auto bar = std::make_unique<ChromeBar>(ctx, probe);
    bar->resize(1100, 44);
    bar->show();
    drainLoop();
    return bar;
  }
  // Counts calls since the engine was created, not since the last check, so expected numbers add
  // up over a test.
  int engineCalls(const std::string& name) const {
    auto names = engine->callNames();
    return int(std::count(names.begin(), names.end(), name));
  }
  // The engine is scripted to refuse the start, which takes the store through its real failure
  // path. The message is set after the drain so that the failed start cannot overwrite it.
  void failStart(const std::string& message) {
    engine->script.startResult = EngineError::aggregateFailed("x");
    store->startStop();
    drainLoop();
    store->lastFailure.set(AppStore::TaskFailure{std::nullopt, message, {}});
    drainLoop();
  }

  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
};

TEST_F(ChromeBarTest, StartClicksCallStartStopOnceAndADisabledButtonIgnoresThem) {
  // With nothing routed the button is dimmed, and a click on it must not reach the engine.
  auto idleBar = makeBar(false);
  EXPECT_FALSE(idleBar->startButton()->isEnabled());
  EXPECT_EQ(idleBar->startButton()->face().opacity, 0.4);
  click(idleBar->startButton());
  drainLoop();
  EXPECT_EQ(engineCalls("start"), 0);
  EXPECT_EQ(idleBar->startButton()->toolTip(), "Route at least one channel first");

  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  drainLoop();
  ASSERT_TRUE(idleBar->startButton()->isEnabled());
  click(idleBar->startButton());
  // Checked before the drain: the engine is called within the click, while live is looked at only
  // after the loop has run.
  EXPECT_EQ(engineCalls("start"), 1);
  drainLoop();
  EXPECT_TRUE(store->live.get());
  EXPECT_EQ(idleBar->startButton()->face().label, "Stop");
  EXPECT_EQ(idleBar->startButton()->toolTip(), "Stop routing");

  // A microphone refused later is told once Setup moves on; it never disables the button.
  store->startStop();
  drainLoop();
  probe->mic = PermissionProbe::MicAuthorization::denied;
  // Changing the fake's field announces nothing, so the setup tick is what makes the bar ask the
  // probe again.
  store->setupTick.set(store->setupTick.get() + 1);
  drainLoop();
  EXPECT_TRUE(idleBar->startButton()->isEnabled());
  EXPECT_EQ(idleBar->startButton()->toolTip(),
            "Microphone access is off, so the array can't hear your computer \u2014 allow it in Setup");
}

TEST_F(ChromeBarTest, CancelTwiceCallsTheEngineTwiceAndTheChipGoesWithTheTask) {
  auto bar = makeBar();
  EXPECT_TRUE(bar->taskChip()->isHidden());
  store->run(TaskKind::reb);
  drainLoop();
  ASSERT_TRUE(store->task.get());
  ASSERT_FALSE(bar->taskChip()->isHidden());
  EXPECT_EQ(bar->taskChip()->percent(), "0%");
  EXPECT_EQ(bar->taskChip()->cancelButton()->accessibleName(), "Cancel Rebuild");
  EXPECT_EQ(bar->taskChip()->cancelButton()->toolTip(), "Cancel \u2014 stops at the next stage boundary");

  // Both clicks come before the loop is drained. The task ends during the drain, and the chip
  // would then be hidden and the second click lost.
  click(bar->taskChip()->cancelButton());
  click(bar->taskChip()->cancelButton());
  EXPECT_EQ(engineCalls("cancelTask"), 2);
  // The stage text changes at once, while the task itself goes only after the drain below.
  EXPECT_EQ(store->taskStage.get(), "Canceling\u2026");
  drainLoop();
  EXPECT_FALSE(store->task.get());
  EXPECT_TRUE(bar->taskChip()->isHidden());
}

TEST_F(ChromeBarTest, TheMiniMeterShowsOnlyWhileLiveWithBarsLeftVoiceRight) {
  auto bar = makeBar();
  LivePill* pill = bar->livePill();
  EXPECT_TRUE(meterBars(*pill, context()).empty());
  EXPECT_TRUE(pill->meter()->isHidden());

  // Scripted before the start, so the levels are ready when the tick below has the meter read
  // them.
  engine->script.busLevels = BusLevels{0.5, 0, 0.1};
  store->startStop();
  drainLoop();
  bumpTick();
  drainLoop();
  ASSERT_TRUE(store->live.get());
  const auto heights = meterBars(*pill, context());
  ASSERT_EQ(heights.size(), 3u);
  // Level 0 gives the resting height of 3, 0.5 gives 13 and 0.1 gives 5.2. The bars run left,
  // voice, right, so the first scripted level, 0.5, is the voice bar in the middle.
  EXPECT_NEAR(heights[0], 3, 0.01);
  EXPECT_NEAR(heights[1], 13, 0.01);
  EXPECT_NEAR(heights[2], 5.2, 0.01);
}

// The pill keeps its capsule's pixels between frames: they must follow the appearance and the
// pill's size, and land where the path's would (within a unit of blending's rounding).
TEST_F(ChromeBarTest, ThePillsKeptCapsuleFollowsItsAppearanceAndSize) {
  auto bar = makeBar();
  LivePill& pill = *bar->livePill();
  bar->hide();  // every paint is the test's own, all at one pixel ratio
  struct Step {
    const char* what;
    std::function<void()> apply;
  };
  // Each step after the first changes one thing, so a capsule kept from the step before would be
  // wrong in colour or in size. The last returns to light at the wider size, which the first light
  // capsule does not fit. The name tells which step failed.
  for (const Step& step : {Step{"light", [] {}}, Step{"dark", [&] { look.appearance.setForced(Appearance::dark); }},
                           Step{"wider", [&] { pill.setFixedWidth(pill.width() + 30); }},
                           Step{"light again", [&] { look.appearance.setForced(Appearance::light); }}}) {
    step.apply();
    drainLoop();
    EXPECT_LE(largestDifference(ownPixels(pill), filledCapsule(pill.size(), context().colour(D::raised, 0.5))), 1)
        << step.what;
  }
}

TEST_F(ChromeBarTest, AFailedStartMakesThePillTheActivityButtonAheadOfTheHook) {
  auto bar = makeBar();
  LivePill* pill = bar->livePill();
  // Declared after the bar, so the hook is destroyed first, while the pill it watches still
  // exists.
  CountingHook hook(pill);
  bar->installPillHook(&hook);

  // No failure: the hook has the click and its help shows.
  EXPECT_FALSE(pill->isButton());
  click(pill);
  EXPECT_EQ(hook.clicks, 1);
  EXPECT_FALSE(store->showActivity.get());
  EXPECT_EQ(hoverText(pill), CountingHook::kHelp);

  // The message ends in a newline, which must appear in the help as the single space before
  // "Reconnect".
  failStart("Device not found: usb-1\n");
  ASSERT_EQ(store->statusLabel(), "Idle \u00B7 start failed");
  ASSERT_TRUE(pill->isButton());
  const QString help =
      "Start failed: Device not found: usb-1 Reconnect that speaker or take it out of the array, then press Start "
      "again.";
  EXPECT_EQ(pill->accessibleName(), QString::fromStdString(store->statusLabel()));
  EXPECT_EQ(pill->accessibleDescription(), "Opens Activity");
  click(pill);
  EXPECT_TRUE(store->showActivity.get());
  // Still 1 from the click before the failure: the pill took this one ahead of the hook.
  EXPECT_EQ(hook.clicks, 1);
  EXPECT_EQ(hoverText(pill), help + " Click to open Activity.");
  EXPECT_EQ(bar->startButton()->toolTip(), "Start routing to the array. Last try \u2014 " + help);
}

TEST_F(ChromeBarTest, WithoutAHookAndWithoutAFailureThePillIsNoButton) {
  auto bar = makeBar();
  click(bar->livePill());
  EXPECT_FALSE(store->showActivity.get());
  // The same click that did nothing above now opens Activity, so the failure alone makes the pill
  // a button, with or without a hook.
  failStart("Could not start.");
  click(bar->livePill());
  EXPECT_TRUE(store->showActivity.get());
}

TEST_F(ChromeBarTest, TheMasterReadoutFollowsADrag) {
  auto bar = makeBar();
  CapsuleSlider* slider = bar->masterSlider();
  EXPECT_EQ(slider->accessibleValue(), "0.0 dB");
  EXPECT_EQ(slider->toolTip(), "Master output level");
  const QRectF track = slider->trackRect();
  const QPointF half(track.left() + track.width() / 2, track.center().y());
  QTest::mousePress(slider, Qt::LeftButton, {}, half.toPoint());
  // toPoint() rounds to a whole pixel, so the halfway press can only be near 0.5.
  EXPECT_NEAR(store->master.get(), 0.5, 0.01);
  // Built by hand to say that the left button is held. In a move event the changed button is
  // NoButton, and the held ones are listed separately.
  QMouseEvent move(QEvent::MouseMove, QPointF(track.left(), half.y()), slider->mapToGlobal(QPointF(track.left(), half.y())),
                   Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(slider, &move);
  QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(int(track.left()), int(half.y())));
  drainLoop();
  // The left end must give exactly 0, with no tolerance. Zero has no finite value in decibels, so
  // the readout shows minus infinity.
  EXPECT_EQ(store->master.get(), 0);
  EXPECT_EQ(slider->accessibleValue(), "\u2212\u221E dB");
  auto rec = PaintRecorder::record(*slider, slider->size());
  // The accessible value and the painted text are checked separately, because one could be right
  // while the other is stale.
  EXPECT_NE(rec->findText("\u2212\u221E dB"), nullptr);
}
