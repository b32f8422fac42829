/*
 * Finds the companion packages (an Android apk and a Tizen wgt) on disk and describes them as a
 * JSON manifest. The candidate functions list places in order of preference, apkURL() and wgtURL()
 * take the first that facts() accepts, and manifest() combines file facts with info(). That draws
 * on a JSON sidecar first, then on a computed digest and, for versions, on the Gradle script.
 * Missing details are left out rather than treated as errors. The digest cache is the state shared
 * between calls, guarded by its own mutex.
 */
#include "remote/CompanionApp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/FileDigest.hpp"
#include "platform/Paths.hpp"
#include "remote/HttpRequest.hpp"

#ifndef QUILLARY_SOURCE_TREE
#define QUILLARY_SOURCE_TREE ""
#endif

namespace CompanionApp {
namespace {

constexpr const char* kApkEnv = "TWK_COMPANION_APK";
constexpr const char* kWgtEnv = "TWK_COMPANION_WGT";

std::mutex shaLock;
// Maps path, size and modification second to the digest, as built in sha256(). Entries are not
// removed.
std::map<std::string, std::string> shaCache;

std::optional<Path> fromEnv(const Environment& env, const char* key) {
  auto it = env.find(key);
  // A variable set to nothing counts as unset.
  if (it == env.end() || it->second.empty()) return std::nullopt;
  std::error_code ec;
  // A relative path is resolved against the current directory; the error_code form reports failure
  // without throwing.
  return std::filesystem::absolute(Path(it->second), ec);
}

Time timeOf(const struct timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

std::optional<std::string> readText(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // Only a read error counts as failure; an empty file gives empty text.
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Skips spaces and tabs from at.
void blanks(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
}

// The start of "<key>[ \t]*=?[ \t]*" at the line's start (after blanks); npos when absent.
std::size_t afterKey(std::string_view line, std::string_view key) {
  // For "  versionCode = 42" this passes two blanks, the key, a blank, the equals sign and another
  // blank, and returns 16, where the digits start. The equals sign is optional, so "versionCode
  // 42" works as well.
  std::size_t at = 0;
  blanks(line, at);
  if (line.substr(at, key.size()) != key) return std::string_view::npos;
  at += key.size();
  blanks(line, at);
  if (at < line.size() && line[at] == '=') ++at;
  blanks(line, at);
  return at;
}

bool isHex64(const std::string& text) {
  // Accepts lower case only; parseSidecar() lowers its text before asking.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

const Path& repoRoot() { return Paths::sourceRoot(); }

Environment processEnvironment() {
  Environment env;
  // Variables that are not set stay out of the map.
  for (const char* key : {kApkEnv, kWgtEnv})
    if (const char* value = std::getenv(key)) env[key] = value;
  return env;
}

std::vector<Path> candidates(const Environment& env, const std::optional<Path>& resources) {
  std::vector<Path> out;
  // The order is the preference: an explicit setting, then the bundled resources, then the local
  // build. Nothing is checked for existence here; apkURL() does that.
  if (auto p = fromEnv(env, kApkEnv)) out.push_back(*p);
  if (resources) out.push_back(*resources / "companion" / "quillary.apk");
  if (!repoRoot().empty()) out.push_back(repoRoot() / "shells/android/app/build/outputs/apk/debug/app-debug.apk");
  return out;
}

std::vector<Path> wgtCandidates(const Environment& env, const std::optional<Path>& resources, const Path& tree) {
  std::vector<Path> out;
  if (auto p = fromEnv(env, kWgtEnv)) out.push_back(*p);
  if (resources) out.push_back(*resources / "companion" / "face.wgt");
  // Without a source tree only the two fixed places remain.
  if (tree.empty()) return out;
  std::vector<std::pair<Path, Time>> built;
  const Path shell = tree / "shells/tizen-face";
  for (const Path& folder : {shell, shell / "out"}) {
    std::error_code ec;
    std::vector<Path> names;
    // A folder that is missing or unreadable sets ec and simply adds no packages.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The length test leaves out a file named just ".wgt".
      if (name.size() > 4 && name.ends_with(".wgt")) names.push_back(it->path());
    }
    std::sort(names.begin(), names.end());  // a fixed listing order within each folder
    // Files that facts() refuses are dropped here, and the others bring the time they are sorted
    // by.
    for (const auto& p : names)
      if (auto f = facts(p)) built.emplace_back(p, f->built);
  }
  // Newest first. Being stable, the sort keeps equal times in listing order, with the shell folder
  // ahead of its out folder.
  std::stable_sort(built.begin(), built.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (auto& [p, t] : built) out.push_back(p);
  return out;
}

std::optional<Path> apkURL(const std::vector<Path>& places) {
  for (const auto& p : places)
    if (facts(p)) return p;
  return std::nullopt;
}

std::optional<Path> wgtURL(const std::vector<Path>& places) { return apkURL(places); }

std::optional<Facts> facts(const Path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused just like a folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Empty files and files above kMaxBytes do not count as packages.
  if (st.st_size < 1 || uint64_t(st.st_size) > kMaxBytes) return std::nullopt;
  return Facts{uint64_t(st.st_size), timeOf(st.st_mtim)};
}

// Appends to the whole name, so quillary.apk has its sidecar at quillary.apk.json.
Path sidecarURL(const Path& package) { return Path(package.string() + ".json"); }

std::optional<Info> parseSidecar(std::string_view bytes) {
  // With exceptions turned off, malformed input comes back as a discarded value.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // From here each field stands alone: one that is unusable stays empty and does not spoil the
  // others.
  Info info;
  if (auto v = j.find("versionCode"); v != j.end()) {
    if (v->is_number_integer()) {
      info.versionCode = v->get<int64_t>();
    } else if (v->is_number()) {
      // A fractional number loses its fraction, so 12.9 is read as 12.
      const double d = std::trunc(v->get<double>());
      // Converting a double outside the int64_t range is undefined. The upper bound is exclusive
      // because 2^63 itself does not fit, while -2^63 does.
      if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        info.versionCode = static_cast<int64_t>(d);
    } else if (v->is_string()) {
      info.versionCode = HttpRequest::parseInteger(v->get_ref<const std::string&>());
    }
  }
  // An empty name counts as absent, which lets info() fill it from the Gradle script.
  if (auto v = j.find("versionName"); v != j.end() && v->is_string() && !v->get_ref<const std::string&>().empty())
    info.versionName = v->get<std::string>();
  if (auto v = j.find("sha256"); v != j.end() && v->is_string()) {
    std::string hex = v->get<std::string>();
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // A malformed digest is dropped, and info() then computes one from the file.
    if (isHex64(hex)) info.sha256 = hex;
  }
  if (auto v = j.find("built"); v != j.end() && v->is_string()) info.built = parseISO8601(v->get_ref<const std::string&>());
  return info;
}

std::pair<std::optional<int64_t>, std::optional<std::string>> gradleVersion(std::string_view script) {
  std::optional<int64_t> code;
  std::optional<std::string> name;
  bool codeSeen = false, nameSeen = false;  // the first match decides, also when unusable
  std::size_t start = 0;
  // The bound is inclusive so that a start equal to the size is still handled as an empty last
  // line; start then moves past the size and the loop ends.
  while (start <= script.size() && (!codeSeen || !nameSeen)) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view line = script.substr(start, end - start);
    start = end + 1;
    if (!codeSeen) {
      if (auto at = afterKey(line, "versionCode"); at != std::string_view::npos) {
        std::size_t digits = at;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        // A line whose value does not begin with a digit, such as a call or a variable, is no
        // match, and the search goes on.
        if (digits > at) {
          codeSeen = true;
          code = HttpRequest::parseInteger(line.substr(at, digits - at));
        }
      }
    }
    if (!nameSeen) {
      // The length test must come before line[at], since the key may end the line.
      if (auto at = afterKey(line, "versionName"); at != std::string_view::npos && at < line.size() &&
                                                    (line[at] == '"' || line[at] == '\'')) {
        const std::size_t close = line.find_first_of("\"'", at + 1);
        // An empty name between the quotes is no match either. For versionName = "1.2" the result
        // is 1.2 without quotes.
        if (close != std::string_view::npos && close > at + 1) {
          nameSeen = true;
          name = std::string(line.substr(at + 1, close - at - 1));
        }
      }
    }
  }
  return {code, name};
}

std::optional<std::string> sha256(const Path& path) {
  auto f = facts(path);
  if (!f) return std::nullopt;
  // Size and time are part of the key, so a rebuilt package that differs in either is hashed anew.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(f->built.time_since_epoch()).count();
  const std::string key = path.string() + "|" + std::to_string(f->bytes) + "|" + std::to_string(seconds);
  {
    // The lock is released before hashing, so a large file does not hold up other callers. Two
    // threads may then hash the same file, and the later one stores its result over the first.
    std::lock_guard<std::mutex> lock(shaLock);
    if (auto it = shaCache.find(key); it != shaCache.end()) return it->second;
  }
  auto digest = FileDigest::sha256Hex(path);
  if (!digest) return std::nullopt;
  std::lock_guard<std::mutex> lock(shaLock);
  shaCache[key] = *digest;
  return digest;
}

Info info(const Path& package, const std::optional<Path>& gradle) {
  Info out;
  if (auto text = readText(sidecarURL(package)))
    if (auto parsed = parseSidecar(*text)) out = *parsed;
  // Hashing reads the whole package, so a digest from the sidecar spares that work.
  if (!out.sha256) out.sha256 = sha256(package);
  if (out.versionCode && out.versionName) return out;
  std::optional<Path> script = gradle;
  if (!script && !repoRoot().empty()) {
    // The repository's script speaks only for packages inside its Android folder. Normalising
    // resolves ".." by text alone, and the slash added in the test keeps a sibling such as
    // shells/android-old from matching.
    const std::string android = (repoRoot() / "shells/android").lexically_normal().string();
    const std::string normal = package.lexically_normal().string();
    if (normal.starts_with(android + "/")) script = repoRoot() / "shells/android/app/build.gradle.kts";
  }
  if (!script) return out;
  auto text = readText(*script);
  if (!text) return out;
  auto [code, name] = gradleVersion(*text);
  // Values from the sidecar win; the script fills only the gaps.
  if (!out.versionCode) out.versionCode = code;
  if (!out.versionName) out.versionName = name;
  return out;
}

std::optional<std::string> manifest(const std::optional<Path>& apk, const std::optional<Path>& wgt) {
  const auto entry = [](const std::optional<Path>& p) -> std::optional<Entry> {
    if (!p) return std::nullopt;
    // A path that no longer passes facts() leaves its platform out of the manifest.
    auto f = facts(*p);
    if (!f) return std::nullopt;
    return Entry{f->bytes, f->built, info(*p)};
  };
  return manifestJSON(entry(apk), entry(wgt));
}

std::optional<std::string> manifestJSON(const std::optional<Entry>& apk, const std::optional<Entry>& wgt) {
  nlohmann::json doc = nlohmann::json::object();
  if (apk) {
    // The sidecar's build time takes precedence over the file's modification time. The optional
    // keys below are omitted when unknown, not written as null.
    nlohmann::json a = {{"file", "quillary.apk"},
                        {"bytes", apk->bytes},
                        {"built", iso8601(apk->info.built.value_or(apk->built))},
                        {"package", "com.quillary.node"}};
    if (apk->info.versionCode) a["versionCode"] = *apk->info.versionCode;
    if (apk->info.versionName) a["versionName"] = *apk->info.versionName;
    if (apk->info.sha256) a["sha256"] = *apk->info.sha256;
    doc["android"] = a;
  }
  if (wgt) {
    nlohmann::json w = {{"file", "face.wgt"}, {"bytes", wgt->bytes}, {"built", iso8601(wgt->info.built.value_or(wgt->built))}};
    if (wgt->info.versionName) w["versionName"] = *wgt->info.versionName;
    if (wgt->info.sha256) w["sha256"] = *wgt->info.sha256;
    doc["tizen"] = w;
  }
  // With neither package there is no manifest at all, rather than an empty object.
  if (doc.empty()) return std::nullopt;
  try {
    // Version names come from files and may hold invalid UTF-8; the replace handler substitutes
    // such bytes where the default would throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string iso8601(Time time) {
  // Rounds down to the whole second, also for times before 1970.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::optional<Time> parseISO8601(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss then "Z" or "+hh:mm" / "-hh:mm"; no fractional seconds.
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // Reports a short text as no number, so callers need not check the length first.
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // 20 characters is the shortest form, the one ending in Z; this also makes the fixed positions
  // valid to read.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;
  int offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = digits(20, 2), om = digits(23, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // Seconds east of UTC, subtracted further down: 14:00:00+02:00 gives 7200 and so 12:00:00 UTC.
    offset = (zone[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // A leap second (:60) is read as the next second; any other field must survive the round trip
  // through the calendar, so 31 February is no date.
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  // Holds a leap second at 59 for the round trip; the missing second is added back below, so
  // 23:59:60 becomes midnight of the next day.
  tm.tm_sec = std::min(*s, 59);
  // timegm normalises tm in place, so the requested fields are kept for the comparison: 31
  // February would come back as a day in March.
  const std::tm asked = tm;
  const std::time_t t = timegm(&tm);
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
    return std::nullopt;
  // The clock counts in a unit finer than seconds, so it spans fewer years than time_t.
  using std::chrono::seconds;
  const int64_t at = static_cast<int64_t>(t) - offset + (*s - tm.tm_sec);
  // The limits are pulled in by one second because the casts drop the fraction at each end. With a
  // nanosecond clock the range is roughly the years 1677 to 2262, and the conversion below would
  // overflow outside it.
  const int64_t earliest = std::chrono::duration_cast<seconds>(Time::min().time_since_epoch()).count() + 1;
  const int64_t latest = std::chrono::duration_cast<seconds>(Time::max().time_since_epoch()).count() - 1;
  if (at < earliest || at > latest) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(seconds(at)));
}

}  // namespace CompanionApp
