#include "ui/engineer/TvFaceRow.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/UiFixture.hpp"
#include "ui/engineer/CapsuleButtons.hpp"

class TvFaceRowTest : public UiFixture {
 protected:
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton);
    drainLoop();
  }
  std::string lit(const TvFaceRow& row) {
    std::string out;
    for (auto* c : row.chips())
      if (c->lit()) out += c->label().toStdString();
    return out;
  }
};

TEST_F(TvFaceRowTest, ExactWordSelectsAndAPressSetsTheWordOnly) {
  context();
  store->tvMode.set("poster");
  drainLoop();
  TvFaceRow row(context());
  EXPECT_EQ(lit(row), "POSTER");
  EXPECT_EQ(row.chips()[1]->toolTip(), QString::fromUtf8("This window as live video \u2014 for tuning sessions on the big screen"));

  // MIRROR with no primary node seen: selected and saved at once.
  click(row.chips()[1]);
  EXPECT_EQ(store->tvMode.get(), "mirror");
  EXPECT_EQ(lit(row), "MIRROR");
  EXPECT_EQ(settings->stringForKey("tv.mode"), "mirror");

  // The selected chip again: nothing saved.
  settings->remove("tv.mode");
  click(row.chips()[1]);
  EXPECT_FALSE(settings->contains("tv.mode"));

  // An unknown saved word selects nothing; a press replaces it.
  store->tvMode.set("wall");
  drainLoop();
  EXPECT_EQ(lit(row), "");
  click(row.chips()[2]);
  EXPECT_EQ(store->tvMode.get(), "off");
  EXPECT_EQ(lit(row), "OFF");
}
