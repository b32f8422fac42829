#pragma once
// SourceMark: the picture that stands for the source of what plays when the track has no cover
// art: the icon of the web site whose page plays (fetched over HTTPS, checked, kept as PNG in
// memory and in the "marks" folder), or the icon of the app that plays (taken from its desktop
// entry, kept in memory only). A namespace of process-wide state behind one lock that is never
// held across file or network access; every function may be called from any thread.
//
// Site icons are fetched one site after another on the worker "twk.marks"; within a fetch the
// candidates are tried in order. A site whose fetch fails is remembered as a miss until the
// process ends. Hosts and app identifiers come from other programs (the page that plays, any
// program on the session bus), so both are checked before they name a URL or a file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace SourceMark {

using Png = std::vector<uint8_t>;

// The largest body of a candidate icon.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// The largest width or height of a decoded icon.
constexpr int kMaxSide = 4096;
// The smallest width of a site icon.
constexpr int kMinWidth = 32;
// Each candidate's time-out.
constexpr double kRequestTimeoutSeconds = 6.0;
// The size of an app icon.
constexpr int kAppIconSide = 512;
// The largest icon file read for an app icon.
constexpr std::size_t kMaxIconFileBytes = 8 * 1024 * 1024;
// The longest host.
constexpr std::size_t kMaxHostBytes = 253;

// The PNG mark for a source, or none. A non-empty urlHost answers with the site's icon (never
// the app's, even when the site has none); onFetched then runs once on the main loop when a
// fetch this call started succeeds. Otherwise a bundleID that is not a browser's answers with
// that app's icon at 512 × 512. Otherwise none.
std::optional<Png> mark(const std::string& urlHost, const std::string& bundleID, std::function<void()> onFetched);

// The folder of the site icons ("marks" in the support folder), created on first use.
std::filesystem::path dir();
// The bundle identifiers of browsers, whose own icon is never a mark.
const std::vector<std::string>& containers();

// True for a host that may name a URL and a file: 1 to 253 bytes of letters, digits, ".", "-",
// "_" and "/", not starting with ".".
bool isUsableHost(const std::string& host);

// Tests only: forgets what memory holds (icons and misses), as a relaunch would.
void resetForTesting();
// Tests only: returns once the fetches started so far have ended.
void waitForFetchesForTesting();

}  // namespace SourceMark
