#include "model/AppIdentity.hpp"

#include <cstdlib>
#include <string>

#include "model/LaunchModeKeys.hpp"
#include "platform/Paths.hpp"

namespace AppIdentity {

std::filesystem::path supportDir() { return Paths::supportDir(); }

bool isTestProcess() {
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
