#pragma once
// BundleInfo: the build's small information map: the application's identifier, the version
// shown to users and the build number (the updater's version code). A development build has
// none of them; packaging sets all three (CMake cache variables, see the top CMakeLists.txt).
// Readers: the migration's gate, the user agent, crash report identities, the single-instance
// hand-over and the updater. Any thread.
#include <map>
#include <optional>
#include <string>

namespace BundleInfo {

inline constexpr char kIdentifier[] = "identifier";
inline constexpr char kShortVersion[] = "version";
// The build number.
inline constexpr char kVersion[] = "build";

using Map = std::map<std::string, std::string>;

// The map this process answers with: the build's own, unless a test replaced it.
Map current();
// The value of one key, or none when the key is absent.
std::optional<std::string> value(const std::string& key);
// The build's own map (empty keys of the build are left out).
Map build();

// Replaces the map for tests; none restores the build's own.
void overrideForTesting(std::optional<Map> map);

}  // namespace BundleInfo
