/*
 * Writes crash reports, finds the newest one not yet dealt with and hands it to the user's mail
 * program. install() prepares the folder and the signal writer, after which an uncaught exception
 * goes through onTerminate() to writeReport(), while signals go to SignalCrash. Later
 * pendingReportURL() compares the folder with the acknowledged list, openMailDraft() offers the
 * report, and acknowledgeAll() ends the question for every report there. The folder on disk is the
 * state these steps share; the one flag in memory keeps install() to a single run.
 */
#include "appservices/CrashReports.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <typeinfo>

#include "appservices/NamedException.hpp"
#include "appservices/SignalCrash.hpp"
#include "model/AppIdentity.hpp"
#include "model/BundleInfo.hpp"
#include "model/LifecycleNote.hpp"
#include "model/Maker.hpp"
#include "platform/DesktopServices.hpp"
#include "platform/MainLoop.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"

namespace fs = std::filesystem;

namespace CrashReports {

namespace {

constexpr char kAcknowledgedFile[] = "acknowledged.txt";
constexpr char kTrimmedMarker[] = "\n[trimmed \u2014 the full report is saved on this computer]";

std::atomic<bool> installed{false};

Path folderOr(const std::optional<Path>& in) { return in ? *in : crashesDir(); }

// The reports copy the owner-only lifecycle log's tail: their folder is owner-only too, also
// when an earlier run made it open to others.
void makeOwnerOnlyFolder(const Path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories leaves an existing folder's mode as it is, so the mode is replaced in a
  // step of its own. Errors are dropped here; a folder that can't be used shows up as a failed
  // write.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

bool isReportName(const std::string& name) {
  return (name.starts_with("crash-") && name.ends_with(".txt")) ||
         (name.starts_with("metrics-") && name.ends_with(".json"));
}

// The pieces of text between separators, empty pieces skipped.
std::vector<std::string> nonEmptyPieces(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    // After the last piece end is text.size(), so start becomes size + 1 and the loop ends. With
    // '-', "crash--17" gives "crash" and "17".
    start = end + 1;
  }
  return pieces;
}

// text as valid UTF-8, every invalid sequence replaced by U+FFFD.
std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = int32_t(std::min<std::size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence it read and makes c negative for an ill-formed one, so the
    // loop always advances and good bytes are copied unchanged: "a", 0xFF, "b" becomes a, U+FFFD,
    // b.
    U8_NEXT(s, i, length, c);
    if (c < 0) out += "\uFFFD";
    else out.append(text.data() + start, std::size_t(i - start));
  }
  return out;
}

// The system's name ("PRETTY_NAME" of /etc/os-release) and the kernel release.
std::string systemVersionText() {
  std::string name = "Linux";
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) name = v;
    break;
  }
  utsname u{};
  if (::uname(&u) == 0) name += std::string(" (kernel ") + u.release + ")";
  return name;
}

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// The current thread's frames as text, each without the leading frame number and blanks.
std::vector<std::string> currentFrames() {
  void* addresses[128];
  int n = backtrace(addresses, 128);
  std::vector<std::string> frames;
  char** symbols = backtrace_symbols(addresses, n);
  if (!symbols) return frames;
  for (int i = 0; i < n; ++i) {
    std::string_view f(symbols[i]);
    while (!f.empty() && f.front() >= '0' && f.front() <= '9') f.remove_prefix(1);
    while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
    frames.emplace_back(f);
  }
  std::free(symbols);
  return frames;
}

// The uncaught-exception hook: reports the exception in flight once, then aborts. Without an
// exception in flight nothing is written here; the abort reaches the signal writer.
[[noreturn]] void onTerminate() {
  std::exception_ptr current = std::current_exception();
  // claim() is asked before anything is written; when it refuses, the process aborts with no
  // report from here.
  if (!current || !SignalCrash::claim()) std::abort();
  std::string name = "unknown";
  if (auto* type = abi::__cxa_current_exception_type()) name = demangled(type->name());
  std::string reason;
  try {
    // Rethrowing gives access to the exception's text. NamedException supplies its own name in
    // place of the type's, and an exception of unknown type leaves the reason empty, which drops
    // the Detail line.
    std::rethrow_exception(current);
  } catch (const NamedException& e) {
    name = e.name();
    reason = e.reason();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  // The report is written before the lifecycle note, so the log tail inside it ends before this
  // crash's own line.
  auto written = writeReport("uncaught exception " + name, "exception", reason, currentFrames(), std::nullopt,
                             std::nullopt);
  std::string note = "crash: uncaught exception " + name;
  if (written) note += ", report " + written->filename().string();
  lifecycleNote(note);
  std::abort();
}

}  // namespace

Path supportDir() {
  const char* dir = std::getenv("CRASH_TEST_DIR");
  // An empty variable counts as unset. The override moves the reports, the acknowledged list and
  // the lifecycle log together.
  if (dir && *dir) return Path(dir);
  return AppIdentity::supportDir();
}

Path crashesDir() { return supportDir() / "crashes"; }

