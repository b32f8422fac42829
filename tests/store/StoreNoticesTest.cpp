/*
 * Checks how the store tells the user and the logs what happened: the activity log, the toast on
 * screen with its queue, the copy of the day's log, and the lifecycle note. A toast goes into the
 * activity log at once, but its turn on screen depends on the dwell of the one before it. Time
 * comes from the simulated loop, so dwell times can be tested to a hundredth of a second. The
 * event log is shared by the whole process, which is why each test installs its own and the
 * teardown removes it.
 */
#include <gtest/gtest.h>

#include "StoreFixture.hpp"
#include "model/AppIdentity.hpp"
#include "model/EventLog.hpp"
#include "model/LifecycleNote.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

namespace {

class StoreNotices : public StoreFixture {
 protected:
  // The log and the override are process-wide and would leak into the next test. They are reset
  // before the base teardown, while the folder the log writes to still exists.
  void TearDown() override {
    EventLog::setShared(nullptr);
    AppIdentity::setTestProcessOverride(std::nullopt);
    StoreFixture::TearDown();
  }
  // Installs the log as the shared one, for the code under test finds it there. The pointer is
  // returned so that a test can read the same log.
  std::shared_ptr<EventLog> makeLog() {
    auto log = std::make_shared<EventLog>(dir.path(), EventLog::kStandardCapBytes);
    EventLog::setShared(log);
    return log;
  }
  std::string lifecycleText() {
    std::string text;
    Paths::readFile(LifecycleNote::fileURL(), text);
    return text;
  }
  TempDir dir;
};

}  // namespace

TEST_F(StoreNotices, TheActivityLogKeepsTheNewestFiftyRows) {
  auto store = makeStore(true);
  // 51 notices are one more than the log holds, so only "notice 1" falls out.
  for (int i = 1; i <= 51; ++i) store->showToast("notice " + std::to_string(i));
  ASSERT_EQ(store->activityLog->size(), 50u);
  EXPECT_EQ(store->activityLog->front().text, "notice 51");
  EXPECT_EQ(store->activityLog->back().text, "notice 2");
  EXPECT_NE(store->activityLog->at(0).id, store->activityLog->at(1).id);
  EXPECT_EQ(store->activityLog->front().date, loop.wallNow());
}

TEST_F(StoreNotices, AWaitingToastComesUpAtTheDeadlineAndTheTimerNeverFiresSoonerThanATenth) {
  auto store = makeStore(true);
  store->showToast("first");  // dwell 5.5 s
  store->showToast("second");
  EXPECT_EQ(store->toast.get(), "first");
  loop.advance(5.44);
  EXPECT_EQ(store->toast.get(), "first");
  // 5.44 and 0.06 make the full dwell of 5.5 s, so the change falls on the deadline itself.
  loop.advance(0.06);
  EXPECT_EQ(store->toast.get(), "second");

  // Pushed 0.02 s before "second" goes: the re-armed timer waits 0.1 s.
  loop.advance(5.48);
  store->showToast("third");
  loop.advance(0.09);
  EXPECT_EQ(store->toast.get(), "second");
  // "second" was due to go 0.02 s after the push, but the shortest wait is 0.1 s. It is still up
  // at 0.09 and gives way at 0.10.
  loop.advance(0.01);
  EXPECT_EQ(store->toast.get(), "third");
  loop.advance(5.5);
  EXPECT_EQ(store->toast.get(), std::nullopt);  // nothing waits: the toast goes
}

TEST_F(StoreNotices, AFailureToastStaysUntilReplacedAfterItsDwellOrClicked) {
  auto store = makeStore(true);
  store->showToast("The array could not start.", "failure");
  loop.advance(60);
  // An ordinary toast would have gone after 5.5 s. A failure must not vanish unseen, so time alone
  // does not remove it.
  EXPECT_EQ(store->toast.get(), "The array could not start.");  // no timer armed
  store->showToast("later");  // after the dwell: replaces it at once
  EXPECT_EQ(store->toast.get(), "later");

  store->dismissToast();  // nothing waits: cleared
  EXPECT_EQ(store->toast.get(), std::nullopt);

  store->showToast("Tune failed.", "failure");
  loop.advance(1);
  store->showToast("early");  // within the dwell: waits for it
  EXPECT_EQ(store->toast.get(), "Tune failed.");
  // The 1 s before the push and these 4.5 s make up the dwell. The wait counts from when the
  // failure appeared, not from the push.
  loop.advance(4.5);  // the failure's dwell (5.5 s) ends
  EXPECT_EQ(store->toast.get(), "early");

  loop.drain();
  ASSERT_GE(announced.size(), 3u);
  // The flag is true for a failure and false for an ordinary notice.
  EXPECT_EQ(announced[0], std::make_pair(std::string("The array could not start."), true));
  EXPECT_EQ(announced[1], std::make_pair(std::string("later"), false));
}

TEST_F(StoreNotices, CopyDayLogCountsTodaysLines) {
  auto store = makeStore(true);
  EXPECT_EQ(store->copyDayLog(), 0);
  EXPECT_EQ(store->toast.get(), "No events log in this session.");
  EXPECT_TRUE(copied.empty());

  auto log = makeLog();
  EXPECT_EQ(store->copyDayLog(), 0);
  // With a log but no events the count is still 0, yet a placeholder is copied, unlike the case
  // without a log, which leaves the clipboard alone.
  EXPECT_EQ(copied.back(), "(no events today)");
  EXPECT_EQ(store->lastNotice.get(), "Copied today's log \u2014 0 events (" + log->fileURL().string() + ").");

  // A log in its own folder starts empty, so the count of 1 comes from the one line added here.
  auto fresh = std::make_shared<EventLog>(dir.path() / "one", EventLog::kStandardCapBytes);
  EventLog::setShared(fresh);
  fresh->append(LifeEvent(loop.wallNow(), "toast", std::nullopt, "hello"));
  EXPECT_EQ(store->copyDayLog(), 1);
  EXPECT_NE(copied.back().find("hello"), std::string::npos);
  EXPECT_EQ(store->lastNotice.get(), "Copied today's log \u2014 1 event (" + fresh->fileURL().string() + ").");
}

TEST_F(StoreNotices, DeathNoteWritesOneLinePerNoteAndTheEventLogKeepsTheText) {
  auto log = makeLog();
  AppStore::deathNote("a\nb");
  AppStore::deathNote("a\r\nb");
  std::string text = lifecycleText();
  EXPECT_NE(text.find(" +0000 a b\n"), std::string::npos);
  // Each line-break character becomes one space, so the two in "\r\n" leave two spaces. The note
  // stays on one line of the file.
  EXPECT_NE(text.find(" +0000 a  b\n"), std::string::npos);
  auto events = log->tail(2);
  ASSERT_EQ(events.size(), 2u);
  // The event log gets the text before the breaks are replaced.
  EXPECT_EQ(events[0].text, "a\nb");
  EXPECT_EQ(events[0].kind, "lifecycle");

  AppIdentity::setTestProcessOverride(true);
  auto before = lifecycleText();
  AppStore::deathNote("remote: quiet");
  EXPECT_EQ(lifecycleText(), before);  // a test process writes no file ...
  EXPECT_EQ(log->tail(1).back().text, "remote: quiet");  // ... but still mirrors
}
