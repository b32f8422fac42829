// Crash reports: dates, tails, the report text, names, the pending choice, acknowledgement,
// the mail address text and the mail draft, over temporary folders.
#include "appservices/CrashReports.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "appservices/FileText.hpp"
#include "model/Maker.hpp"
#include "platform/DesktopServices.hpp"
#include "support/RecordingDesktop.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// CRASH_TEST_DIR pointed at a folder for the test's lifetime.
struct CrashDirScope {
  // The environment belongs to the whole process, so code called anywhere in the test sees this
  // folder, and an earlier value is overwritten.
  explicit CrashDirScope(const fs::path& dir) { setenv("CRASH_TEST_DIR", dir.c_str(), 1); }
  // Removes the variable and does not bring back an earlier value, so scopes must not be nested.
  ~CrashDirScope() { unsetenv("CRASH_TEST_DIR"); }
};

TEST(CrashReports, UtcDates) {
  // The leap days of 2000 and 2024 check the calendar rules. Second -1 must round down into the
  // day before, giving 23:59:59 and not a negative time of day.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},          {1709164800, "2024-02-29T00:00:00Z"},
      {1759320000, "2025-10-01T12:00:00Z"}, {1790000000, "2026-09-21T14:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},         {951782400, "2000-02-29T00:00:00Z"},
  };
  for (const auto& [epoch, text] : cases) EXPECT_EQ(CrashReports::iso(epoch), text) << epoch;
}

TEST(CrashReports, TailLines) {
  // The final line break ends line d and does not open an empty fifth line, so two lines are c and
  // d.
  EXPECT_EQ(CrashReports::tailLines("a\nb\nc\nd\n", 2), "c\nd");
  EXPECT_EQ(CrashReports::tailLines("a\nb\nc\nd\n", 0), "");
  EXPECT_EQ(CrashReports::tailLines("a\nb", 5), "a\nb");
  // Empty lines at the end are dropped before counting, but one in the middle counts: the lines
  // are "a", "" and "b", and the last two join to "\nb".
  EXPECT_EQ(CrashReports::tailLines("a\n\nb\n\n\n", 2), "\nb");
}

TEST(CrashReports, ReportTextByteForByte) {
  std::string identity = CrashReports::identityBlock("1.0 (7)", "Debian 12", 42);
  EXPECT_EQ(identity, "Version: 1.0 (7)\nLinux: Debian 12\nProcess: pid 42\n");
  // The detail holds a line break, which must come out as a space so that each header field stays
  // on one line.
  std::string text = CrashReports::reportText("signal 11 (SIGSEGV)", "boom\nsecond", 1790000000, identity,
                                              "x launched\ny signal", {"f0", "f1"});
  EXPECT_EQ(text,
            "Quillary crash report\nDate: 2026-09-21T14:13:20Z\nKind: signal 11 (SIGSEGV)\n"
            "Detail: boom second\n"
            "Version: 1.0 (7)\nLinux: Debian 12\nProcess: pid 42\n"
            "\n--- lifecycle.log (tail) ---\nx launched\ny signal\n"
            "\n--- backtrace ---\n0  f0\n1  f1\n");
  // No detail line for an empty detail; an empty tail leaves one empty line between headers;
  // no frames end the text at the backtrace header.
  EXPECT_EQ(CrashReports::reportText("k", "", 0, identity, "", {}),
            "Quillary crash report\nDate: 1970-01-01T00:00:00Z\nKind: k\n" + identity +
                "\n--- lifecycle.log (tail) ---\n\n--- backtrace ---\n");
}

