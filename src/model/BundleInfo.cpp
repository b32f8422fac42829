/*
 * Serves the identity values compiled in as macros, with a replaceable map in front for tests.
 * value() reads through current(), which returns a copy, so a later override does not change a map
 * already handed out.
 */
#include "model/BundleInfo.hpp"

#include <mutex>

#include "QuillaryBuildInfo.hpp"

namespace BundleInfo {

namespace {

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}

std::optional<Map>& overrideMap() {
  static std::optional<Map> m;
  return m;
}

}  // namespace

Map build() {
  Map m;
  auto add = [&m](const char* key, const char* value) {
    if (value[0] != '\0') m[key] = value;
  };
  add(kIdentifier, QUILLARY_BUNDLE_IDENTIFIER);
  add(kShortVersion, QUILLARY_BUNDLE_SHORT_VERSION);
  add(kVersion, QUILLARY_BUNDLE_VERSION);
  return m;
}

Map current() {
  std::lock_guard<std::mutex> lock(overrideMutex());
  // An override replaces the whole map: keys it lacks are not filled in from the build.
  if (overrideMap()) return *overrideMap();
  return build();
}

std::optional<std::string> value(const std::string& key) {
  Map m = current();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void overrideForTesting(std::optional<Map> map) {
  std::lock_guard<std::mutex> lock(overrideMutex());
  overrideMap() = std::move(map);
}

}  // namespace BundleInfo
