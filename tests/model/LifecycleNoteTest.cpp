#include <gtest/gtest.h>

#include <thread>

#include "model/EventLog.hpp"
#include "model/LifecycleNote.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

TEST(lifecycle_note, LineFormat) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600) + std::chrono::milliseconds(999));
  EXPECT_EQ(LifecycleNote::stamp(at), "2026-01-01 00:00:00 +0000");
  EXPECT_EQ(LifecycleNote::line("node path: x \u2192 10.0.0.5", at),
            "2026-01-01 00:00:00 +0000 node path: x \u2192 10.0.0.5\n");
  // A line break inside the text never starts a line of its own.
  EXPECT_EQ(LifecycleNote::line("a\nb", at), "2026-01-01 00:00:00 +0000 a b\n");
  EXPECT_EQ(LifecycleNote::line("a\r\nb", at), "2026-01-01 00:00:00 +0000 a  b\n");
  EXPECT_EQ(LifecycleNote::line("x\n2026-01-01 00:00:00 +0000 clean terminate", at),
            "2026-01-01 00:00:00 +0000 x 2026-01-01 00:00:00 +0000 clean terminate\n");
  EXPECT_TRUE(LifecycleNote::mirrorsToEventLog("node path: x"));
  EXPECT_FALSE(LifecycleNote::mirrorsToEventLog("poster: sent 3"));
  EXPECT_FALSE(LifecycleNote::mirrorsToEventLog("screen: capturing 1280x720"));
  EXPECT_FALSE(LifecycleNote::mirrorsToEventLog("subjectlift: done"));
  EXPECT_TRUE(LifecycleNote::mirrorsToEventLog("screen: node resolve failed"));
}

TEST(lifecycle_note, AppendsWholeLinesAndMirrorsIntoTheEventLog) {
  std::error_code ec;
  std::filesystem::remove(LifecycleNote::fileURL(), ec);
  TempDir dir;
  auto log = std::make_shared<EventLog>(dir.path(), EventLog::kStandardCapBytes);
  EventLog::setShared(log);

  LifecycleNote::write("first note");
  std::string text;
  ASSERT_TRUE(Paths::readFile(LifecycleNote::fileURL(), text));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_TRUE(text.ends_with(" +0000 first note\n"));

  // Lines from several threads at once stay whole.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) LifecycleNote::write("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  LifecycleNote::write("screen: capturing 640x360");
  ASSERT_TRUE(Paths::readFile(LifecycleNote::fileURL(), text));
  std::size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    EXPECT_EQ(line.substr(19, 7), " +0000 ") << line;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 162u);

  auto events = log->tail(300);
  EXPECT_EQ(events.size(), 161u);  // the capture line is not mirrored
  EXPECT_EQ(events.front().kind, "lifecycle");
  EXPECT_EQ(events.front().text, "first note");
  EXPECT_EQ(events.front().uid, std::nullopt);
  EventLog::setShared(nullptr);
}
