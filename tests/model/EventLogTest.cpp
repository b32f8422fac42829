// The event log: its line format and inverse, stamps and day keys, rotation at the cap, the day
// filter over two files, the in-memory tail, the JSON form, and errors kept from the caller.
#include "model/EventLog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/Paths.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 2026-08-29 10:40:00.345 UTC.
const LifeEvent::Time t1{milliseconds(1'788'000'000'345LL)};

// A failed read is not reported here; a test notices it only through text that does not match.
std::string readAll(const fs::path& p) {
  std::string s;
  Paths::readFile(p, s);
  return s;
}

// Counts lines that are not empty, with or without a newline after the last one: "a\n\nb" gives 2.
int lineCount(const std::string& text) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

// A file that cannot be measured gives -1, so it cannot pass for an empty one.
std::int64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? -1 : std::int64_t(s);
}

// The text holds a quote, a newline and a backslash, which must be escaped, and the numbers cover
// a whole, a negative and a fractional value. The keys are not in the order in which the line
// lists them.
LifeEvent e1() {
  return LifeEvent(t1, "sleep", "net:s23", "S23 Ultra stopped \"answering\"\nline two \\ done",
                   {{"silent_s", 34.0}, {"derr_us", -59.0}, {"ratio", 0.5}});
}

// Only the zone part of the stamp can change the length of this event's line: "+02:00" has five
// characters more than "Z".
LifeEvent unitEvent() { return LifeEvent(t1, "toast", std::nullopt, "fixed width line", {{"k", 1.0}}); }

}  // namespace

TEST(eventlog, LineOfAnEventIsExactAndParsesBack) {
  // The expected stamp is made in the current zone, as line() does, so the test passes in whatever
  // zone it runs.
  const std::string stamp = EventLog::stamp(t1);
  const std::string want = "{\"t\":\"" + stamp +
                           "\",\"kind\":\"sleep\",\"uid\":\"net:s23\","
                           "\"text\":\"S23 Ultra stopped \\\"answering\\\"\\nline two \\\\ done\","
                           "\"n\":{\"derr_us\":-59,\"ratio\":0.500,\"silent_s\":34}}\n";
  const std::string line = EventLog::line(e1());
  EXPECT_EQ(line, want);
  // The newline in the text has to come out escaped, so that one event stays one line; only the
  // last byte is a real newline.
  EXPECT_EQ(line.substr(0, line.size() - 1).find('\n'), std::string::npos);

  const auto back = EventLog::parse(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, "sleep");
  EXPECT_EQ(back->uid, std::optional<std::string>("net:s23"));
  EXPECT_EQ(back->text, e1().text);
  EXPECT_EQ(back->n, e1().n);
  EXPECT_LT(std::abs(duration<double>(back->t - t1).count()), 0.002);

  // An event without uid and numbers still writes both keys, as null and as an empty object.
  const std::string absent = EventLog::line(LifeEvent(t1, "death", std::nullopt, "x", {}));
  EXPECT_NE(absent.find("\"uid\":null"), std::string::npos);
  EXPECT_NE(absent.find("\"n\":{}"), std::string::npos);
  const auto backAbsent = EventLog::parse(absent);
  ASSERT_TRUE(backAbsent);
  EXPECT_FALSE(backAbsent->uid);
  EXPECT_TRUE(backAbsent->n.empty());
}

