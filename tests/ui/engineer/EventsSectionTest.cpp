/*
 * Feeds activity logs into the store and checks the rows an EventsSection shows for them. Each new
 * log is set whole and appears once the loop has drained, in the log's own order and cut to its
 * first fourteen entries. The last part lays the section out for real to check how a wrapped text
 * lines up with its time.
 */
#include "ui/engineer/EventsSection.hpp"

#include <gtest/gtest.h>

#include "support/ScopedTimeZone.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/WrappingText.hpp"

class EventsSectionTest : public UiFixture {
 protected:
  // An empty text is replaced by "event n", so a row's text tells which entry it shows.
  static AppStore::Activity entry(int n, AppStore::Time at, std::string text = {}) {
    return AppStore::Activity{"id-" + std::to_string(n), at, text.empty() ? "event " + std::to_string(n) : text};
  }
};

TEST_F(EventsSectionTest, EmptySentenceThenTheFourteenNewestWithLocalTimes) {
  // Fixes the local zone before any time is formatted, so the expected strings do not depend on
  // the machine.
  ScopedTimeZone zone("Europe/Berlin");
  context();
  EventsSection events(context());
  EXPECT_FALSE(events.emptyText()->isHidden());
  EXPECT_EQ(events.emptyText()->colour(), context().colour(D::ink3));
  EXPECT_TRUE(events.rows().empty());

  using namespace std::chrono;
  const AppStore::Time day1 = sys_days{year{2026} / 3 / 4} + hours{13} + minutes{5} + seconds{7};
  // The two dates lie on either side of the summer time change. Berlin is one hour ahead in March,
  // so 13:05:07 shows as 14:05:07, and two hours ahead in June, so 22:00:12 passes midnight and
  // shows as 00:00:12.
  const AppStore::Time day2 = sys_days{year{2026} / 6 / 30} + hours{22} + seconds{12};
  store->activityLog.set({entry(0, day2), entry(1, day1), entry(2, day1)});
  drainLoop();
  EXPECT_TRUE(events.emptyText()->isHidden());
  ASSERT_EQ(events.rows().size(), 3u);
  EXPECT_EQ(events.rows()[0].time->text(), QStringLiteral("00:00:12"));
  EXPECT_EQ(events.rows()[1].time->text(), QStringLiteral("14:05:07"));
  EXPECT_EQ(events.rows()[0].text->text(), QStringLiteral("event 0"));
  EXPECT_EQ(events.rows()[0].time->colour(), context().colour(D::ink3));
  EXPECT_EQ(events.rows()[0].text->colour(), context().colour(D::ink2));

  std::vector<AppStore::Activity> log;
  // All fifty share one time, so the cut goes by position: entries 0 to 13 stay.
  for (int i = 0; i < 50; ++i) log.push_back(entry(i, day1));
  // The run of 400 letters has no space to break at, so the text must also wrap inside a word.
  log[0].text = std::string(400, 'w') + " end";
  store->activityLog.set(log);
  drainLoop();
  ASSERT_EQ(events.rows().size(), 14u);
  EXPECT_EQ(events.rows()[13].text->text(), QStringLiteral("event 13"));

  // A long text wraps; its time stays level with the first line.
  events.resize(280, events.heightForWidth(280) > 0 ? events.heightForWidth(280) : 800);
  events.show();
  QCoreApplication::processEvents();
  const auto& first = events.rows()[0];
  EXPECT_GT(first.text->lineCount(), 1);
  // Both corners are mapped into the section, which makes them comparable whatever the widgets'
  // own parents are.
  const QPoint timeTop = first.time->mapTo(&events, QPoint(0, 0));
  const QPoint textTop = first.text->mapTo(&events, QPoint(0, 0));
  EXPECT_EQ(timeTop.y(), textTop.y());
  EXPECT_LT(first.time->height(), first.text->height());
}