TEST(CrashReports, NamesAndThePendingChoice) {
  // The epoch is padded to ten digits so that comparing names as text gives the order in time:
  // without the padding "123" and "1790000000" would be compared digit by digit.
  const std::string r1 = CrashReports::reportName(123, "segv");
  const std::string r2 = CrashReports::reportName(1790000000, "exception");
  EXPECT_EQ(r1, "crash-0000000123-segv.txt");
  EXPECT_EQ(r2, "crash-1790000000-exception.txt");
  EXPECT_LT(r1, r2);
  const std::string metrics = "metrics-0000000005.json";
  const std::string diagnostics = "diagnostics-0000000005.json";
  const std::vector<std::string> six = {r1, r2, metrics, diagnostics, "acknowledged.txt", ".DS_Store"};

  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::set<std::string> acknowledged;
    std::optional<std::string> pending;
  };
  // The choice goes by the number in the name first: 1790000000 wins, then 123 once that is
  // acknowledged, ahead of the metrics file at 5. Only equal numbers are settled by the name,
  // which is why "metrics" beats "crash" and "segv" beats "abrt".
  const std::vector<Case> cases = {
      {"empty", {}, {}, std::nullopt},
      {"newest by epoch", six, {}, r2},
      {"after acknowledging the newest", six, {r2}, r1},
      {"all acknowledged: diagnostics and strangers never count", six, {r1, r2, metrics}, std::nullopt},
      {"hang diagnostics alone", {diagnostics, "acknowledged.txt"}, {}, std::nullopt},
      {"order in the list does not matter", {r2, r1}, {}, r2},
      {"metrics beats a crash report of the same second",
       {"crash-0000000005-segv.txt", metrics}, {}, metrics},
      {"greatest name on equal keys", {"crash-0000000005-abrt.txt", "crash-0000000005-segv.txt"}, {},
       "crash-0000000005-segv.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashReports::pendingReport(c.names, c.acknowledged), c.pending) << c.what;
}

TEST(CrashReports, MailtoIsPercentEncodedAndTrimmed) {
  std::string body;
  // Each line has 13 characters, so the body has 5200 and is far over the limit of 300 given
  // below.
  for (int i = 0; i < 400; ++i) body += "line \u00E9 & = ?\n";
  auto url = CrashReports::mailtoURL(std::string(Maker::supportEmail), "Quillary crash report", body, 300);
  ASSERT_TRUE(url);
  const std::string head = "mailto:" + std::string(Maker::supportEmail) + "?subject=Quillary%20crash%20report&body=";
  EXPECT_TRUE(url->starts_with(head)) << *url;
  EXPECT_EQ(url->find(' '), std::string::npos);
  EXPECT_EQ(url->find('\n'), std::string::npos);
  EXPECT_LE(url->size(), 1200u);
  EXPECT_NE(url->find("trimmed"), std::string::npos);
  // One line of 13 characters grows to 34 bytes: the accented letter is two bytes in UTF-8 and
  // takes six once encoded, and each space, sign and line break takes three.
  EXPECT_EQ(url->substr(head.size(), 34), "line%20%C3%A9%20%26%20%3D%20%3F%0A");

  // Within the limit nothing is cut; a body is cut by user-perceived characters.
  EXPECT_EQ(*CrashReports::mailtoURL("a@b", "s", "e\u0301x", 2), "mailto:a@b?subject=s&body=e%CC%81x");
  // Three characters against a limit of two: the y is cut, and the note about trimming follows on
  // a new line. The expected position is the length of the text before "body=", so the body must
  // start right there.
  EXPECT_EQ(CrashReports::mailtoURL("a@b", "s", "e\u0301xy", 2)->find("body=e%CC%81x%0A%5Btrimmed"),
            std::string("mailto:a@b?subject=s&").size());
  // An address with a space gives no link at all, so callers must check the result before using
  // it.
  EXPECT_FALSE(CrashReports::mailtoURL("a b@c", "s", "x", 10));
}

TEST(CrashReports, WritePendingAcknowledgeAndALaterCrash) {
  TempDir scratch("qy-h59");
  fs::path work = scratch / "work";
  // The folder does not exist yet, which must read as nothing pending and not as an error.
  EXPECT_FALSE(CrashReports::pendingReportURL(work));

  auto written = CrashReports::writeReport("uncaught exception X", "exception", "", {"f0"}, 1790000000, work);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->filename(), "crash-1790000000-exception.txt");
  EXPECT_TRUE(readText(*written).starts_with("Quillary crash report\nDate: 2026-09-21T14:13:20Z\n"));
  EXPECT_NE(readText(*written).find("\n--- backtrace ---\n0  f0\n"), std::string::npos);

  auto pending = CrashReports::pendingReportURL(work);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->filename(), "crash-1790000000-exception.txt");

  CrashReports::acknowledgeAll(work);
  EXPECT_FALSE(CrashReports::pendingReportURL(work));
  EXPECT_EQ(readText(work / "acknowledged.txt"), "crash-1790000000-exception.txt");

  // Acknowledging covers the names present at that time, so a crash written afterwards is offered
  // again.
  CrashReports::writeReport("signal 6 (SIGABRT)", "abrt", "", {}, 1790000100, work);
  pending = CrashReports::pendingReportURL(work);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->filename(), "crash-1790000100-abrt.txt");
}

// A report copies the owner-only lifecycle log's tail: the report and its folder are owner-only,
// also a folder an earlier run left open to others.
TEST(CrashReports, ReportsAndTheirFolderAreOwnerOnly) {
  TempDir scratch("qy-crash-modes");
  for (const bool existed : {false, true}) {
    fs::path work = scratch / (existed ? "open" : "fresh");
    if (existed) {
      fs::create_directories(work);
      // Set explicitly because the mode of a newly created folder depends on the process's umask.
      // The second pass must start from a folder that others can enter, to show that writing a
      // report narrows it.
      fs::permissions(work, fs::perms(0755), fs::perm_options::replace);
    }
    auto written = CrashReports::writeReport("signal 11 (SIGSEGV)", "segv", "", {}, 1790000000, work);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all) << work;
    EXPECT_EQ(fs::status(*written).permissions(), fs::perms::owner_read | fs::perms::owner_write) << work;
  }
}

