/*
 * Turns events into JSON lines and back, and keeps them in a bounded memory ring and a size-capped
 * pair of files. An append stores the event in the ring and formats its line on the caller's
 * thread, then hands the text to the serial queue, where rotation, opening and writing happen one
 * line at a time. The ring has its own mutex and the counters are atomic, so neither needs the
 * queue. Reading a day back first waits for the queue, then picks lines by their opening
 * characters, which ties that search to the exact form the formatter writes.
 */
#include "model/EventLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "model/AppIdentity.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/Text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Guards gShared. Callers get a copy of the pointer, so a log they hold stays alive after another
// one is installed.
std::mutex gSharedMutex;
std::shared_ptr<EventLog> gShared;

// Appends text as the inside of a JSON string. Quotation mark, backslash and every control
// character are escaped, so a name from a peer can never break the line or forge another;
// bytes that are not UTF-8 become U+FFFD so that every line parses.
void appendEscaped(std::string& out, std::string_view text) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and pass the
  // ASCII test below.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += Text::format("\\u%04x", unsigned(c));
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copy it when it is well-formed UTF-8, else write U+FFFD.
    const std::size_t len = Text::utf8SequenceLength(text, i);
    const bool ok = len > 0;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so reading resumes at the very next one: an "a", a stray 0xFF
      // and a "b" keep both letters.
      ++i;
    }
  }
}

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendEscaped(out, text);
  out.push_back('"');
}

// null when not finite, a plain integer when integral and below 1e15, else three decimals.
void appendNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
  } else if (x == std::floor(x) && std::fabs(x) < 1e15) {
    // The 1e15 bound keeps this cast within range. 2.0 gives "2" and 2.5 gives "2.500"; finer
    // digits are rounded away, so a value read back can differ slightly.
    out += std::to_string(static_cast<long long>(x));
  } else {
    out += Text::format("%.3f", x);
  }
}

// The line without its line feed.
std::string object(const LifeEvent& e) {
  std::string out;
  out.reserve(96 + e.text.size());
  // The stamp must stay the first key, with no spaces: dayLines finds a day by comparing the start
  // of the line.
  out += "{\"t\":";
  appendString(out, EventLog::stamp(e.t));
  out += ",\"kind\":";
  appendString(out, e.kind);
  out += ",\"uid\":";
  if (e.uid) {
    appendString(out, *e.uid);
  } else {
    out += "null";
  }
  out += ",\"text\":";
  appendString(out, e.text);
  out += ",\"n\":{";
  bool first = true;
  for (const auto& [key, value] : e.n) {  // std::map: keys in sorted order
    if (!first) out.push_back(',');
    first = false;
    appendString(out, key);
    out.push_back(':');
    appendNumber(out, value);
  }
  out += "}}";
  return out;
}

bool parseDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // Checked before any indexing, so callers may pass a position at or past the end. After a false
  // result value may hold a partial number and must not be used.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// ---- time zones, stamps and day keys ----

int EventLog::TimeZone::offsetAt(Time instant) const {
  if (!local_) return offset_;
  std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(instant));
  std::tm tm{};
  // An instant the C library cannot convert is treated as UTC.
  if (!localtime_r(&secs, &tm)) return 0;
  return int(tm.tm_gmtoff);
}

