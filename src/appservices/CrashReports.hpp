#pragma once
// CrashReports: the record of every crash on this machine and the way the user sends one. It
// owns the crash folder ("crashes" in the support folder, or in CRASH_TEST_DIR when that is set
// and not empty) with its text reports and "acknowledged.txt", the report text format, the
// identity lines, the UTC date forms, the lifecycle-log tail that goes into a report, the choice
// of the report that still waits to be sent and the mail draft that carries it to the maker.
// install() sets up the process-wide hooks once: the uncaught-exception hook (std::terminate),
// the fatal-signal writer (SignalCrash) and the diagnostics sink (MetricsSubscriber).
//
// Nothing is sent by the program: a report leaves the machine only when the user sends the
// draft. Every operation is synchronous and never throws; file failures give empty results.
// install(), testHookIfRequested() and openMailDraft() run on the main thread; the rest on any.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace CrashReports {

using Path = std::filesystem::path;

// The subject of every crash mail draft.
inline constexpr char kMailSubject[] = "Quillary crash report";
// The body limit of the mailto fallback, in user-perceived characters.
inline constexpr int kMailBodyLimit = 1500;
// How much of the lifecycle log's end a report reads, and how many of its lines it keeps.
inline constexpr int kLifecycleTailBytes = 8192;
inline constexpr int kLifecycleTailLines = 40;

// CRASH_TEST_DIR when set and not empty, else the program's support folder. Reads the
// environment on every call.
Path supportDir();
// "crashes" in supportDir(): where reports and payloads are written.
Path crashesDir();
// "lifecycle.log" in supportDir().
Path lifecyclePath();

// The UTC calendar fields of an epoch second (pure integer arithmetic, safe in a signal handler).
struct Civil {
  int64_t year;
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;
  int second;
};
Civil civil(int64_t epoch);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string iso(int64_t epoch);

// "Version: <version>\nmacOS: <os>\nProcess: pid <pid>\n".
std::string identityBlock(const std::string& version, const std::string& os, pid_t pid);
// The identity block of this process: the build's short version (else "dev") with its build
// number (else "?"), the system's name and kernel release, the process id.
std::string currentIdentity();

// The last n lines of text (trailing empty lines dropped, no final line break); "" for n < 1.
std::string tailLines(std::string_view text, int n);
// The end of the lifecycle log for a report: its last maxBytes bytes, without the cut first
// line, as UTF-8 (invalid sequences replaced), at most 40 lines; "" when it cannot be read.
std::string lifecycleTailText(int64_t maxBytes);

// The report text (pure).
std::string reportText(const std::string& kind, const std::string& detail, int64_t epoch,
                       const std::string& identity, const std::string& lifecycleTail,
                       const std::vector<std::string>& frames);
// "crash-%010d-<slug>.txt".
std::string reportName(int64_t epoch, const std::string& slug);
// Writes one report (epoch none: now) into the folder (none: the crash folder), replacing a
// file of the same name. Returns its path, or none when the write failed.
std::optional<Path> writeReport(const std::string& kind, const std::string& slug, const std::string& detail,
                                const std::vector<std::string>& frames, std::optional<int64_t> epoch,
                                const std::optional<Path>& into);

// Every entry name of the folder (none: the crash folder); empty when it cannot be listed.
std::vector<std::string> reportNames(const std::optional<Path>& in);
// The names listed in the folder's "acknowledged.txt"; empty when it cannot be read.
std::set<std::string> acknowledgedNames(const std::optional<Path>& in);
// Adds every report name of the folder to "acknowledged.txt" (all of them are kept).
void acknowledgeAll(const std::optional<Path>& in);
// The newest unacknowledged report name ("crash-….txt" or "metrics-….json"), or none (pure).
std::optional<std::string> pendingReport(const std::vector<std::string>& names,
                                         const std::set<std::string>& acknowledged);
// The folder (none: the crash folder) plus its pending report name, or none.
std::optional<Path> pendingReportURL(const std::optional<Path>& in);

// "mailto:" + to + "?subject=" + subject + "&body=" + body, percent-encoded; a body longer than
// limit user-perceived characters is cut and marked. None when the address cannot be a URL.
std::optional<std::string> mailtoURL(const std::string& to, const std::string& subject, const std::string& body,
                                     int limit);
// Opens a mail draft to the support address with the report attached, or, when no mail
// composer is available, opens the mailto URL and shows the file in the file manager.
void openMailDraft(const Path& report);

// Appends "<UTC stamp> <text>" to the lifecycle log in supportDir().
void lifecycleNote(const std::string& text);

// Returns at once unless CRASH_TEST is set and not empty; otherwise installs the hooks, notes
// the launch, runs the main loop for 0.3 s and crashes as asked ("segv", "abort", anything
// else: an uncaught NamedException). Exits 70 if the process survives.
void testHookIfRequested();

// Installs the crash hooks; only the first call in a process does anything.
void install();

}  // namespace CrashReports