TEST(eventlog, NumbersAreNullIntegralOrThreeDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers below 1e15 print without decimals and everything else finite with three, so
  // 2.0004 becomes 2.000 and 1e15 itself already gets ".000". Negative zero loses its sign.
  const Case cases[] = {
      {34.0, "34"},
      {-59.0, "-59"},
      {0.5, "0.500"},
      {-0.0, "0"},
      {2.0004, "2.000"},
      {-1.25, "-1.250"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000.000"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    // The closing brackets belong to the searched text; without them "34" would also be found in
    // "34.000".
    const std::string line = EventLog::line(LifeEvent(t1, "k", std::nullopt, "x", {{"v", c.value}}));
    EXPECT_NE(line.find(std::string("\"n\":{\"v\":") + c.text + "}}"), std::string::npos) << c.value << " → " << line;
  }
  // Keys come out sorted by their bytes, whatever order they were made in.
  const std::string sorted = EventLog::line(LifeEvent(t1, "k", std::nullopt, "x", {{"b", 1}, {"B", 2}, {"a", 3}}));
  EXPECT_NE(sorted.find("\"n\":{\"B\":2,\"a\":3,\"b\":1}}"), std::string::npos) << sorted;
  // A number that was not finite comes back as NaN.
  const auto back = EventLog::parse(EventLog::line(LifeEvent(t1, "k", std::nullopt, "x", {{"v", INFINITY}})));
  ASSERT_TRUE(back);
  // NaN is not equal to itself, so the check needs isnan. Infinity was written as null and cannot
  // be told from NaN afterwards.
  EXPECT_TRUE(std::isnan(back->n.at("v")));
}

TEST(eventlog, ControlCharactersAndBrokenTextCannotBreakOrForgeALine) {
  // A peer's name with every kind of control character, and bytes that are not UTF-8.
  const std::string name = std::string("evil\r\n{\"t\":\"2026-01-01T00:00:00.000Z\"}\t\x01\x1f\x7f") + "\xff\xc3" + "ok";
  LifeEvent e(t1, "node\nkind", name, name + " — joined", {{"key\n\x02", 1.0}});
  const std::string line = EventLog::line(e);
  ASSERT_EQ(line.back(), '\n');
  // Stops before the last byte, the one newline that is allowed. The cast to unsigned char keeps
  // UTF-8 bytes from turning negative and being taken for control characters.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control byte " << int(c) << " at " << i;
  }
  const auto back = EventLog::parse(line);
  ASSERT_TRUE(back) << line;
  EXPECT_EQ(back->kind, "node\nkind");
  // The control characters survive the round trip; the broken bytes became U+FFFD.
  const std::string repaired = std::string("evil\r\n{\"t\":\"2026-01-01T00:00:00.000Z\"}\t\x01\x1f\x7f") +
                               "\xEF\xBF\xBD\xEF\xBF\xBD" + "ok";
  EXPECT_EQ(back->uid, std::optional<std::string>(repaired));
  EXPECT_EQ(back->text, repaired + " — joined");
  EXPECT_EQ(back->n.count("key\n\x02"), 1u);
}

TEST(eventlog, ParseRefusesWhatIsNotALogLine) {
  // Besides plain noise, each line has one thing wrong, such as no text, a uid or number of the
  // wrong type, or 30 February. The line with the "+02:00" stamp lacks its closing brace, as a
  // half-written line would; the offset itself is accepted.
  const char* bad[] = {
      "",
      "garbage",
      "[1,2]",
      "{}",
      "{\"t\":\"yesterday\",\"kind\":\"k\",\"uid\":null,\"text\":\"x\",\"n\":{}}",
      "{\"t\":\"2026-08-29T10:40:00.345Z\",\"kind\":\"k\",\"uid\":null,\"n\":{}}",
      "{\"t\":\"2026-08-29T10:40:00.345Z\",\"kind\":\"k\",\"uid\":7,\"text\":\"x\",\"n\":{}}",
      "{\"t\":\"2026-08-29T10:40:00.345Z\",\"kind\":\"k\",\"uid\":null,\"text\":\"x\",\"n\":{\"a\":\"b\"}}",
      "{\"t\":\"2026-02-30T10:40:00.345Z\",\"kind\":\"k\",\"uid\":null,\"text\":\"x\",\"n\":{}}",
      "{\"t\":\"2026-08-29T10:40:00.345+02:00\",\"kind\":\"k\",\"uid\":null,\"text\":\"x\",\"n\":{}",
      // Years the clock cannot hold.
      "{\"t\":\"9999-12-31T23:59:59.999Z\",\"kind\":\"k\",\"uid\":null,\"text\":\"x\",\"n\":{}}",
      "{\"t\":\"0000-01-01T00:00:00Z\",\"kind\":\"k\",\"uid\":null,\"text\":\"x\",\"n\":{}}",
  };
  for (const char* line : bad) EXPECT_FALSE(EventLog::parse(line)) << line;
}