std::string EventLog::stamp(Time instant, const TimeZone& zone) {
  // Rounding comes before the split into seconds, so 1.9996 s carries over to 2.000 instead of
  // giving a fraction of 1000. The floor keeps the fraction positive before 1970: -1 ms is second
  // -1 plus 999 ms.
  const auto ms = round<milliseconds>(instant.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  const int frac = int((ms - secs).count());
  const int offset = zone.offsetAt(Time(duration_cast<system_clock::duration>(secs)));
  const auto local = secs + seconds(offset);
  const auto day = floor<days>(local);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss<seconds> hms{local - day};
  std::string out = Text::format("%04d-%02u-%02uT%02d:%02d:%02d.%03d", int(ymd.year()),
                                 unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                                 int(hms.minutes().count()), int(hms.seconds().count()), frac);
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is printed separately, so hours and minutes come from the absolute value: -12600 s
    // is 210 minutes, printed as "-03:30".
    const int a = std::abs(offset) / 60;
    out += Text::format("%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

std::optional<EventLog::Time> EventLog::parseStamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Nineteen characters of date and time plus at least one for the zone; this length check also
  // makes the fixed indexes valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!parseDigits(s, 0, 4, y) || !parseDigits(s, 5, 2, mo) || !parseDigits(s, 8, 2, d) ||
      !parseDigits(s, 11, 2, h) || !parseDigits(s, 14, 2, mi) || !parseDigits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits the scale is 0 and further digits are accepted without effect.
    long long scale = 100'000'000, ns = 0;
    std::size_t digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      ns += (s[at] - '0') * scale;
      scale /= 10;
      ++at, ++digits;
    }
    if (digits == 0) return std::nullopt;
    fraction = nanoseconds(ns);
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int sign = s[at] == '-' ? -1 : 1;
    int oh, om;
    ++at;
    if (!parseDigits(s, at, 2, oh)) return std::nullopt;
    at += 2;
    // The colon is optional: "+05:30" and "+0530" both give 19800 s.
    if (at < s.size() && s[at] == ':') ++at;
    if (!parseDigits(s, at, 2, om)) return std::nullopt;
    at += 2;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole stamp invalid.
  if (at != s.size()) return std::nullopt;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() refuses dates such as 30 February. Second 60 is accepted for leap seconds and runs into
  // the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Whole seconds first (any four-digit year fits); a stamp outside the span the clock holds
  // (about the years 1678 to 2261) is not one this log wrote.
  const seconds utc = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  // The one second of margin leaves room for the fraction, which is added after the check and is
  // always below a second.
  constexpr seconds kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (utc > kLimit || utc < -kLimit) return std::nullopt;
  return Time(duration_cast<system_clock::duration>(utc) + duration_cast<system_clock::duration>(fraction));
}

std::string EventLog::dayKey(Time instant, const TimeZone& zone) {
  const auto secs = floor<seconds>(instant.time_since_epoch());
  // The offset is added before cutting to days: 23:30 UTC in a zone one hour ahead belongs to the
  // next day.
  const auto local = secs + seconds(zone.offsetAt(instant));
  const year_month_day ymd{sys_days(floor<days>(local))};
  return Text::format("%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// ---- lines ----

std::string EventLog::line(const LifeEvent& event) { return object(event) + "\n"; }

std::optional<LifeEvent> EventLog::parse(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // rejects.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto t = doc.find("t");
  const auto kind = doc.find("kind");
  const auto body = doc.find("text");
  if (t == doc.end() || !t->is_string() || kind == doc.end() || !kind->is_string() ||
      body == doc.end() || !body->is_string()) {
    return std::nullopt;
  }
  const auto when = parseStamp(t->get_ref<const std::string&>());
  if (!when) return std::nullopt;
  LifeEvent event;
  event.t = *when;
  event.kind = kind->get<std::string>();
  event.text = body->get<std::string>();
  // A missing uid counts the same as null; any other type than a string rejects the line. Likewise
  // n may be absent but must be an object when present.
  if (const auto uid = doc.find("uid"); uid != doc.end() && !uid->is_null()) {
    if (!uid->is_string()) return std::nullopt;
    event.uid = uid->get<std::string>();
  }
  if (const auto n = doc.find("n"); n != doc.end()) {
    if (!n->is_object()) return std::nullopt;
    for (const auto& [key, value] : n->items()) {
      if (value.is_number()) {
        event.n[key] = value.get<double>();
      } else if (value.is_null()) {  // a number that was not finite
        // Infinity was written as null too, so it also comes back as NaN.
        event.n[key] = std::nan("");
      } else {
        return std::nullopt;
      }
    }
  }
  return event;
}

std::int64_t EventLog::rotations(std::int64_t lines, std::int64_t lineBytes, std::int64_t capBytes) {
  if (lines <= 0 || lineBytes <= 0) return 0;
  // Each file holds capBytes / lineBytes lines, and the first line beyond that rotates. With
  // 30-byte lines and a cap of 100, three fit, so 7 lines make (7 - 1) / 3 = 2 rotations. The
  // minimum of 1 matches write, which lets an oversized line into an empty file.
  return (lines - 1) / std::max<std::int64_t>(capBytes / lineBytes, 1);
}

std::vector<std::string> EventLog::dayLines(std::string_view text, std::string_view day) {
  const std::string prefix = "{\"t\":\"" + std::string(day);
  std::vector<std::string> out;
  std::size_t start = 0;
  // start may equal the size, which gives an empty last piece; a final line without a line feed is
  // still examined.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    if (!piece.empty() && piece.starts_with(prefix)) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string EventLog::json(const std::vector<LifeEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out.push_back(',');
    out += object(events[i]);
  }
  out.push_back(']');
  return out;
}

// ---- the log ----

EventLog::EventLog(fs::path dir, std::int64_t capBytes) : dir_(std::move(dir)), capBytes_(capBytes) {
  std::error_code ec;
  // A failure here is only counted and reported. The log stays usable, since write tries to make
  // the folder again.
  fs::create_directories(dir_, ec);
  if (ec) reportWriteError("cannot create the folder: " + ec.message());
}

EventLog::~EventLog() = default;

void EventLog::append(const LifeEvent& event) {
  {
    // The lock covers the ring alone and is released before the line is formatted and queued.
    std::lock_guard<std::mutex> lock(ringMutex_);
    ring_.push_back(event);
    while (ring_.size() > kRingCapacity) ring_.pop_front();
  }
  std::string text;
  try {
    text = line(event);
  } catch (...) {  // allocation failure: the event stays in memory only
    writeErrors_.fetch_add(1);
    return;
  }
  // The job owns its text, so the caller's event may go away at once. It also uses this, which is
  // why the queue must finish before the other members are destroyed.
  queue_.async([this, text = std::move(text)] { write(text); });
}

void EventLog::write(const std::string& text) {
  const auto current = fileURL();
  struct stat st {};
  // A file that cannot be examined, such as one not yet created, counts as empty and so is not
  // rotated.
  const std::int64_t size = ::stat(current.c_str(), &st) == 0 ? std::int64_t(st.st_size) : 0;
  // An empty file is never rotated: a line longer than the cap would otherwise throw away the
  // rotated file on every append.
  if (size > 0 && size + std::int64_t(text.size()) > capBytes_) {
    std::error_code ec;
    fs::remove(rotatedURL(), ec);
    // The outcome of the rename replaces that of the removal in ec. If it fails, the line is still
    // appended to the current file, which then grows past the cap.
    fs::rename(current, rotatedURL(), ec);
    if (ec) {
      reportWriteError("cannot rotate: " + ec.message());
    } else {
      rotations_.fetch_add(1);
    }
  }
  // O_APPEND puts each write at the end of the file, and O_CLOEXEC keeps the descriptor out of
  // programs this process starts. The mode 0600 applies only when the file is created.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  int fd = ::open(current.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {  // the folder was removed under us: make it again
    std::error_code ec;
    fs::create_directories(dir_, ec);
    fd = ::open(current.c_str(), flags, 0600);
  }
  if (fd < 0) {
    reportWriteError(std::string("cannot open events.log: ") + std::strerror(errno));
    return;
  }
  std::size_t done = 0;
  // The system may take only part of the text, so the loop goes on from done. An interrupted call
  // is repeated; any other failure gives up on the rest of the line.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reportWriteError(std::string("cannot write: ") + std::strerror(errno));
      break;
    }
    done += std::size_t(n);
  }
  ::close(fd);
}

