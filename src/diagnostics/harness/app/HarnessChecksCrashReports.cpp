// The harness check of the crash reports (H59), pure and in a temporary folder: UTC dates of
// epoch seconds, the log tail, the report text's pieces, file-name order, the waiting report,
// the mail address text, and the reports folder, made only when the first report is written.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appservices/CrashReports.hpp"
#include "diagnostics/harness/app/HarnessChecksHousehold.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "model/Maker.hpp"
#include "platform/Paths.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

namespace fs = std::filesystem;

// A text as a quoted literal with its control characters escaped, so line breaks show.
std::string debugText(const std::string& text) {
  // Quotes and backslashes are escaped as well, so the end of the text and a literal backslash-n
  // stay distinguishable in a failure message.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Pads the epoch to ten digits, so 123 gives "crash-0000000123-segv.txt" and text order agrees
// with time order for epochs of up to ten digits. With ten digits the buffer has room for a slug
// of 42 characters; snprintf would cut a longer name.
std::string reportFileName(long long epoch, const char* slug) {
  char name[64];
  std::snprintf(name, sizeof name, "crash-%010lld-%s.txt", epoch, slug);
  return name;
}
std::string payloadFileName(const char* kind, long long epoch) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%010lld.json", kind, epoch);
  return name;
}

// A missing path becomes the nil text, so callers can compare the result with a wanted file name
// without testing the optional first.
std::string lastComponent(const std::optional<fs::path>& path) {
  return path ? path->filename().string() : HarnessText::nil();
}

}  // namespace

// The folder object outlives the call below, because the result is built before locals are
// destroyed. No directory is created at this point; the steps on disk rely on writeReport to make
// it.
Outcome crashReports() {
  const HarnessTempFolder folder = HarnessTempFolder::uuidNamed("qy-h59-");
  return crashReportsIn(folder.path());
}

