// The household monitor's pure rules: device presence, lifecycle-log lines, the previous run,
// owned outputs, test environments and every notice text; and the reading of the log's tail.
#include "appservices/Household.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "appservices/HouseholdMonitor.hpp"
#include "support/TempDir.hpp"

namespace {

using Household::Cause;
using Household::PreviousRun;

// Puts one fixed stamp before each fact, so a case can list only the texts it is about. The stamp
// must keep the exact shape that Household::reason cuts: date, time, signed four-digit offset and
// a space, 26 characters in total. With another shape the stamp would stay in the text and
// "launched pid 100" would no longer stand at its start.
std::vector<std::string> stamped(const std::vector<std::string>& facts) {
  std::vector<std::string> lines;
  for (const auto& fact : facts) lines.push_back("2026-09-24 03:12:44 +0000 " + fact);
  return lines;
}

// An unknown status counts as away, and so does asleep: a speaker that is merely known to the
// system is not yet one to play through.
TEST(HouseholdRules, IsBackOnlyForConnectedAndReady) {
  EXPECT_FALSE(Household::isBack(std::nullopt));
  EXPECT_FALSE(Household::isBack(DeviceStatus::lost));
  EXPECT_FALSE(Household::isBack(DeviceStatus::asleep));
  EXPECT_TRUE(Household::isBack(DeviceStatus::connected));
  EXPECT_TRUE(Household::isBack(DeviceStatus::ready));
}

// The cut needs the full stamp with a space after it. A bare stamp, a one-digit month or an offset
// without its sign leaves the line whole, while a negative offset is accepted and the double space
// inside "a  b" survives. Unstamped text also passes through unchanged, which is why a line cut in
// the middle can still look like a fact.
TEST(HouseholdRules, ReasonCutsTheStampOnlyFromStampedLines) {
  EXPECT_EQ(Household::reason("2026-09-24 03:12:44 +0000 launched pid 7"), "launched pid 7");
  EXPECT_EQ(Household::reason("2026-09-24 03:12:44 -0130 a  b"), "a  b");
  EXPECT_EQ(Household::reason("2026-09-24 03:12:44 +0000"), "2026-09-24 03:12:44 +0000");
  EXPECT_EQ(Household::reason("2026-9-24 03:12:44 +0000 x"), "2026-9-24 03:12:44 +0000 x");
  EXPECT_EQ(Household::reason("2026-09-24 03:12:44 0000 x"), "2026-09-24 03:12:44 0000 x");
  EXPECT_EQ(Household::reason("launched pid 7"), "launched pid 7");
}

// The words must open the text and one whole number must fill the rest; a sign and blanks around
// it are allowed. Twenty nines do not fit in 64 bits and give no pid instead of a clamped one, and
// a second number spoils the line.
TEST(HouseholdRules, LaunchedPidReadsOnlyLaunchTexts) {
  EXPECT_EQ(Household::launchedPid("launched pid 7"), 7);
  EXPECT_EQ(Household::launchedPid("launched pid +7 "), 7);
  EXPECT_EQ(Household::launchedPid("launched pid \t-3"), -3);
  EXPECT_EQ(Household::launchedPid("launched pid x"), std::nullopt);
  EXPECT_EQ(Household::launchedPid("launched pid 99999999999999999999"), std::nullopt);
  EXPECT_EQ(Household::launchedPid("launched pid 7 8"), std::nullopt);
  EXPECT_EQ(Household::launchedPid("hello refused for x: launched pid 5"), std::nullopt);
}

// The run judged is the last one launched before ownPid's launch line, and it is clean only if an
// ending line follows its launch. Lines after the own launch belong to the present run: in "crash
// with own later lines" the clean quit comes after pid 200 started, so pid 100 stays unclean.
TEST(HouseholdRules, PreviousRunOfTheFixtureLogs) {
  struct Case {
    const char* name;
    std::vector<std::string> facts;
    int64_t ownPid;
    PreviousRun expected;
  };
  const std::string clean = "clean terminate (Ctrl+Q / window closed / system quit)";
  const std::string poster = "poster: sent 427 B beacon to x";
  // When the own launch is not in the log, the last launch found is the previous run: pid 90's
  // clean quit stands before pid 100's launch and does not count for it. A signal exit is an
  // ending, a crash line is not. With no earlier launch the answer is unknown, not unclean.
  const std::vector<Case> cases = {
      {"empty", {}, 200, PreviousRun::unknown()},
      {"own launch only", {"launched pid 200"}, 200, PreviousRun::unknown()},
      {"clean quit", {"launched pid 100", clean, "launched pid 200"}, 200, PreviousRun::clean()},
      {"signal exit", {"launched pid 100", poster, "signal 15 (kill/logout)", "launched pid 200"}, 200,
       PreviousRun::clean()},
      {"crash with own later lines", {"launched pid 100", poster, "launched pid 200", clean}, 200,
       PreviousRun::unclean(100)},
      {"own launch missing", {"launched pid 90", clean, "launched pid 100"}, 300, PreviousRun::unclean(100)},
      {"launch words mid-line", {"hello refused for x: launched pid 5", "launched pid 200"}, 200,
       PreviousRun::unknown()},
      {"crash line does not end a run", {"launched pid 100", "crash: SIGSEGV", "launched pid 200"}, 200,
       PreviousRun::unclean(100)},
  };
  for (const auto& c : cases) {
    const PreviousRun run = Household::previousRun(stamped(c.facts), c.ownPid);
    EXPECT_EQ(run, c.expected) << c.name;
  }
}

// Absent entries in the owned list are skipped, and an absent default matches nothing. An empty
// default is not owned even when the list holds an empty string too, so two missing UIDs never
// pass as a match.
TEST(HouseholdRules, OwnsOutputOnlyForAPresentOwnedDefault) {
  EXPECT_TRUE(Household::ownsOutput("TWKTap_UID", {"TWKTap_UID", std::nullopt, "com.quillary.array"}));
  EXPECT_TRUE(Household::ownsOutput("com.quillary.array", {std::nullopt, std::nullopt, "com.quillary.array"}));
  EXPECT_FALSE(Household::ownsOutput("BuiltInSpeakerDevice", {"TWKTap_UID", "com.quillary.array"}));
  EXPECT_FALSE(Household::ownsOutput(std::nullopt, {"TWKTap_UID", "com.quillary.array"}));
  EXPECT_FALSE(Household::ownsOutput("", {"", "com.quillary.array"}));
}

// The value is not read: FACE_SMOKE set to "0" still means test mode. A key that only looks
// similar, such as CRASH_TEST, does not count.
TEST(HouseholdRules, TestModeIsThePresenceOfALaunchModeKey) {
  EXPECT_TRUE(Household::isTestMode({{"HARNESS_TEST", "1"}}));
  EXPECT_TRUE(Household::isTestMode({{"ENGINE_TEST", "1"}}));
  EXPECT_TRUE(Household::isTestMode({{"FACE_SMOKE", "0"}}));
  EXPECT_FALSE(Household::isTestMode({{"HOME", "/"}}));
  EXPECT_FALSE(Household::isTestMode({{"CRASH_TEST", "1"}}));
  // Adding or removing a key fails here until the number is changed as well.
  EXPECT_EQ(Household::testModeKeys.size(), 24u);
}

TEST(HouseholdRules, NoticeTextsExactly) {
  // This notice is compared as a C string, since EXPECT_EQ on character pointers would compare
  // addresses.
  EXPECT_STREQ(Household::kSleepPauseNotice, "Paused for sleep \u2014 the array starts again when the computer wakes.");
  EXPECT_EQ(Household::resumedNotice(Cause::sleep, {}), "Resumed after sleep.");
  EXPECT_EQ(Household::resumedNotice(Cause::audioRestart, {}),
            "The computer\u2019s audio system restarted \u2014 the array was restarted.");
  EXPECT_EQ(Household::resumedNotice(Cause::audioRestart, {"Flip 7"}),
            "The computer\u2019s audio system restarted \u2014 the array was restarted. Not back yet: Flip 7 \u2014 it "
            "rejoins when it returns.");
  EXPECT_EQ(Household::resumedNotice(Cause::sleep, {"A", "B"}),
            "Resumed after sleep. Not back yet: A, B \u2014 it rejoins when it returns.");

  // The arguments are: a speaker is back, the tap is available, a measurement is running, and
  // last, optional, every routed speaker is away. The reasons have an order: the tap comes first,
  // then the speakers, then the measurement, and "not ready" is what remains. So (false, true,
  // true) names the speakers although a measurement runs, and the last flag only changes the
  // wording of the speaker reason.
  EXPECT_EQ(Household::whyNotStart(true, false, true), "the system-audio tap is not available");
  EXPECT_EQ(Household::whyNotStart(false, true, true), "none of its speakers is back");
  EXPECT_EQ(Household::whyNotStart(true, true, true), "a measurement is running");
  EXPECT_EQ(Household::whyNotStart(true, true, false), "the array is not ready");
  EXPECT_EQ(Household::whyNotStart(false, true, false, true), "every routed speaker is still away");
  EXPECT_EQ(Household::whyNotStart(false, false, false, true), "the system-audio tap is not available");

  EXPECT_EQ(Household::resumeFailedNotice(Cause::sleep, Household::whyNotStart(false, true, false)),
            "Could not resume after sleep: none of its speakers is back. Press Start when it is ready.");
  EXPECT_EQ(Household::resumeFailedNotice(Cause::audioRestart, "x"),
            "The computer\u2019s audio system restarted and the array could not start again: x. Press Start when "
            "it is ready.");
  EXPECT_EQ(Household::recoveredNotice("MacBook Pro Speakers"),
            "Recovered from a crash: output restored to MacBook Pro Speakers. The array is stopped \u2014 press "
            "Start to play through it.");
  EXPECT_EQ(Household::recoveredNotice(std::nullopt),
            "Recovered from a crash: output restored. The array is stopped \u2014 press Start to play through it.");
}

TEST(HouseholdRules, LogTailDropsTheCutFirstLineAndRepairsBytes) {
  TempDir dir;
  const auto file = dir / "lifecycle.log";
  {
    // 300 KiB whose last 262,144 bytes begin exactly at "launched pid 100": read alone, that cut
    // line would be a launch line of an unclean run.
    const std::string filler = "2026-09-24 03:12:44 +0000 poster: sent 427 B beacon to x\n";
    std::string tail = "launched pid 100\n2026-09-24 03:12:44 +0000 bad \xff\xfe bytes\n";
    const std::string ownLaunch = "2026-09-24 03:12:44 +0000 launched pid 200\n";
    while (tail.size() + filler.size() + ownLaunch.size() < std::size_t(HouseholdMonitor::kTailBytes)) tail += filler;
    // Pads the tail to exactly kTailBytes, the 1 being the newline. The loop above stops with less
    // than one filler line of room to spare, so the count lies between 0 and 56 and the unsigned
    // subtraction cannot wrap.
    tail += std::string(std::size_t(HouseholdMonitor::kTailBytes) - tail.size() - ownLaunch.size() - 1, 'x') + "\n";
    tail += ownLaunch;
    ASSERT_EQ(tail.size(), std::size_t(HouseholdMonitor::kTailBytes));
    std::string head;
    while (head.size() + tail.size() < 300 * 1024) head += filler;
    // The stamp ends the head and its fact begins the tail, so in the whole file this is one
    // proper launch line, split just where the reader starts.
    head += "2026-09-24 03:12:44 +0000 ";
    // Binary mode keeps the byte counts exact on every platform. The stream closes at the end of
    // this block, before the file is measured and read.
    std::ofstream out(file, std::ios::binary);
    out << head << tail;
  }
  EXPECT_GT(std::filesystem::file_size(file), std::size_t(HouseholdMonitor::kTailBytes));
  EXPECT_EQ(HouseholdMonitor::readPreviousRun(file, 200), PreviousRun::unknown());

  // The flag says the text was cut at the front: everything up to the first newline goes. The
  // empty line is skipped, and the invalid byte becomes U+FFFD.
  const auto lines = Household::logLines("cut line\nok \xff\n\nlast", true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok \xEF\xBF\xBD");
  EXPECT_EQ(lines[1], "last");
  // Without a newline there is no later line to keep, so the text stays whole despite the flag.
  EXPECT_EQ(Household::logLines("no feed at all", true), std::vector<std::string>{"no feed at all"});

  EXPECT_EQ(HouseholdMonitor::readPreviousRun(dir / "missing.log", 1), PreviousRun::unknown());
  std::ofstream(dir / "empty.log").close();
  EXPECT_EQ(HouseholdMonitor::readPreviousRun(dir / "empty.log", 1), PreviousRun::unknown());
}

}  // namespace

// The newline after the first word is required even when no link follows, so "window" alone is
// refused as incomplete. An unknown first word, another scheme, a control character or a third
// line refuses the whole answer; no part of it is kept.
TEST(HouseholdRules, ActivationAnswerReadsOnlyTheTwoLinesWithAPrintableLink) {
  const struct {
    std::string_view bytes;
    std::optional<Household::ActivationAnswer> read;
  } cases[] = {
      {"window\n", Household::ActivationAnswer{true, ""}},
      {"offscreen\nhttp://10.0.0.2:41110/?t=ab12", Household::ActivationAnswer{false, "http://10.0.0.2:41110/?t=ab12"}},
      {"", std::nullopt},
      {"window", std::nullopt},
      {"tty\nhttp://x", std::nullopt},
      {"window\nftp://x", std::nullopt},
      {"window\nhttp://x\x1b[2J", std::nullopt},  // a terminal control sequence
      {"window\nhttp://x\nmore", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Household::decodeActivationAnswer(c.bytes), c.read) << c.bytes;
    if (c.read) {
      // Encoding must give back the same bytes, which holds both directions to one format, the
      // newline before an empty link included.
      EXPECT_EQ(Household::encode(*c.read), c.bytes);
    }
  }
}

// An answer decides between the window and offscreen wording, and its link adds a second line only
// when it is not empty. Told without an answer is worded differently from not told.
TEST(HouseholdRules, YieldedLinesSayWhatTheRunningCopyAnswered) {
  using Answer = Household::ActivationAnswer;
  const struct {
    bool told;
    std::optional<Answer> answer;
    std::vector<std::string> lines;
  } cases[] = {
      {true, Answer{true, ""}, {"Quillary is already running (pid 7): brought its window forward. This copy ends."}},
      {true, Answer{true, "http://h:1/?t=a"},
       {"Quillary is already running (pid 7): brought its window forward. This copy ends.", "Phone remote: http://h:1/?t=a"}},
      {true, Answer{false, "http://h:1/?t=a"},
       {"Quillary is already running (pid 7) without a display (its window runs offscreen). This copy ends.",
        "Phone remote: http://h:1/?t=a"}},
      {true, std::nullopt, {"Quillary is already running (pid 7): asked it to come forward. This copy ends."}},
      {false, std::nullopt, {"Quillary is already running (pid 7); it did not answer. This copy ends."}},
  };
  for (const auto& c : cases) EXPECT_EQ(Household::yieldedLines(7, c.told, c.answer), c.lines);
  // Pid 0 stands for an unknown pid, and the bracketed part is left out.
  EXPECT_EQ(Household::yieldedLines(0, false, std::nullopt).front(),
            "Quillary is already running; it did not answer. This copy ends.");
}