Path lifecyclePath() { return supportDir() / "lifecycle.log"; }

Civil civil(int64_t epoch) {
  int64_t days = epoch / 86400;
  int64_t secs = epoch % 86400;
  // Division rounds toward zero, so a time before 1970 needs a borrow: -1 gives days 0 and secs
  // -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Days to the proleptic Gregorian date, on 400-year eras counted from 1 March 0000.
  int64_t z = days + 719468;
  // Subtracting 146096 makes negative days round down, which keeps doe within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so the leap day falls at the end of the year. For day 11016 (z
  // 730484), era is 4, doe 146096, yoe 399 and doy 365; mp is then 11, d 29 and m 2, and the year
  // 1999 moves on to give 2000-02-29.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y, int(m), int(d), int(secs / 3600), int(secs % 3600 / 60), int(secs % 60)};
}

std::string iso(int64_t epoch) {
  Civil c = civil(epoch);
  return Text::format("%04lld-%02d-%02dT%02d:%02d:%02dZ", (long long)c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
}

std::string identityBlock(const std::string& version, const std::string& os, pid_t pid) {
  return "Version: " + version + "\nLinux: " + os + "\nProcess: pid " + std::to_string(pid) + "\n";
}

std::string currentIdentity() {
  auto shortVersion = BundleInfo::value(BundleInfo::kShortVersion);
  auto build = BundleInfo::value(BundleInfo::kVersion);
  std::string version = shortVersion.value_or("dev") + " (" + build.value_or("?") + ")";
  return identityBlock(version, systemVersionText(), ::getpid());
}

std::string tailLines(std::string_view text, int n) {
  if (n < 1) return {};
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  // Trailing blank lines are gone by now and don't count, but blank lines in between do:
  // "a\n\nb\n\n" with n = 2 gives an empty line and "b".
  std::size_t first = pieces.size() > std::size_t(n) ? pieces.size() - std::size_t(n) : 0;
  std::string out;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(pieces[i]);
  }
  return out;
}

std::string lifecycleTailText(int64_t maxBytes) {
  int fd = ::open(lifecyclePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  int64_t size = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
  // A file of 100 bytes with maxBytes 30 starts at 70; a negative maxBytes starts at the end of
  // the file. A failed fstat leaves size 0, which reads the file from its beginning.
  int64_t offset = maxBytes < size ? size - std::max<int64_t>(maxBytes, 0) : 0;
  if (offset > 0 && ::lseek(fd, off_t(offset), SEEK_SET) < 0) offset = 0;
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    bytes.append(buf, std::size_t(r));
  }
  ::close(fd);
  // The cut may fall inside a character; its leftover bytes become U+FFFD and go with the partial
  // line. Where no newline follows, that line is kept.
  std::string text = validUTF8(bytes);
  if (offset > 0) {
    auto nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);  // the cut first line
  }
  return tailLines(text, kLifecycleTailLines);
}

std::string reportText(const std::string& kind, const std::string& detail, int64_t epoch, const std::string& identity,
                       const std::string& lifecycleTail, const std::vector<std::string>& frames) {
  std::string out = "Quillary crash report\nDate: " + iso(epoch) + "\nKind: " + kind + "\n";
  if (!detail.empty()) {
    std::string d = detail;
    // A line break in the detail would start a new line among the report's headers; "a\nb" becomes
    // "a b".
    std::replace(d.begin(), d.end(), '\n', ' ');
    out += "Detail: " + d + "\n";
  }
  out += identity;
  out += "\n--- lifecycle.log (tail) ---\n";
  out += lifecycleTail;
  if (!lifecycleTail.empty() && lifecycleTail.back() != '\n') out += "\n";
  out += "\n--- backtrace ---\n";
  for (std::size_t i = 0; i < frames.size(); ++i) out += std::to_string(i) + "  " + frames[i] + "\n";
  return out;
}

std::string reportName(int64_t epoch, const std::string& slug) {
  // Ten digits with leading zeros make the times sort as text: 999999999 becomes 0999999999,
  // before 1000000000. pendingReport() relies on it.
  return Text::format("crash-%010lld-%s.txt", (long long)epoch, slug.c_str());
}

std::optional<Path> writeReport(const std::string& kind, const std::string& slug, const std::string& detail,
                                const std::vector<std::string>& frames, std::optional<int64_t> epoch,
                                const std::optional<Path>& into) {
  Path folder = folderOr(into);
  makeOwnerOnlyFolder(folder);
  int64_t when = epoch ? *epoch
                       : int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::string text = reportText(kind, detail, when, currentIdentity(), lifecycleTailText(kLifecycleTailBytes), frames);
  Path file = folder / reportName(when, slug);
  if (!Paths::writeFileAtomically(file, text, 0600)) return std::nullopt;
  return file;
}