// Expects a work path with no pending report in it, since the first step on disk requires that
// nothing is found there. Failures are collected, so one wrong step does not hide the later ones.
Outcome crashReportsIn(const fs::path& work) {
  std::vector<std::string> failures;

  // 1. UTC dates of epoch seconds.
  struct DateCase {
    int64_t epoch;
    const char* wanted;
    const char* label;
  };
  const std::vector<DateCase> dates = {{0, "1970-01-01T00:00:00Z", "epoch 0 \u2192 "},
                                       {1709164800, "2024-02-29T00:00:00Z", "leap day \u2192 "},
                                       {1790000000, "2026-09-21T14:13:20Z", "1.79e9 \u2192 "},
                                       {1759320000, "2025-10-01T12:00:00Z", "1.759e9 \u2192 "}};
  for (const auto& d : dates) {
    const std::string got = CrashReports::iso(d.epoch);
    if (got != d.wanted) failures.push_back(d.label + got);
  }

  // 2. The log tail: no empty last line, no final line break.
  const std::string tail = CrashReports::tailLines("a\nb\nc\nd\n", 2);
  if (tail != "c\nd") failures.push_back("tail " + debugText(tail));

  // 3. The report text's five pieces, in order.
  const std::string identity = CrashReports::identityBlock("1.0 (7)", "macOS 27", 42);
  // The detail is given with a line break and must appear as "boom second", so that it stays on
  // its one header line. The two frames must come out numbered from 0.
  const std::string text = CrashReports::reportText("signal 11 (SIGSEGV)", "boom\nsecond", 1790000000, identity,
                                                    "x launched\ny signal", {"f0", "f1"});
  const std::vector<std::string> pieces = {
      "Quillary crash report\nDate: 2026-09-21T14:13:20Z\nKind: signal 11 (SIGSEGV)\n",
      "Detail: boom second\n",
      "Version: 1.0 (7)\nLinux: macOS 27\nProcess: pid 42\n",
      "--- lifecycle.log (tail) ---\nx launched\ny signal\n",
      "--- backtrace ---\n0  f0\n1  f1\n",
  };
  // Pieces are looked up one by one, so a failure names the part that is missing.
  for (const auto& piece : pieces)
    if (text.find(piece) == std::string::npos) failures.push_back("text lacks " + debugText(piece));

  // 4-5. File names sort by their zero-padded epoch.
  const std::string report1 = reportFileName(123, "segv");
  const std::string report2 = reportFileName(1790000000, "exception");
  if (report1 != "crash-0000000123-segv.txt" || report1 == report2 || !(report1 < report2))
    failures.push_back("names " + report1 + " " + report2);
  const std::string metrics = payloadFileName("metrics", 5);
  const std::string diagnostics = payloadFileName("diagnostics", 5);
  if (metrics != "metrics-0000000005.json" || diagnostics != "diagnostics-0000000005.json")
    failures.push_back("metrics names " + metrics + " " + diagnostics);

  // 6. The waiting report, in memory.
  const std::vector<std::string> names = {report1, report2, metrics, diagnostics, "acknowledged.txt", ".DS_Store"};
  if (CrashReports::pendingReport({}, {})) failures.push_back("empty not nil");
  // The list also holds metrics, diagnostics, the acknowledgement file and a stranger; the newest
  // crash name must win over all of them.
  if (auto newest = CrashReports::pendingReport(names, {}); newest != report2)
    failures.push_back("newest not " + report2 + ": " + newest.value_or(HarnessText::nil()));
  if (CrashReports::pendingReport(names, {report2}) != report1)
    failures.push_back("after ack newest not " + report1);
  // Only the diagnostics file, acknowledged.txt and .DS_Store remain unacknowledged here, and none
  // of them may count as a waiting report.
  if (CrashReports::pendingReport(names, {report1, report2, metrics}))
    failures.push_back("all acked not nil (diagnostics or strangers counted)");
  if (CrashReports::pendingReport({"diagnostics-0000000005.json", "acknowledged.txt"}, {}))
    failures.push_back("hang diagnostics raised the notice");

  // 7. The mail address text: percent-encoded, trimmed to the limit.
  std::string body;
  // Each line is 14 bytes in UTF-8, 5600 in all, far over the limit of 300 passed below. It mixes
  // a non-ASCII letter, spaces, line feeds and the characters that separate fields in an address.
  for (int i = 0; i < 400; ++i) body += "line \u00E9 & = ?\n";
  const auto mailto =
      CrashReports::mailtoURL(std::string(Maker::supportEmail), CrashReports::kMailSubject, body, 300);
  // The subject's spaces must appear as %20, and the body must be the second field.
  const std::string mailPrefix =
      "mailto:" + std::string(Maker::supportEmail) + "?subject=Quillary%20crash%20report&body=";
  // The optional is tested first because every later term dereferences it. The size bound leaves
  // room for encoding, which turns one byte into three characters, and the word "trimmed" must be
  // there to tell the reader that text was cut.
  if (!mailto || mailto->rfind(mailPrefix, 0) != 0 || mailto->find(' ') != std::string::npos ||
      mailto->find('\n') != std::string::npos || mailto->size() > 1200 ||
      mailto->find("trimmed") == std::string::npos)
    failures.push_back("mailto " + (mailto ? mailto->substr(0, 120) : std::string()));

  // 8-12. The folder: not made until the first report is written into it.
  if (CrashReports::pendingReportURL(work)) failures.push_back("empty folder pending");

  const auto written = CrashReports::writeReport("uncaught exception X", "exception", "", {"f0"}, 1790000000, work);
  std::string writtenText;
  // The order matters: the path must exist before it is dereferenced, and readFile must have
  // filled writtenText before its beginning is compared.
  if (!written || written->filename() != "crash-1790000000-exception.txt" || !Paths::readFile(*written, writtenText) ||
      writtenText.rfind("Quillary crash report\nDate: 2026-09-21T14:13:20Z", 0) != 0)
    failures.push_back("written " + lastComponent(written));

  if (lastComponent(CrashReports::pendingReportURL(work)) != "crash-1790000000-exception.txt")
    failures.push_back("written report not pending");

  // Must follow the pending test above and precede the second write: the first report has to be
  // seen waiting, then vanish from the notice.
  CrashReports::acknowledgeAll(work);
  if (CrashReports::pendingReportURL(work)) failures.push_back("still pending after acknowledge");

  // Written 100 seconds later under a new name, so the acknowledgement of the first report must
  // not cover it. The return value is not needed, as the next line looks the file up.
  CrashReports::writeReport("signal 6 (SIGABRT)", "abrt", "", {}, 1790000100, work);
  if (lastComponent(CrashReports::pendingReportURL(work)) != "crash-1790000100-abrt.txt")
    failures.push_back("second crash not pending");

  Outcome outcome;
  outcome.pass = failures.empty();
  outcome.detail = outcome.pass
                       ? "UTC date from epoch (1970, leap day, 2025, 2026); report text = date + kind + identity + "
                         "lifecycle tail + numbered backtrace; names sort by epoch; newest unacknowledged report "
                         "found, hang diagnostics and strangers ignored, nothing after acknowledge, a later crash "
                         "raises again; mailto percent-encoded and trimmed"
                       : HarnessText::failures(failures);
  return outcome;
}

}  // namespace HarnessChecks
