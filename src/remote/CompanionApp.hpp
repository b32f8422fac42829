#pragma once
// CompanionApp: the two packages the web remote hands out, built outside this program: the
// Android player app ("quillary.apk") and the TV face widget ("face.wgt"). It finds each in a
// fixed order of places, reads its facts, version and digest, and writes the package manifest
// the phone page reads. Absence is an empty result, never an error. Any thread; the digest
// cache is guarded by its own lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CompanionApp {

using Path = std::filesystem::path;
using Time = std::chrono::system_clock::time_point;
using Environment = std::map<std::string, std::string>;

inline constexpr uint64_t kMaxBytes = 200000000;

struct Info {
  std::optional<int64_t> versionCode;
  std::optional<std::string> versionName;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  std::optional<Time> built;
  bool operator==(const Info&) const = default;
};

struct Facts {
  uint64_t bytes = 0;
  Time built;
  bool operator==(const Facts&) const = default;
};

struct Entry {
  uint64_t bytes = 0;
  Time built;
  Info info;
};

// The source tree, fixed at configure time; empty in a build configured for installation.
const Path& repoRoot();
// The process environment's two package variables.
Environment processEnvironment();

// The player app's places: TWK_COMPANION_APK (when set and not empty; relative to the current
// folder), resources/companion/quillary.apk, then the source tree's debug build.
std::vector<Path> candidates(const Environment& env, const std::optional<Path>& resources);
// The widget's places: TWK_COMPANION_WGT, resources/companion/face.wgt, then every ".wgt" of the
// tree's shells/tizen-face and its "out", newest first (a stable sort; equal dates keep the
// folder before "out"). tree: the source tree (tests give their own).
std::vector<Path> wgtCandidates(const Environment& env, const std::optional<Path>& resources,
                                const Path& tree = repoRoot());
// The first place with facts.
std::optional<Path> apkURL(const std::vector<Path>& places);
std::optional<Path> wgtURL(const std::vector<Path>& places);

// A regular file (a link does not count) of 1 to 200,000,000 bytes with a modification date.
std::optional<Facts> facts(const Path& path);
// The package beside its sidecar: path + ".json".
Path sidecarURL(const Path& package);
// The sidecar's members (each optional); none when the bytes are not a JSON object.
std::optional<Info> parseSidecar(std::string_view bytes);
// The first versionCode and versionName lines of an Android build script.
std::pair<std::optional<int64_t>, std::optional<std::string>> gradleVersion(std::string_view script);
// The file's SHA-256, cached by path, size and modification second.
std::optional<std::string> sha256(const Path& path);
// The package's version info: the sidecar, the measured digest, then the build script's
// version (the one given, or the source tree's for a package inside its Android folder).
Info info(const Path& package, const std::optional<Path>& gradle = std::nullopt);
// The manifest of the packages found (compact, sorted); none when neither is.
std::optional<std::string> manifest(const std::optional<Path>& apk, const std::optional<Path>& wgt);
std::optional<std::string> manifestJSON(const std::optional<Entry>& apk, const std::optional<Entry>& wgt);
// "2026-09-23T21:04:00Z".
std::string iso8601(Time time);
std::optional<Time> parseISO8601(std::string_view text);

}  // namespace CompanionApp
