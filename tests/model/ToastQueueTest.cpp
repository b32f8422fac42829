// The toast queue: word count and dwell, one at a time with at most 6 waiting, sticky kinds.
#include "model/ToastQueue.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

const ToastQueue::Time t0{seconds(1'800'000'000)};

ToastQueue::Time at(double s) { return t0 + duration_cast<ToastQueue::Time::duration>(duration<double>(s)); }

std::string wordsText(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

}  // namespace

TEST(toast_queue, WordsAndDwell) {
  EXPECT_EQ(ToastQueue::words(""), 0);
  EXPECT_EQ(ToastQueue::words("   \t\n "), 0);
  EXPECT_EQ(ToastQueue::words("  one  two\tthree\nfour "), 4);
  EXPECT_EQ(ToastQueue::words("S23 Ultra — back"), 4);               // a dash is a word
  EXPECT_EQ(ToastQueue::words("no\u00A0break\u2009thin"), 3);         // Unicode spaces split

  struct Case {
    int words;
    double dwell;
  };
  const Case cases[] = {{0, 5.5}, {1, 5.5}, {66, 5.5}, {67, 67.0 / 12.0}, {120, 10.0}, {240, 20.0}, {400, 20.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ToastQueue::dwell(wordsText(c.words)), c.dwell) << c.words;
}

TEST(toast_queue, OneAtATimeWithDeadlinesAndClicks) {
  ToastQueue q;
  EXPECT_FALSE(q.deadline());
  EXPECT_FALSE(q.expire(at(100)));

  EXPECT_TRUE(q.push({"first", "info"}, at(0)));
  EXPECT_EQ(q.current, (ToastQueue::Item{"first", "info"}));
  EXPECT_EQ(q.shownAt, at(0));
  EXPECT_EQ(q.deadline(), at(5.5));

  EXPECT_FALSE(q.push({"second", "info"}, at(1)));
  EXPECT_FALSE(q.push({"third", "info"}, at(2)));
  EXPECT_EQ(q.current->text, "first");
  ASSERT_EQ(q.waiting.size(), 2u);

  EXPECT_FALSE(q.expire(at(5.44)));  // more than 0.05 s early
  EXPECT_TRUE(q.expire(at(5.46)));   // within the slack
  EXPECT_EQ(q.current->text, "second");
  EXPECT_EQ(q.shownAt, at(5.46));

  q.advance(at(6));  // the user's click
  EXPECT_EQ(q.current->text, "third");
  EXPECT_TRUE(q.waiting.empty());
  q.advance(at(7));
  EXPECT_EQ(q, ToastQueue{});
  q.advance(at(8));  // nothing shown: stays empty
  EXPECT_EQ(q, ToastQueue{});
}

TEST(toast_queue, AtMostSixWaitTheOldestDropped) {
  ToastQueue q;
  q.push({"shown", "info"}, at(0));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(q.push({"w" + std::to_string(i), "info"}, at(0.1 * i)));
  ASSERT_EQ(q.waiting.size(), ToastQueue::kMaxWaiting);
  EXPECT_EQ(q.waiting.front().text, "w4");
  EXPECT_EQ(q.waiting.back().text, "w9");
  EXPECT_EQ(q.current->text, "shown");
}

TEST(toast_queue, StickyKindsStayUntilReplacedOrClicked) {
  for (const char* kind : {"failure", "lock-lost"}) {
    ToastQueue q;
    EXPECT_TRUE(ToastQueue::isSticky(kind));
    EXPECT_TRUE(q.push({"it broke", kind}, at(0)));
    EXPECT_FALSE(q.deadline());         // nothing waits: it stays
    EXPECT_FALSE(q.expire(at(1000)));

    // Before its dwell has passed a newcomer waits, and then the sticky toast gets a deadline.
    EXPECT_FALSE(q.push({"early", "info"}, at(3)));
    EXPECT_EQ(q.deadline(), at(5.5));
    EXPECT_TRUE(q.expire(at(5.5)));
    EXPECT_EQ(q.current->text, "early");
  }
  // After its dwell a newcomer replaces a lone sticky toast at once.
  ToastQueue q;
  q.push({"it broke", "failure"}, at(0));
  EXPECT_TRUE(q.push({"later", "info"}, at(5.5)));
  EXPECT_EQ(q.current->text, "later");
  EXPECT_EQ(q.shownAt, at(5.5));
  EXPECT_TRUE(q.waiting.empty());
  // A sticky toast with others already waiting does not jump the queue.
  ToastQueue r;
  r.push({"it broke", "failure"}, at(0));
  r.push({"a", "info"}, at(1));
  EXPECT_FALSE(r.push({"b", "info"}, at(30)));
  EXPECT_EQ(r.current->text, "it broke");
  EXPECT_FALSE(ToastQueue::isSticky("info"));
  EXPECT_FALSE(ToastQueue::isSticky("Failure"));
}
