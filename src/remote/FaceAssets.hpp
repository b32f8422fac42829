#pragma once
// FaceAssets: the TV face's static files (fonts, badges, an optional script), served without
// the token from one folder. The folder is chosen once per process; a request's relative path
// is checked character by character and by extension before it is joined to the folder, and
// the joined path must still lie inside it. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace FaceAssets {

// The largest asset served; bigger files answer "no asset".
inline constexpr std::uintmax_t kMaxBytes = 4000000;
// The environment variable that names the folder ahead of the built-in places.
inline constexpr const char* kEnvironment = "TWK_FACE_ASSETS";

// The folder, chosen at first use and kept: chooseRoot() with the environment, the program's
// resource folder and the source tree fixed at configure time (empty in a build configured for
// installation).
const std::optional<std::filesystem::path>& root();
// The first existing directory of: env (when set and not empty); resourceDir/"face-assets";
// sourceTree/"resources/face-assets" (when sourceTree is not empty).
std::optional<std::filesystem::path> chooseRoot(const char* env, const std::filesystem::path& resourceDir,
                                                const std::string& sourceTree);

// Whether rel may be served: not empty; no leading, trailing or doubled "/"; no component
// "." or ".."; only a-z, A-Z, 0-9, ".", "_" and "-"; an extension in the type table.
bool safeRelative(std::string_view rel);
// root/rel, standardised, when rel is safe and the result lies inside root; none otherwise.
std::optional<std::filesystem::path> resolve(std::string_view rel, const std::filesystem::path& root);
// The content type of path's extension (any case), or none.
std::optional<std::string> mimeType(std::string_view path);

}  // namespace FaceAssets