TEST(eventlog, StampsCarryMillisecondsAndTheZoneOffset) {
  EXPECT_EQ(EventLog::stamp(t1, EventLog::TimeZone::utc()), "2026-08-29T10:40:00.345Z");
  EXPECT_EQ(EventLog::stamp(t1, EventLog::TimeZone::fixed(7200)), "2026-08-29T12:40:00.345+02:00");
  // The offset is -12600 seconds, or -03:30, and 10:40 less three and a half hours is 07:10.
  EXPECT_EQ(EventLog::stamp(t1, EventLog::TimeZone::fixed(-(3 * 3600 + 1800))), "2026-08-29T07:10:00.345-03:30");
  // Rounded to the millisecond, carrying into the next second.
  const LifeEvent::Time late{microseconds(1'788'000'000'999'700LL)};
  EXPECT_EQ(EventLog::stamp(late, EventLog::TimeZone::utc()), "2026-08-29T10:40:01.000Z");
  // The offset changes how the stamp looks, not the instant: each one must parse back to exactly
  // t1.
  for (int offset : {0, 7200, -12600, 50400}) {
    const auto back = EventLog::parseStamp(EventLog::stamp(t1, EventLog::TimeZone::fixed(offset)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t1) << offset;
  }
  // The clock holds about 1678 to 2261: stamps inside parse, stamps beyond are refused.
  EXPECT_TRUE(EventLog::parseStamp("2261-12-31T23:59:59.999Z"));
  // With its offset this is 23:00 UTC on the last day of 1699, still inside the range.
  EXPECT_TRUE(EventLog::parseStamp("1700-01-01T00:00:00.000+01:00"));
  EXPECT_FALSE(EventLog::parseStamp("2263-01-01T00:00:00.000Z"));
  EXPECT_FALSE(EventLog::parseStamp("1600-01-01T00:00:00.000Z"));
  // The current zone: numeric offset or "Z", which fixes the unit line at 102 or 97 bytes.
  {
    // In a POSIX zone string the sign is the other way round, so "QUI-2" is two hours ahead of
    // UTC.
    ScopedTimeZone tz("QUI-2");
    EXPECT_EQ(EventLog::stamp(t1), "2026-08-29T12:40:00.345+02:00");
    EXPECT_EQ(EventLog::line(unitEvent()).size(), 102u);
  }
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(EventLog::stamp(t1), "2026-08-29T10:40:00.345Z");
    EXPECT_EQ(EventLog::line(unitEvent()).size(), 97u);
  }
}

TEST(eventlog, DayKeysFollowTheZone) {
  EXPECT_EQ(EventLog::dayKey(t1, EventLog::TimeZone::utc()), "2026-08-29");
  const LifeEvent::Time lateEvening{seconds(1'788'046'200)};  // 2026-08-29 23:30 UTC
  EXPECT_EQ(EventLog::dayKey(lateEvening, EventLog::TimeZone::utc()), "2026-08-29");
  // Two hours on from 23:30 is 01:30 of the next day. Below, eleven hours back from 10:40 is 23:40
  // of the day before.
  EXPECT_EQ(EventLog::dayKey(lateEvening, EventLog::TimeZone::fixed(7200)), "2026-08-30");
  EXPECT_EQ(EventLog::dayKey(t1, EventLog::TimeZone::fixed(-11 * 3600)), "2026-08-28");
  // In the same zone the day key is the beginning of the stamp.
  EXPECT_TRUE(EventLog::stamp(t1).starts_with(EventLog::dayKey(t1, EventLog::TimeZone::current())));

  // Holds a blank line, another day, a line that mentions the date outside a stamp, and a last
  // line without newline. Only the first and the last belong to the day.
  const std::string text = "{\"t\":\"2026-08-29T01:00:00.000Z\",\"a\":1}\n\n"
                           "{\"t\":\"2026-08-30T01:00:00.000Z\",\"b\":1}\n"
                           "noise 2026-08-29\n"
                           "{\"t\":\"2026-08-29T02:00:00.000Z\",\"c\":1}";
  const auto lines = EventLog::dayLines(text, "2026-08-29");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"a\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"c\""), std::string::npos);
  EXPECT_TRUE(EventLog::dayLines(text, "1999-01-01").empty());
  EXPECT_TRUE(EventLog::dayLines("", "2026-08-29").empty());
}

TEST(eventlog, RotationArithmetic) {
  struct Case {
    std::int64_t lines, lineBytes, cap, want;
  };
  // A file that is exactly full does not rotate: 10 lines of 100 bytes fit a cap of 1000 and the
  // 11th starts a new file. 50,000 lines of 200 bytes fill two files of 25,000, hence one
  // rotation. A negative count or a zero length gives 0.
  const Case cases[] = {
      {10, 100, 1000, 0}, {11, 100, 1000, 1}, {20, 100, 1000, 1},   {21, 100, 1000, 2},
      {0, 100, 1000, 0},  {50'000, 200, 5'000'000, 1}, {-3, 100, 1000, 0}, {5, 0, 1000, 0},
      {5, 2000, 1000, 4},  // each line alone is over the cap: every line after the first rotates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventLog::rotations(c.lines, c.lineBytes, c.cap), c.want) << c.lines << "/" << c.lineBytes << "/" << c.cap;
  }
}

TEST(eventlog, RealLogRotatesAtTheCapAndFiltersTheDay) {
  // The line length differs between the two zones, so the arithmetic is tried with both.
  for (const char* zone : {"QUI-2", "UTC0"}) {
    ScopedTimeZone tz(zone);
    TempDir tmp("twk-h38-");
    const auto dir = tmp.path() / "log";
    const std::int64_t L = std::int64_t(EventLog::line(unitEvent()).size());
    // Room for seven lines, and the three spare bytes are too few for an eighth. The 25 lines
    // therefore fall into files of 7, 7, 7 and 4: three rotations, four lines in the current file
    // and seven in the rotated one.
    const std::int64_t cap = 7 * L + 3;
    EventLog log(dir, cap);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(log.fileURL(), dir / "events.log");
    EXPECT_EQ(log.rotatedURL(), dir / "events.log.1");
    for (int i = 0; i < 25; ++i) log.append(unitEvent());
    // Appended lines may still be waiting to be written, so the files are looked at only after the
    // flush.
    log.flush();

    const std::string current = readAll(log.fileURL());
    EXPECT_EQ(EventLog::rotations(25, L, cap), 3);
    EXPECT_EQ(log.rotations(), 3);
    EXPECT_LE(sizeOf(log.fileURL()), cap);
    EXPECT_EQ(lineCount(current), 4);
    EXPECT_EQ(sizeOf(log.fileURL()), 4 * L);
    EXPECT_EQ(sizeOf(log.rotatedURL()), 7 * L);
    // Only one older file is kept, so the first 14 of the 25 lines are gone and the day below has
    // 7 + 4 = 11.
    EXPECT_FALSE(fs::exists(dir / "events.log.2"));
    EXPECT_EQ(log.writeErrors(), 0);
    // The log names devices and nodes of the household: only its owner reads it.
    for (const auto& file : {log.fileURL(), log.rotatedURL()}) {
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << file;
    }

    const std::string day = log.dayText(t1);
    EXPECT_EQ(lineCount(day), 11) << zone;
    // Joining the two files must not leave a blank line between them.
    EXPECT_EQ(day.find("\n\n"), std::string::npos);
    EXPECT_TRUE(EventLog::dayLines(current, "1999-01-01").empty());
    EXPECT_EQ(log.dayText(t1 + hours(48)), "");
  }
}

TEST(eventlog, RotationWithAOneKilobyteCapKeepsTheNewestLines) {
  TempDir tmp;
  EventLog log(tmp.path(), 1024);
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    // The dots add between 0 and 54 bytes, so the number of lines that fit a file varies and
    // rotation has to go by bytes.
    LifeEvent e(t1, "k", std::nullopt, "event " + std::to_string(i) + std::string(std::size_t(i % 7) * 9, '.'), {{"i", double(i)}});
    lines.push_back(EventLog::line(e));
    log.append(e);
    if (i % 10 == 0) log.flush();  // rotation decisions must not depend on when writes run
  }
  log.flush();
  const std::string current = readAll(log.fileURL());
  const std::string rotated = readAll(log.rotatedURL());
  EXPECT_LE(current.size(), 1024u);
  EXPECT_LE(rotated.size(), 1024u);
  EXPECT_GT(log.rotations(), 3);
  // The two files hold a contiguous run of the newest lines, ending with the last one.
  const std::string both = rotated + current;
  std::string expected;
  // Puts lines together from the newest backwards until they are as long as both files. Equality
  // then shows that no line was cut, lost or doubled where the rotation fell.
  for (auto it = lines.rbegin(); it != lines.rend() && expected.size() < both.size(); ++it) expected = *it + expected;
  EXPECT_EQ(both, expected);
}

TEST(eventlog, DayTextReadsTheRotatedThenTheCurrentFileAndSkipsAMissingOne) {
  // dayText picks the day in the current zone; UTC makes that agree with the UTC day key used
  // below.
  ScopedTimeZone tz("UTC0");
  TempDir tmp;
  const LifeEvent::Time dayOne{seconds(1'788'000'000)};
  const LifeEvent::Time dayTwo = dayOne + hours(24);
  // All five events have a two-letter text and no numbers, so their lines are equally long and the
  // cap holds exactly three; the fourth rotates.
  const std::int64_t L = std::int64_t(EventLog::line(LifeEvent(dayOne, "k", std::nullopt, "a1", {})).size());
  EventLog log(tmp.path(), 3 * L);
  // No file yet: nothing to read, nothing to fail.
  EXPECT_EQ(log.dayText(dayOne), "");
  for (const auto& [when, text] : std::vector<std::pair<LifeEvent::Time, std::string>>{
           {dayOne, "a1"}, {dayTwo, "b1"}, {dayOne, "a2"}, {dayTwo, "b2"}, {dayOne, "a3"}}) {
    log.append(LifeEvent(when, "k", std::nullopt, text, {}));
  }
  // Read without a flush first, so dayText itself has to take in lines that were only just
  // appended.
  const std::string one = log.dayText(dayOne);
  ASSERT_EQ(log.rotations(), 1);  // a1 b1 a2 in .1, b2 a3 in the current file
  const auto lines = EventLog::dayLines(one + "\n", EventLog::dayKey(dayOne, EventLog::TimeZone::utc()));
  ASSERT_EQ(lines.size(), 3u) << one;
  EXPECT_EQ(EventLog::parse(lines[0])->text, "a1");
  EXPECT_EQ(EventLog::parse(lines[1])->text, "a2");
  EXPECT_EQ(EventLog::parse(lines[2])->text, "a3");
  EXPECT_EQ(lineCount(log.dayText(dayTwo)), 2);

  // With the rotated file gone, only a3 in the current file is left of the first day.
  fs::remove(log.rotatedURL());
  EXPECT_EQ(lineCount(log.dayText(dayOne)), 1);
}

TEST(eventlog, TailKeepsTheLast200InOrderAndJsonHasTheFiveKeys) {
  TempDir tmp;
  EventLog log(tmp.path() / "tail", 1'048'576);
  EXPECT_TRUE(log.tail(5).empty());
  for (int i = 0; i < 250; ++i) log.append(LifeEvent(t1, "k", std::nullopt, "e" + std::to_string(i), {}));
  // No flush is needed, because the tail comes from memory. Of 250 events the last 200 are held,
  // e50 to e249.
  const auto all = log.tail(200);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().text, "e50");
  EXPECT_EQ(all.back().text, "e249");
  // Asking for more than is held gives what there is.
  EXPECT_EQ(log.tail(1000).size(), 200u);
  EXPECT_TRUE(log.tail(0).empty());
  const auto three = log.tail(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].text, "e247");
  EXPECT_EQ(three[2].text, "e249");

  log.flush();
  const auto doc = nlohmann::json::parse(EventLog::json(log.tail(2)));
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[1]["text"], "e249");
  // Comparing whole sets also fails on a key too many, not just on one that is absent.
  std::set<std::string> keys;
  for (const auto& [k, v] : doc[0].items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"t", "kind", "uid", "text", "n"}));
  EXPECT_TRUE(doc[0]["uid"].is_null());
  EXPECT_TRUE(doc[0]["n"].is_object());
  EXPECT_EQ(EventLog::json({}), "[]");
}

