/*
 * Shows the hero over a 1000 by 700 window and checks what it paints and what its clicks do to the
 * store. A test opens it by setting a store property, drains the loop so that the change reaches
 * the widget, then looks at visibility, counters or a fresh paint recording. Closing runs back the
 * same way: a click clears the property, and the store's hook stops its timer.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/FormatHero.hpp"

class FormatHeroTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    window.resize(1000, 700);
    hero = new FormatHero(context(), &window);
    window.show();
    drainLoop();
  }
  void open() {
    store->showFormatHero.set(true);
    drainLoop();
  }
  std::unique_ptr<PaintRecorder> record() { return PaintRecorder::record(*hero); }

  QWidget window;
  FormatHero* hero = nullptr;
};

TEST_F(FormatHeroTest, BackdropClickClosesAndCardClickDoesNot) {
  store->nowTitle.set("Song");
  open();
  EXPECT_TRUE(hero->isVisible());
  EXPECT_EQ(hero->geometry(), window.rect());
  ASSERT_TRUE(store->heroTimer.has_value());  // the store's hook started polling

  QTest::mouseClick(hero, Qt::LeftButton, {}, hero->cardRect().center().toPoint());
  drainLoop();
  EXPECT_TRUE(store->showFormatHero.get());

  // The hero fills the window, so this point near the corner still hits it but lies outside the
  // card.
  QTest::mouseClick(hero, Qt::LeftButton, {}, QPoint(10, 10));
  drainLoop();
  EXPECT_FALSE(store->showFormatHero.get());
  EXPECT_FALSE(store->heroTimer.has_value());  // the hook ran: polling stopped
  EXPECT_EQ(store->nowTitle.get(), "");          // and, stopped, the now-playing state was dropped
  EXPECT_FALSE(hero->isVisible());

  hero->close();  // already closed: nothing changes
  EXPECT_FALSE(store->showFormatHero.get());
}

TEST_F(FormatHeroTest, BackgroundIsTheGradientOrOneCachedBlurredArtwork) {
  open();
  auto plain = record();
  EXPECT_TRUE(plain->of(PaintRecord::Kind::image).size() <= 1);  // the shadow at most
  bool gradient = false;
  for (const auto& r : plain->of(PaintRecord::Kind::fill)) {
    // Two stops and the card's size together pick the background out of the other recorded fills.
    if (r.stops.size() == 2 && r.rect.size() == QSizeF(580, 250)) {
      gradient = true;
      // The tolerance is a little wider than one 8-bit colour step (1/255, about 0.0039).
      EXPECT_NEAR(r.stops[0].second.redF(), 0.14, 0.005);
      EXPECT_EQ(r.stops[1].second, QColor(Qt::black));
    }
  }
  EXPECT_TRUE(gradient);

  auto artwork = std::make_shared<const Image>(300, 300, 0x8040C0FF);
  store->nowArtwork.set(artwork);
  drainLoop();
  EXPECT_EQ(hero->backgroundsMade(), 1);
  bumpTick();
  drainLoop();
  EXPECT_EQ(hero->backgroundsMade(), 1);  // the same image is not blurred again
  auto withArt = record();
  int cardImages = 0;
  for (const auto& r : withArt->of(PaintRecord::Kind::image))
    if (r.rect.size() == QSizeF(580, 250)) {
      ++cardImages;
      EXPECT_EQ(r.rect.topLeft(), hero->cardRect().topLeft());
    }
  EXPECT_EQ(cardImages, 1);

  // The cache goes by the image object and not by its pixels, so an equal copy takes the count
  // from 1 to 2.
  store->nowArtwork.set(std::make_shared<const Image>(*artwork));  // a new image of the same pixels
  drainLoop();
  EXPECT_EQ(hero->backgroundsMade(), 2);
}

TEST_F(FormatHeroTest, TitleFallsBackAndAnEmptyArtistLeavesItsRowOut) {
  engine->script.sourceMode = "discrete 9.1.6";
  store->live.set(true);
  open();
  auto live = record();
  EXPECT_NE(live->findText("System audio"), nullptr);
  EXPECT_NE(live->findText("9.1.6"), nullptr);
  EXPECT_EQ(live->findText("9.1.6")->points_, 64);
  // Baseline with an empty artist: a blank row painted for it would be counted here, and "Band"
  // would then not add one.
  const size_t withoutArtist = live->of(PaintRecord::Kind::text).size();

  store->nowArtist.set("Band");
  drainLoop();
  auto artist = record();
  ASSERT_NE(artist->findText("Band"), nullptr);
  EXPECT_EQ(artist->of(PaintRecord::Kind::text).size(), withoutArtist + 1);

  store->nowArtist.set("");
  store->live.set(false);
  drainLoop();
  auto stopped = record();
  EXPECT_NE(stopped->findText("Stopped"), nullptr);
  EXPECT_EQ(stopped->findText("Band"), nullptr);
}
