// The crash notice bar over a notice of a temporary crash folder, offscreen.
#include <gtest/gtest.h>

#include <QTest>

#include "appservices/CrashNotice.hpp"
#include "appservices/CrashReports.hpp"
#include "model/Maker.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/CrashNoticeBar.hpp"

class CrashNoticeBarTest : public UiFixture {};

TEST_F(CrashNoticeBarTest, ShowsWithAReportAndNotNowAcknowledgesIt) {
  TempDir dir;
  const auto folder = dir / "crashes";
  std::filesystem::create_directories(folder);
  CrashReports::writeReport("k", "segv", "", {}, 100, folder);
  auto notice = CrashNotice::make(folder);
  notice->setStore(context().store);

  QWidget host;
  host.resize(1440, 900);
  auto* bar = new CrashNoticeBar(context(), notice, &host);
  bar->placeIn(host.size());
  host.show();
  EXPECT_FALSE(bar->isVisible());

  notice->refresh();
  drainLoop();
  ASSERT_TRUE(bar->shown());
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->sendPill()->title(), QStringLiteral("Send"));
  EXPECT_EQ(bar->notNowPill()->title(), QStringLiteral("Not now"));
  EXPECT_TRUE(bar->sendPill()->toolTip().contains(QString::fromUtf8(Maker::supportEmail.data())));
  EXPECT_EQ(bar->notNowPill()->toolTip(), QStringLiteral("Keeps the report on this computer and does not ask again"));
  // At the lower left, 22 in and 142 up, at most 460 wide.
  EXPECT_EQ(bar->x(), 22);
  EXPECT_EQ(bar->geometry().bottom() + 1, host.height() - 142);
  EXPECT_LE(bar->width(), 460);

  QTest::mouseClick(bar->notNowPill(), Qt::LeftButton);
  drainLoop();
  EXPECT_FALSE(bar->shown());
  EXPECT_FALSE(bar->isVisible());
  std::string acknowledged;
  ASSERT_TRUE(Paths::readFile(folder / "acknowledged.txt", acknowledged));
  EXPECT_EQ(acknowledged, "crash-0000000100-segv.txt");
}

// The bar may hold the last reference to its notice: tearing it down ends the observation
// without touching the freed notice (a heap-use-after-free under AddressSanitizer before).
TEST_F(CrashNoticeBarTest, BarHoldingTheLastReferenceTearsDownCleanly) {
  TempDir dir;
  const auto folder = dir / "crashes";
  std::filesystem::create_directories(folder);
  auto notice = CrashNotice::make(folder);
  std::weak_ptr<CrashNotice> watched = notice;
  {
    QWidget host;
    new CrashNoticeBar(context(), std::move(notice), &host);
    drainLoop();
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_TRUE(watched.expired());
}