TEST(CrashReports, AcknowledgementKeepsEveryName) {
  TempDir scratch("qy-ack");
  fs::path work = scratch.path();
  for (int i = 1; i <= 250; ++i) {
    std::ofstream(work / CrashReports::reportName(1000 + i, "segv")) << "x";
  }
  std::ofstream(work / "diagnostics-0000000005.json") << "{}";
  CrashReports::acknowledgeAll(work);
  // The folder holds 251 files, but the diagnostics file is not a report that can be pending, so
  // it is not recorded.
  EXPECT_EQ(CrashReports::acknowledgedNames(work).size(), 250u);
  EXPECT_FALSE(CrashReports::pendingReportURL(work));
  // A second call must keep the names already recorded; losing some would bring old reports back.
  CrashReports::acknowledgeAll(work);
  EXPECT_FALSE(CrashReports::pendingReportURL(work));

  // Shows that acknowledgement goes by exact name. Had only the newest acknowledged number been
  // kept, 1250 here, this report with number 1 would be taken as seen.
  std::ofstream(work / CrashReports::reportName(1, "abrt")) << "x";  // older than all the others
  auto pending = CrashReports::pendingReportURL(work);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->filename(), "crash-0000000001-abrt.txt");

  // The file format: sorted names, one per line, no final line break.
  std::string text = readText(work / "acknowledged.txt");
  EXPECT_TRUE(text.starts_with("crash-0000001001-segv.txt\ncrash-0000001002-segv.txt\n"));
  EXPECT_NE(text.back(), '\n');
}

TEST(CrashReports, LifecycleTailAndNotesInTheCrashTestFolder) {
  TempDir scratch("qy-tail");
  CrashDirScope scope(scratch.path());
  EXPECT_EQ(CrashReports::supportDir(), scratch.path());
  // No log has been written in the folder yet; a missing file gives an empty tail.
  EXPECT_EQ(CrashReports::lifecycleTailText(8192), "");

  CrashReports::lifecycleNote("first");
  CrashReports::lifecycleNote("second");
  std::string log = readText(scratch / "lifecycle.log");
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_TRUE(log.ends_with(" +0000 second\n"));
  // The dash after a four-digit year, a light check that the line starts with a date.
  EXPECT_EQ(log.substr(4, 1), "-");

  // 100 lines of 100 bytes: the last 8192 bytes without the cut line, 40 lines kept.
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    lines += l + std::string(99 - l.size(), 'x') + "\n";
  }
  std::ofstream(scratch / "lifecycle.log", std::ios::binary | std::ios::trunc) << lines;
  std::string tail = CrashReports::lifecycleTailText(8192);
  EXPECT_TRUE(tail.starts_with("line 60 ")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("x")) << "no final line break";
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 39);
  // Bytes that are not UTF-8 are replaced, not dropped.
  std::ofstream(scratch / "lifecycle.log", std::ios::binary | std::ios::trunc) << "a\xff" << "b\n";
  EXPECT_EQ(CrashReports::lifecycleTailText(8192), "a\uFFFDb");
}


TEST(CrashReports, MailDraftComposesOrFallsBackToMailtoAndReveal) {
  TempDir scratch("qy-mail");
  auto report = CrashReports::writeReport("k", "segv", "", {}, 7, scratch.path());
  ASSERT_TRUE(report);
  auto desktop = std::make_shared<RecordingDesktop>();
  DesktopServices::setShared(desktop);

  CrashReports::openMailDraft(*report);
  ASSERT_EQ(desktop->calls.size(), 1u);
  EXPECT_EQ(desktop->calls[0], "compose support@quillary.example | Quillary crash report | crash-0000000007-segv.txt");

  desktop->calls.clear();
  // Makes the recording desktop refuse to compose, which leads to the fallback: first the mail
  // link, then the report shown in its folder so that the user can attach it.
  desktop->composer = false;
  CrashReports::openMailDraft(*report);
  ASSERT_EQ(desktop->calls.size(), 2u);
  EXPECT_TRUE(desktop->calls[0].starts_with(
      "open mailto:support@quillary.example?subject=Quillary%20crash%20report&body=Quillary%20crash%20report%0ADate"))
      << desktop->calls[0];
  EXPECT_EQ(desktop->calls[1], "reveal crash-0000000007-segv.txt");
  // The shared desktop is global; without this, later tests would go on recording into this one.
  DesktopServices::setShared(nullptr);
}

}  // namespace