void EventLog::reportWriteError(const std::string& what) {
  // fetch_add returns the count before the increment, so at most one caller sees 0 and logs, even
  // when several threads fail together.
  if (writeErrors_.fetch_add(1) == 0) {
    Log::line("eventlog", "event log in " + dir_.string() + ": " + what +
                              " (further errors are counted, not shown)");
  }
}

void EventLog::flush() {
  // An empty job waits its turn behind the writes already queued.
  queue_.sync([] {});
}

std::vector<LifeEvent> EventLog::tail(std::size_t n) const {
  std::lock_guard<std::mutex> lock(ringMutex_);
  // Asking for more events than are kept returns all of them.
  const std::size_t count = std::min(n, ring_.size());
  return {ring_.end() - std::ptrdiff_t(count), ring_.end()};
}

std::string EventLog::dayText(Time now) const {
  queue_.sync([] {});
  const std::string day = dayKey(now, TimeZone::current());
  std::string out;
  // The rotated file holds the older lines, so reading it first keeps the result in the order
  // written. A file that cannot be read is skipped.
  for (const auto& file : {rotatedURL(), fileURL()}) {
    std::string text;
    if (!Paths::readFile(file, text)) continue;
    for (const auto& l : dayLines(text, day)) {
      if (!out.empty()) out.push_back('\n');
      out += l;
    }
  }
  return out;
}

std::shared_ptr<EventLog> EventLog::shared() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  return gShared;
}

void EventLog::setShared(std::shared_ptr<EventLog> log) {
  // A process that ends through platform::exitNow still writes the queued lines of the log.
  static std::once_flag registered;
  // Registered once however often the log is replaced. The flusher looks the log up when it runs,
  // so it flushes the one installed at that time, or none.
  std::call_once(registered, [] {
    platform::addExitFlusher([] {
      if (auto shared = EventLog::shared()) shared->flush();
    });
  });
  std::lock_guard<std::mutex> lock(gSharedMutex);
  gShared = std::move(log);
}

fs::path EventLog::appSupportDir() { return AppIdentity::supportDir(); }
