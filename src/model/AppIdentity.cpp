#include "model/AppIdentity.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "model/LaunchModeKeys.hpp"
#include "platform/Paths.hpp"

namespace AppIdentity {

std::filesystem::path supportDir() { return Paths::supportDir(); }

namespace {
// -1: no override; 0 or 1: the answer a test set.
std::atomic<int> gTestProcessOverride{-1};
}  // namespace

void setTestProcessOverride(std::optional<bool> value) { gTestProcessOverride.store(value ? int(*value) : -1); }

bool isTestProcess() {
  if (int o = gTestProcessOverride.load(); o >= 0) return o == 1;
  static const bool value = [] {
    for (auto key : LaunchModeKeys::testModeKeys) {
      if (std::getenv(std::string(key).c_str())) return true;
    }
    return std::getenv("CRASH_TEST") != nullptr || std::getenv("CRASH_TEST_DIR") != nullptr;
  }();
  return value;
}

std::string version() { return "0.1.0"; }

std::string userAgent() { return "Quillary/" + version() + " (https://quillary.app)"; }

}  // namespace AppIdentity
