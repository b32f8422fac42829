/*
 * Answers where the program's files lie, whether this is a test process and how it names itself to
 * web servers. Paths are worked out on each call; the test answer comes from an override if one is
 * set, else from the environment as first read.
 */
#include "model/AppIdentity.hpp"

#include <atomic>
#include <string>

#include "model/BundleInfo.hpp"
#include "model/LaunchModeKeys.hpp"
#include "model/Maker.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessEnvironment.hpp"

namespace AppIdentity {

namespace {
// -1: no override; 0 or 1: the answer a test set.
std::atomic<int> gTestProcessOverride{-1};
}  // namespace

std::filesystem::path supportDir() { return Paths::supportDir(); }

std::filesystem::path legacySupportDir() { return Paths::dataHomeDir() / "Tarnwick"; }

std::filesystem::path legacyDefaultsPlist() {
  return Paths::homeDir() / "Library" / "Preferences" / "com.halvect.tarnwick.array.plist";
}

bool isTestEnvironment(const std::map<std::string, std::string>& env) {
  for (auto key : LaunchModeKeys::testModeKeys) {
    if (env.count(std::string(key))) return true;
  }
  return env.count("CRASH_TEST") != 0 || env.count("CRASH_TEST_DIR") != 0;
}

void setTestProcessOverride(std::optional<bool> value) { gTestProcessOverride.store(value ? int(*value) : -1); }

bool isTestProcess() {
  // The override is looked at before the cached value, so a test can switch the answer at any
  // time.
  if (int o = gTestProcessOverride.load(); o >= 0) return o == 1;
  // Later changes to the environment go unnoticed.
  static const bool value = isTestEnvironment(ProcessEnvironment::snapshot());
  return value;
}

std::string userAgent() {
  auto version = BundleInfo::value(BundleInfo::kShortVersion);
  std::string shown = version && !version->empty() ? *version : "dev";
  return "Quillary/" + shown + " (" + std::string(Maker::webAddress) + ")";
}

}  // namespace AppIdentity
