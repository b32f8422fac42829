/*
 * Checks the player card and its parts by setting store values, draining the loop and reading the
 * widgets back. Where the drawing matters, a widget is painted into a PaintRecorder and the
 * recorded fills, strokes, texts and images are inspected instead of pixels. CardsTest creates the
 * context before each test and afterwards undoes the process-wide snapshot settings. The aliases
 * below it share that fixture and just give the tests separate suite names.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QMouseEvent>
#include <QTest>
#include <cstdlib>

#include "model/SnapshotMode.hpp"
#include "platform/image/Image.hpp"
#include "support/Waiting.hpp"
#include "support/store/ScriptedReader.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/listen/PlayerCards.hpp"

namespace N = NowPlayingRules;

namespace {

// A parent that counts the mouse presses reaching it.
class Behind final : public QWidget {
 public:
  // Stays 0 as long as the child on top accepts its presses; Qt passes an ignored press on to the
  // parent.
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Filled polygons with many points: the wave layers.
int waveFills(const PaintRecorder& r) {
  // The comparison adds 1 for a fill of nine or more points, so plain rectangles and other simple
  // shapes are not counted.
  int n = 0;
  for (const auto& f : r.of(PaintRecord::Kind::fill)) n += f.points.size() > 8;
  return n;
}

// Takes the first fill as the symbol. With no fill it returns an invalid colour, which makes a
// comparison with a theme colour fail instead of reading an empty list.
QColor symbolColour(const PaintRecorder& r) {
  auto fills = r.of(PaintRecord::Kind::fill);
  return fills.empty() ? QColor() : fills.front().colour;
}

}  // namespace

class CardsTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  // The flag and the environment variable belong to the whole process and would leak into later
  // tests. The wave's snapshot time is reset after the variable is gone, so that it cannot keep
  // the old value.
  void TearDown() override {
    SnapshotMode::enabled = false;
    unsetenv("WAVE_T");
    N::WaveMotion::resetSnapshotTForTesting();
    UiFixture::TearDown();
  }
};

using TransportRowTest = CardsTest;
using DemoButtonTest = CardsTest;
using PlayerCardsTest = CardsTest;
using ProgressBarTest = CardsTest;
using ArtBlockTest = CardsTest;

TEST_F(TransportRowTest, CompactAndFullRows) {
  for (bool compact : {true, false}) {
    TransportRow row(context(), compact);
    row.adjustSize();
    const auto buttons = row.buttons();
    ASSERT_EQ(buttons.size(), compact ? 3u : 5u);
    // Qt's right() is the last column inside the widget, hence the extra 1: a button over columns
    // 0 to 29 followed by one at 46 gives 46 - 29 - 1 = 16.
    EXPECT_EQ(buttons[1]->geometry().left() - buttons[0]->geometry().right() - 1, compact ? 16 : 26);
    for (QWidget* b : buttons) EXPECT_EQ(b->size(), QSize(30, 30));
    // The play symbol's size: its drawn outline spans about 0.72 of the point size.
    QWidget* play = buttons[compact ? 1 : 2];
    EXPECT_EQ(play->accessibleName(), QString("Play"));
    auto rec = PaintRecorder::record(*play);
    ASSERT_FALSE(rec->of(PaintRecord::Kind::fill).empty());
    // The expected height is 0.835 of the point size: 13.36 for the compact row's 16 and 16.7 for
    // the full row's 20, each within one point.
    EXPECT_NEAR(rec->of(PaintRecord::Kind::fill).front().rect.height(), 0.72 * (compact ? 16 : 20) + 0.115 * (compact ? 16 : 20), 1.0);
  }
}

TEST_F(TransportRowTest, UncontrollableRowIsGreyAndSaysWhy) {
  store->nowControllable.set(false);
  store->nowSource.set("Spotify");
  drainLoop();
  TransportRow row(context(), false);
  for (QWidget* b : row.buttons()) {
    EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(b->toolTip(), QString("Spotify can't be controlled by script"));
    EXPECT_EQ(symbolColour(*PaintRecorder::record(*b)), context().colour(D::ink3));
  }
}

TEST_F(TransportRowTest, ShuffleOffIsGreyButWorks) {
  // A store over a reader that records the commands handed to the player.
  ScriptedReader reader;
  // Takes the fixture's options and replaces just the reader, so this store behaves like the usual
  // one but its commands can be read back.
  AppStore::Options o = options();
  o.nowPlaying = reader.reader();
  auto recorded = AppStore::make(engine, discovery, false, o);
  StoreSignal signal(recorded);
  // A copy of the context, so pointing it at the recording store leaves the fixture's own context
  // alone. The row is declared after everything it uses and is therefore destroyed first.
  UiContext ctx = context();
  ctx.store = recorded;
  ctx.storeSignal = &signal;

  TransportRow row(ctx, false);
  QWidget* shuffle = row.buttons()[0];
  EXPECT_EQ(symbolColour(*PaintRecorder::record(*shuffle)), context().colour(D::ink3));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(shuffle)->text(QAccessible::Value), QString("Off"));
  // The neighbouring button is drawn in full ink, which shows that the grey belongs to the shuffle
  // state and not to the whole row.
  EXPECT_EQ(symbolColour(*PaintRecorder::record(*row.buttons()[1])), context().colour(D::ink));
  EXPECT_TRUE(shuffle->isEnabled());
  QTest::mouseClick(shuffle, Qt::LeftButton);
  // The command need not have arrived when the click returns. The loop is drained inside the
  // condition so that main-loop work can go on during the wait.
  EXPECT_TRUE(waitFor([&] {
    drainLoop();
    return !reader.commands().empty();
  }));
  EXPECT_EQ(reader.commands(), std::vector<std::string>{"shuffle"});
}

TEST_F(DemoButtonTest, WithoutSpeakersItIsGreyAndDisabled) {
  DemoButton demo(context());
  EXPECT_FALSE(demo.button()->isEnabled());
  EXPECT_EQ(demo.button()->toolTip(), QString("Connect or switch on a speaker first"));
  EXPECT_EQ(demo.caption()->text(), QString("Connect a speaker to hear the demo"));
  EXPECT_EQ(demo.button()->accessibleName(), QString("Play the demo"));
  // The button already exists when the speaker appears, so it has to follow the store without
  // being built again.
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}})});
  drainLoop();
  EXPECT_TRUE(demo.button()->isEnabled());
  EXPECT_EQ(demo.caption()->text(), QString::fromUtf8("Ten seconds \u00B7 hear each speaker in turn"));
}

TEST_F(PlayerCardsTest, ListenCardTextsAndDemo) {
  ListenPlayerCard card(context());
  card.resize(300, 600);
  EXPECT_EQ(card.title()->text(), QString("System audio"));
  EXPECT_EQ(card.subtitle()->text(), QString::fromUtf8("stereo PCM \u00B7 48 kHz"));
  EXPECT_TRUE(card.demo()->isVisibleTo(&card));
  EXPECT_FALSE(card.badge()->isVisibleTo(&card));

  store->nowTitle.set("Song");
  store->nowDuration.set(180);
  // The position lies past the end on purpose. The remaining time would be 180 - 200 = -20 seconds
  // and is held at 0:00, while the elapsed time still shows 200 seconds as 3:20.
  store->nowPositionBase.set(200);
  engine->script.sourceMode = "discrete 7.1.4";
  drainLoop();
  card.refresh();
  EXPECT_FALSE(card.demo()->isVisibleTo(&card));  // paused with a title
  EXPECT_EQ(card.remaining()->text(), QString::fromUtf8("\u22120:00"));
  EXPECT_EQ(card.elapsed()->text(), QString("3:20"));
  EXPECT_TRUE(card.badge()->isVisibleTo(&card));
  EXPECT_TRUE(card.badge()->text().endsWith("DISCRETE 7.1.4"));
}

TEST_F(PlayerCardsTest, ClicksOnTheListenCardStopThere) {
  Behind behind;
  // The parent owns the card and deletes it with itself. The card covers the parent fully, so a
  // press at any point reaches the card first.
  auto* card = new ListenPlayerCard(context(), &behind);
  behind.resize(300, 700);
  card->setGeometry(0, 0, 300, 700);
  store->nowTitle.set("Song");
  drainLoop();
  QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(150, 340));  // the free space by the title
  EXPECT_EQ(behind.presses, 0);
}

TEST_F(ProgressBarTest, FrameClockFollowsPlayingAndTheWaveSinksAfterStopping) {
  ListenPlayerCard card(context());
  card.resize(300, 600);
  ProgressBar* bar = card.bar();
  EXPECT_FALSE(bar->frameClock()->running());
  store->nowDuration.set(180);
  store->nowPositionBase.set(90);
  // The base position counts from this moment. Setting it to now means hardly any time has been
  // added to the 90 seconds when the value is read as 1:30.
  store->nowPositionAt.set(MainLoop::main().wallNow());
  store->nowPlaying.set(true);
  drainLoop();
  EXPECT_TRUE(bar->frameClock()->running());
  auto* access = QAccessible::queryAccessibleInterface(bar);
  EXPECT_EQ(access->text(QAccessible::Name), QString("Playback position"));
  EXPECT_EQ(access->text(QAccessible::Value), QString("1:30 of 3:00"));
  EXPECT_EQ(waveFills(*PaintRecorder::record(card, QSize(300, 600))), 2);

  store->nowPlaying.set(false);
  drainLoop();
  EXPECT_FALSE(bar->frameClock()->running());
  EXPECT_EQ(bar->amp(), 0.0);
  auto rec = PaintRecorder::record(card, QSize(300, 600));
  EXPECT_EQ(waveFills(*rec), 0);
  int roundLines = 0;
  // The two track lines are picked out by their widths, 3 and 4.
  for (const auto& s : rec->of(PaintRecord::Kind::stroke)) roundLines += s.lineWidth == 3 || s.lineWidth == 4;
  EXPECT_EQ(roundLines, 2);  // the remaining and the played track stay

  // Under reduced motion the wave stands at full height but does not move: the amplitude is 1
  // while the clock stays off.
  look.motion.setForced(true);
  store->nowPlaying.set(true);
  drainLoop();
  EXPECT_FALSE(bar->frameClock()->running());  // never under reduce motion
  EXPECT_EQ(bar->amp(), 1.0);
}

TEST_F(ProgressBarTest, SnapshotRendersAreIdentical) {
  SnapshotMode::enabled = true;
  // Order matters: the variable is set first and the stored time reset after it, both before the
  // card is built, so that the wave takes 2.5 as its time.
  setenv("WAVE_T", "2.5", 1);
  N::WaveMotion::resetSnapshotTForTesting();
  store->nowTitle.set("Song");
  store->nowDuration.set(180);
  store->nowPositionBase.set(90);
  store->nowPlaying.set(true);
  drainLoop();
  ListenPlayerCard card(context());
  renderImage(card, QSize(300, 600));  // the first render settles the layout
  const QImage a = renderImage(card, QSize(300, 600));
  const QImage b = renderImage(card, QSize(300, 600));
  if (a != b) {
    // Grows to enclose the differing pixels, so a failure names the area that changed rather than
    // just saying the images differ.
    QRect box;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x)
        if (a.pixel(x, y) != b.pixel(x, y)) box |= QRect(x, y, 1, 1);
    ADD_FAILURE() << "renders differ in " << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
  }
  EXPECT_EQ(card.bar()->motion().t, 2.5);
}

TEST_F(ArtBlockTest, ArtworkFillsAndThePlaceholderNamesTheLayout) {
  // The placeholder's text is a quarter of the tile's side: 160 gives 40 and 100 gives 25.
  for (auto [side, size] : {std::pair{160, 40.0}, std::pair{100, 25.0}}) {
    ArtBlock tile(context(), 12);
    auto rec = PaintRecorder::record(tile, QSize(side, side));
    const PaintRecord* text = rec->findText("2.0");
    ASSERT_NE(text, nullptr);
    EXPECT_NEAR(text->points_, size, 0.01);
  }
  auto art = std::make_shared<Image>(200, 100, 0xFF0000FF);
  store->nowArtwork.set(art);
  drainLoop();
  ArtBlock tile(context(), 12);
  auto rec = PaintRecorder::record(tile, QSize(160, 160));
  auto images = rec->of(PaintRecord::Kind::image);
  ASSERT_EQ(images.size(), 1u);
  // The 200 by 100 picture is scaled by 160 / 100 = 1.6 to cover the height, giving 320 by 160.
  // Centred, it starts at (160 - 320) / 2 = -80.
  EXPECT_EQ(images[0].rect, QRectF(-80, 0, 320, 160));  // filled and cropped, not letterboxed
}
