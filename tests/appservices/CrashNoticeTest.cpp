// The crash notice over a store on the manual main loop, a temporary crash folder and a
// recording desktop.
#include "appservices/CrashNotice.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "appservices/CrashReports.hpp"
#include "platform/DesktopServices.hpp"
#include "support/RecordingDesktop.hpp"
#include "platform/Paths.hpp"
#include "store/StoreFixture.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// Joins a crash notice to a real store and a recording desktop, with time and posted work moved by
// hand. A test writes report files, calls refresh(), drains the loop so the result lands, and
// advances the clock past the toast's delay. Observers, toasts and desktop calls are then counted.
class CrashNoticeTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store = makeStore();
    loop.drain();
    notice = CrashNotice::make(folder);
    notice->setStore(store);
    observation = notice->observe([this] { ++notified; });
    DesktopServices::setShared(desktop);
    loop.drain();
    EXPECT_EQ(notified, 1) << "setting the store is announced";
    // Cleared so that each test counts only the announcements it causes itself.
    notified = 0;
  }
  // The notice goes before the store it was given, and the last drain runs what either left posted
  // on the loop.
  void TearDown() override {
    DesktopServices::setShared(nullptr);
    notice.reset();
    store.reset();
    loop.drain();
    StoreFixture::TearDown();
  }

  // The epoch becomes the ten-digit number in the file name, so it decides which report is the
  // newest.
  void writeReport(int64_t epoch) { CrashReports::writeReport("k", "segv", "", {}, epoch, folder); }

  // How many times the crash toast was shown (each toast is an activity row).
  int crashToasts() {
    // Counted from the activity rows because the toast queue shows just the current toast and
    // would not reveal a repeat.
    int n = 0;
    for (const auto& row : store->activityLog.get()) n += row.text == CrashNotice::kToastText;
    return n;
  }

  TempDir dir{"qy-notice"};
  // Built from dir, so it must stay declared after it. The fixture does not create this folder
  // itself.
  fs::path folder = dir / "crashes";
  std::shared_ptr<AppStore> store;
  std::shared_ptr<CrashNotice> notice;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  uint64_t observation = 0;
  int notified = 0;
};

TEST_F(CrashNoticeTest, EmptyFolderChangesNothing) {
  notice->refresh();
  loop.drain();
  // Well past the toast's delay, so a toast wrongly scheduled would have appeared by now.
  loop.advance(5);
  EXPECT_FALSE(notice->pending());
  EXPECT_FALSE(notice->announced());
  EXPECT_EQ(crashToasts(), 0);
  EXPECT_EQ(notified, 0);

  // Not announced yet: a later refresh looks again.
  writeReport(100);
  notice->refresh();
  loop.drain();
  EXPECT_TRUE(notice->pending());
}

TEST_F(CrashNoticeTest, OneReportIsAnnouncedAtOnceAndToastedOnceLater) {
  writeReport(100);
  notice->refresh();
  EXPECT_FALSE(notice->pending()) << "refresh hops to the main loop";
  loop.drain();
  ASSERT_TRUE(notice->pending());
  EXPECT_EQ(notice->pending()->filename(), "crash-0000000100-segv.txt");
  EXPECT_TRUE(notice->announced());
  EXPECT_EQ(notified, 1);

  loop.advance(2.4);
  EXPECT_EQ(crashToasts(), 0);
  // Brings the clock to 2.6 s: the delay lies between 2.4 and 2.6 s after the refresh.
  loop.advance(0.2);
  EXPECT_EQ(crashToasts(), 1);
  ASSERT_TRUE(store->toastQueue.get().current);
  EXPECT_EQ(store->toastQueue.get().current->kind, "failure");

  // A second refresh changes nothing, even with a newer report.
  writeReport(200);
  notice->refresh();
  loop.drain();
  loop.advance(5);
  EXPECT_EQ(notice->pending()->filename(), "crash-0000000100-segv.txt");
  EXPECT_EQ(crashToasts(), 1);
}

TEST_F(CrashNoticeTest, NotNowAcknowledgesEveryReportHidesAndDismisses) {
  writeReport(100);
  writeReport(200);
  std::ofstream(folder / "metrics-0000000150.json") << "{}";
  notice->refresh();
  loop.drain();
  loop.advance(3);
  ASSERT_TRUE(store->toastQueue.get().current);

  notice->notNow();
  loop.drain();
  EXPECT_FALSE(notice->pending());
  EXPECT_FALSE(store->toastQueue.get().current);
  std::string acknowledged;
  ASSERT_TRUE(Paths::readFile(folder / "acknowledged.txt", acknowledged));
  // The names are in text order, not in time order: the metrics file of second 150 comes after the
  // crash report of second 200.
  EXPECT_EQ(acknowledged, "crash-0000000100-segv.txt\ncrash-0000000200-segv.txt\nmetrics-0000000150.json");
  EXPECT_TRUE(desktop->calls.empty());
  EXPECT_FALSE(CrashReports::pendingReportURL(folder));  // the next launch asks nothing
}

TEST_F(CrashNoticeTest, SendComposesOrFallsBackToMailtoAndReveal) {
  notice->send();  // nothing pending: nothing at all
  EXPECT_TRUE(desktop->calls.empty());
  EXPECT_FALSE(fs::exists(folder / "acknowledged.txt"));

  writeReport(100);
  notice->refresh();
  loop.drain();
  notice->send();
  EXPECT_EQ(desktop->calls, std::vector<std::string>{
                                "compose support@quillary.example | Quillary crash report | crash-0000000100-segv.txt"});
  EXPECT_FALSE(notice->pending());
  // Sending acknowledges as well, so the same report is not offered again at the next launch.
  EXPECT_FALSE(CrashReports::pendingReportURL(folder));

  // Without a mail composer: the mailto link, then the file shown in the file manager.
  auto fresh = CrashNotice::make(folder);
  writeReport(300);
  // A new notice is needed because the first has already announced a report and would not look
  // again. This one has no store set, and finding and sending a report work without it.
  fresh->refresh();
  loop.drain();
  desktop->calls.clear();
  desktop->composer = false;
  fresh->send();
  ASSERT_EQ(desktop->calls.size(), 2u);
  EXPECT_TRUE(desktop->calls[0].starts_with("open mailto:support@quillary.example?subject=")) << desktop->calls[0];
  EXPECT_EQ(desktop->calls[1], "reveal crash-0000000300-segv.txt");
}

TEST_F(CrashNoticeTest, StoreGoneBeforeTheToastLeavesTheBarOnly) {
  writeReport(100);
  notice->refresh();
  loop.drain();
  // Lets go of the store after the report was announced but before the toast's delay has passed,
  // so the advance below crosses the moment the toast was due.
  store.reset();
  loop.advance(3);
  EXPECT_TRUE(notice->pending());
  notice->notNow();  // no store: still acknowledged and hidden
  EXPECT_FALSE(notice->pending());
  EXPECT_FALSE(CrashReports::pendingReportURL(folder));
}

}  // namespace