// Lists the entries whether they are reports or not; callers filter with isReportName(). A folder
// that can't be opened gives an empty list.
std::vector<std::string> reportNames(const std::optional<Path>& in) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folderOr(in), ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::set<std::string> acknowledgedNames(const std::optional<Path>& in) {
  std::string text;
  if (!Paths::readFile(folderOr(in) / kAcknowledgedFile, text)) return {};
  auto pieces = nonEmptyPieces(text, '\n');
  return std::set<std::string>(pieces.begin(), pieces.end());
}

void acknowledgeAll(const std::optional<Path>& in) {
  Path folder = folderOr(in);
  std::set<std::string> all = acknowledgedNames(folder);
  for (const auto& name : reportNames(folder)) {
    if (isReportName(name)) all.insert(name);
  }
  // Every name is kept: a report that dropped out of the list would be offered again.
  std::string text;
  for (const auto& name : all) {
    if (!text.empty()) text.push_back('\n');
    text += name;
  }
  Paths::writeFileAtomically(folder / kAcknowledgedFile, text, 0600);
}

std::optional<std::string> pendingReport(const std::vector<std::string>& names,
                                         const std::set<std::string>& acknowledged) {
  std::optional<std::string> best;
  std::string bestKey;
  for (const auto& name : names) {
    if (!isReportName(name) || acknowledged.count(name)) continue;
    // The key: the second "-" piece (empty pieces skipped), cut to 10 characters.
    auto pieces = nonEmptyPieces(name, '-');
    std::string key = pieces.size() > 1 ? pieces[1].substr(0, 10) : std::string();
    // Keys compare as text, so the latest time wins, and the larger name decides a tie.
    // "crash-1700000000-exception.txt" has the key "1700000000" and beats
    // "crash-1699999999-exception.txt".
    if (!best || key > bestKey || (key == bestKey && name > *best)) {
      best = name;
      bestKey = key;
    }
  }
  return best;
}

std::optional<Path> pendingReportURL(const std::optional<Path>& in) {
  Path folder = folderOr(in);
  auto name = pendingReport(reportNames(folder), acknowledgedNames(folder));
  if (!name) return std::nullopt;
  return folder / *name;
}

std::optional<std::string> mailtoURL(const std::string& to, const std::string& subject, const std::string& body,
                                     int limit) {
  for (unsigned char c : to) {
    // The address goes into the link unencoded, so a character that would end or split it refuses
    // the whole link. An empty address passes.
    if (c <= ' ' || c >= 0x7F || c == '?' || c == '&' || c == '#') return std::nullopt;
  }
  std::string text = body;
  // The limit counts graphemes of the unencoded body, and the marker comes on top of it: with
  // limit 5, "abcdefg" becomes "abcde" plus the marker, and "abcde" stays whole. A negative limit
  // cuts nothing.
  if (limit >= 0 && Text::graphemeCount(body) > std::size_t(limit)) {
    text = Text::graphemePrefix(body, std::size_t(limit)) + kTrimmedMarker;
  }
  return "mailto:" + to + "?subject=" + Text::percentEncoded(subject) + "&body=" + Text::percentEncoded(text);
}

void openMailDraft(const Path& report) {
  std::string text;
  if (!Paths::readFile(report, text)) text.clear();
  auto desktop = DesktopServices::shared();
  const std::string to(Maker::supportEmail);
  // Where a draft can take the report as a file, nothing more is needed. Otherwise the text
  // travels in the link, and the file is revealed even when no link could be made.
  if (desktop->canComposeMail(report)) {
    desktop->composeMail(to, kMailSubject, report);
    return;
  }
  if (auto url = mailtoURL(to, kMailSubject, validUTF8(text), kMailBodyLimit)) desktop->openURL(*url);
  desktop->revealFile(report);
}

void lifecycleNote(const std::string& text) {
  LifecycleNote::appendLine(lifecyclePath(), LifecycleNote::line(text, std::chrono::system_clock::now()));
}

void testHookIfRequested() {
  const char* mode = std::getenv("CRASH_TEST");
  if (!mode || !*mode) return;
  const std::string value = mode;
  // Comes first so that the crash caused below finds the hooks in place.
  install();
  lifecycleNote("CRASH_TEST child launched (mode " + value + ")");
  if (MainLoop::hasMain()) {
    if (auto* loop = dynamic_cast<RunLoop*>(&MainLoop::main())) loop->runFor(0.3);
  }
  if (value == "segv") {
    std::raise(SIGSEGV);
  } else if (value == "abort") {
    std::abort();
  } else {
    throw NamedException("CrashTestException", "CRASH_TEST raised on purpose");
  }
  // Reached only when raise() returns.
  platform::exitNow(70);
}

void install() {
  if (installed.exchange(true)) return;
  makeOwnerOnlyFolder(crashesDir());
  // The paths and the identity are worked out now, because a signal handler must not allocate
  // memory. The handlers go in last, when what they use is ready.
  SignalCrash::prepare(crashesDir().string(), lifecyclePath().string(), currentIdentity());
  std::set_terminate(onTerminate);
  SignalCrash::installHandlers();
  // The system's diagnostic payloads: this system delivers none; MetricsSubscriber::shared()
  // stores whatever a source hands it.
}

}  // namespace CrashReports
