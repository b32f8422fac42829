#pragma once
// Updater: the update check's stateless functions: the update manifest (the newest build's
// version code, name, archive address, size and SHA-256), where it is fetched from, the archive's
// download with its size and digest checked before it leaves its temporary file, the sentences
// for the user, and the UPDATER_TEST self-test. Nothing is installed: a verified archive lands
// in the Downloads folder.
//
// Trust limits: manifest and archive come only over https (redirects too) or from a local
// file; the archive must match the manifest's size and digest. That is integrity against the
// manifest, not a publisher signature.
//
// Every function may be called from any thread; fetchManifest() and download() block the
// calling thread (the controller calls them on a worker).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/BundleInfo.hpp"

namespace Updater {

struct Manifest {
  int64_t versionCode = 0;
  std::string versionName;
  std::string url;
  std::optional<int64_t> bytes;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string notes;
  std::optional<std::string> built;
  bool operator==(const Manifest&) const = default;
};

// Why a fetch or a download ended without a result (in this order).
enum class Failure { unreachable, unreadable, badLocation, sizeMismatch, checksumMismatch, cannotSave };
std::string_view toString(Failure failure);

template <class T>
using Result = std::variant<T, Failure>;

// Carries an asynchronous result out of the task that computed it (the harness uses it).
template <class T>
struct UpdaterTestBox {
  std::optional<T> v;
};

// The request time-out: connecting, and the longest wait for the next byte.
inline constexpr double kIdleTimeoutSeconds = 20;
// The largest manifest read, and the largest archive taken when the manifest gives no size.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
inline constexpr std::size_t kMaxArchiveBytes = std::size_t(4) << 30;

// The manifest of bytes, or none when it is refused.
std::optional<Manifest> parse(std::string_view bytes);
// The running build's version code from its information map (BundleInfo::kVersion, the build
// number: digits only).
std::optional<int64_t> currentVersionCode(const std::optional<BundleInfo::Map>& info);
// UPDATER_TEST_URL of env, else the override, else the built-in https address.
std::string manifestLocation(const std::map<std::string, std::string>& env,
                             const std::optional<std::string>& override);
// The built-in manifest address: https on the update host, path "/updates/mac.json".
std::string defaultManifestLocation();
// A location as an address: a path beginning "/" becomes a file URL; other text is kept.
std::string addressOf(const std::string& location);

Result<Manifest> fetchManifest(const std::string& location);
// The absolute archive address (https or file only), resolved against the manifest address.
std::optional<std::string> downloadURL(const Manifest& manifest, const std::optional<std::string>& relativeTo);
// The name the archive is saved under.
std::string fileName(const Manifest& manifest, const std::string& url);
std::filesystem::path downloadsDirectory();
Result<std::filesystem::path> download(const Manifest& manifest, const std::optional<std::string>& manifestURL,
                                       const std::filesystem::path& folder);

std::string sha256Hex(std::string_view bytes);
std::optional<std::string> sha256Hex(const std::filesystem::path& file);

// A saved file the update controller opens with the desktop's handler (a ".zip", in any case);
// any other file is only shown in the file manager, since the default handler of other types
// may run code.
bool opensAfterDownload(const std::string& file);
std::string availableLine(const Manifest& manifest);
std::string upToDateLine(const std::optional<std::string>& name);
std::string failureLine(Failure failure);
// Where the download went and what to run: nothing installs in place here, so the user unpacks
// the archive and runs the program inside it.
std::string downloadedLine(const std::string& file);

// The UPDATER_TEST launch mode: prints its report and answers the exit status.
int32_t selfTest(const std::map<std::string, std::string>& env);

}  // namespace Updater