TEST(eventlog, AppendsFromManyThreadsEachLandOnALineOfTheirOwn) {
  TempDir tmp;
  // Only the current file is counted below, so the cap must hold all 400 lines; a rotation would
  // take some of them away.
  EventLog log(tmp.path(), EventLog::kStandardCapBytes);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the log is
    // shared, and the joins below end its use.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) {
        log.append(LifeEvent(t1, "k", "dev" + std::to_string(t), "line " + std::to_string(i), {{"i", double(i)}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  log.flush();
  const std::string text = readAll(log.fileURL());
  EXPECT_EQ(lineCount(text), 400);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Two appends that ran into each other would leave a piece that does not parse, even if the
    // number of lines were right.
    EXPECT_TRUE(EventLog::parse(text.substr(start, end - start)));
    start = end + 1;
  }
}

TEST(eventlog, WriteErrorsAreCountedNeverThrown) {
  TempDir tmp;
  const auto blocker = tmp.path() / "file";
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // log tries to make its folder.
  std::ofstream(blocker) << "not a folder";
  EventLog log(blocker / "logs", 1000);  // cannot be made: a file is in the way
  EXPECT_NO_THROW(log.append(unitEvent()));
  EXPECT_NO_THROW(log.append(unitEvent()));
  log.flush();
  // At least one error for each of the two events; the creation of the folder may count as well.
  EXPECT_GE(log.writeErrors(), 2);
  EXPECT_EQ(log.tail(5).size(), 2u);  // the events are still kept in memory
  EXPECT_EQ(log.dayText(t1), "");
}

TEST(eventlog, SharedLogIsEmptyUntilInstalled) {
  // Holds only if no earlier test in this process left a log installed, which is why this one puts
  // back nullptr before it ends.
  EXPECT_EQ(EventLog::shared(), nullptr);
  TempDir tmp;
  auto log = std::make_shared<EventLog>(tmp.path(), 1000);
  EventLog::setShared(log);
  EXPECT_EQ(EventLog::shared(), log);
  EventLog::setShared(nullptr);
  EXPECT_EQ(EventLog::shared(), nullptr);
  EXPECT_EQ(EventLog::appSupportDir(), Paths::supportDir());
}
