/*
 * Checks how a lifecycle note is formatted, which notes are copied to the event log, and how the
 * file behaves under parallel writes and a size cap. LifecycleNote::write works on process-wide
 * state, the file at fileURL() and the shared EventLog, so its test deletes the file and installs
 * a log of its own before the first write. appendLine takes the path and the cap as arguments,
 * which lets the cap test stay inside a temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "model/EventLog.hpp"
#include "model/LifecycleNote.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

TEST(lifecycle_note, LineFormat) {
  // The seconds are midnight UTC on 1 January 2026. The extra 999 ms must be cut off; rounding
  // would give 00:00:01.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600) + std::chrono::milliseconds(999));
  EXPECT_EQ(LifecycleNote::stamp(at), "2026-01-01 00:00:00 +0000");
  EXPECT_EQ(LifecycleNote::line("node path: x \u2192 10.0.0.5", at),
            "2026-01-01 00:00:00 +0000 node path: x \u2192 10.0.0.5\n");
  // A line break inside the text never starts a line of its own.
  EXPECT_EQ(LifecycleNote::line("a\nb", at), "2026-01-01 00:00:00 +0000 a b\n");
  // Each break character becomes one space, so CR LF leaves two.
  EXPECT_EQ(LifecycleNote::line("a\r\nb", at), "2026-01-01 00:00:00 +0000 a  b\n");
  EXPECT_EQ(LifecycleNote::line("x\n2026-01-01 00:00:00 +0000 clean terminate", at),
            "2026-01-01 00:00:00 +0000 x 2026-01-01 00:00:00 +0000 clean terminate\n");
  EXPECT_TRUE(LifecycleNote::mirrorsToEventLog("node path: x"));
  EXPECT_FALSE(LifecycleNote::mirrorsToEventLog("poster: sent 3"));
  EXPECT_FALSE(LifecycleNote::mirrorsToEventLog("screen: capturing 1280x720"));
  EXPECT_FALSE(LifecycleNote::mirrorsToEventLog("subjectlift: done"));
  // The "screen:" prefix alone does not keep a note out of the event log, as the capturing note
  // above is kept out.
  EXPECT_TRUE(LifecycleNote::mirrorsToEventLog("screen: node resolve failed"));
}

TEST(lifecycle_note, AppendsWholeLinesAndMirrorsIntoTheEventLog) {
  std::error_code ec;
  // A file left from an earlier run would spoil the line counts below. The error_code overload
  // keeps a missing file from throwing.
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
      // Each thread writes 40 notes. t is captured by value because the loop variable changes
      // while the threads run.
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
    // Date and time take 19 characters, so the zone must follow at index 19. Two notes mixed into
    // one line would put something else there.
    EXPECT_EQ(line.substr(19, 7), " +0000 ") << line;
    ++lines;
    pos = end + 1;
  }
  // One first note, 4 × 40 from the threads and one capture line make 162.
  EXPECT_EQ(lines, 162u);

  // Asking for 300 leaves room for surplus events to show up in the count.
  auto events = log->tail(300);
  EXPECT_EQ(events.size(), 161u);  // the capture line is not mirrored
  EXPECT_EQ(events.front().kind, "lifecycle");
  EXPECT_EQ(events.front().text, "first note");
  EXPECT_EQ(events.front().uid, std::nullopt);
  // Takes the log out of shared use before its temporary directory goes away at the end of the
  // test.
  EventLog::setShared(nullptr);
}

TEST(lifecycle_note, PastItsCapTheOldestLinesGo) {
  TempDir dir;
  const auto file = dir / "lifecycle.log";
  // All 400 notes together come to 7054 bytes, so the cap forces old lines out well before the
  // loop ends.
  constexpr std::uintmax_t kCap = 4000;
  std::string last;
  for (int i = 0; i < 400; ++i) {
    // The 0 to 16 extra characters vary the line length, so a cut at a fixed byte count would
    // often land inside a line.
    last = "note " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 17), 'x') + "\n";
    LifecycleNote::appendLine(file, last, kCap);
    // Checked after each append, so the file may not exceed the cap even between two notes.
    ASSERT_LE(std::filesystem::file_size(file), kCap) << i;
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("note "));  // whole lines only
  EXPECT_TRUE(text.ends_with(last));       // the newest stays
  EXPECT_EQ(text.find("note 0 "), std::string::npos);
  // The lines kept are consecutive, up to the newest.
  int previous = -1;
  // Offset 5 skips "note " and stoi stops at the space after the number. The last newline puts the
  // position at text.size(), which ends the loop.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    const int n = std::stoi(text.substr(at + 5));
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1);
    }
    previous = n;
  }
  EXPECT_EQ(previous, 399);
  // The mask keeps just the permission bits, which must equal 0600: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
