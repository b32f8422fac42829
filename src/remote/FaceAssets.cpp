/*
 * Chooses the folder of static face files and maps a requested relative path to a file path inside
 * it and a content type. A request passes through resolve(), which first has safeRelative() check
 * its text; that in turn asks mimeType() whether the extension is known. These checks work on text
 * alone, so a resolved path may name a file that does not exist.
 */
#include "remote/FaceAssets.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "platform/Paths.hpp"

#ifndef QUILLARY_SOURCE_TREE
#define QUILLARY_SOURCE_TREE ""
#endif

namespace FaceAssets {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes = {{
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"css", "text/css"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"js", "text/javascript"},
}};

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path count as "not a directory" instead
  // of throwing.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

const std::optional<std::filesystem::path>& root() {
  // The static is initialised once, even with several threads calling. An empty result is kept
  // too, so a folder created later is not noticed.
  static const std::optional<std::filesystem::path> chosen =
      chooseRoot(std::getenv(kEnvironment), Paths::resourceDir(), QUILLARY_SOURCE_TREE);
  return chosen;
}

std::optional<std::filesystem::path> chooseRoot(const char* env, const std::filesystem::path& resourceDir,
                                                const std::string& sourceTree) {
  // A variable that names no existing directory is passed over, and the next places are still
  // tried.
  if (env && *env && isDirectory(env)) return std::filesystem::path(env);
  if (!resourceDir.empty() && isDirectory(resourceDir / "face-assets")) return resourceDir / "face-assets";
  if (!sourceTree.empty()) {
    auto tree = std::filesystem::path(sourceTree) / "resources" / "face-assets";
    if (isDirectory(tree)) return tree;
  }
  return std::nullopt;
}

bool safeRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/' || rel.find("//") != std::string_view::npos)
    return false;
  // Walks the components: "fonts/a.woff2" yields "fonts", then "a.woff2". For the last one end is
  // the text's size, so start moves past it and the loop ends.
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!allowed(c)) return false;
    start = end + 1;
  }
  return mimeType(rel).has_value();
}

std::optional<std::filesystem::path> resolve(std::string_view rel, const std::filesystem::path& root) {
  if (!safeRelative(rel)) return std::nullopt;
  const std::string base = root.lexically_normal().string();
  const std::filesystem::path candidate = (root / std::filesystem::path(rel)).lexically_normal();
  // The closing slash keeps sibling folders out: with root "/srv/face", "/srv/face-old/a.css"
  // would match the bare root text but not "/srv/face/".
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  if (!candidate.string().starts_with(prefix)) return std::nullopt;
  return candidate;
}

std::optional<std::string> mimeType(std::string_view path) {
  // Only the text after the last dot counts, so "app.min.JS" is looked up as "js".
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(path.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [key, type] : kTypes)
    if (key == extension) return std::string(type);
  return std::nullopt;
}

}  // namespace FaceAssets
