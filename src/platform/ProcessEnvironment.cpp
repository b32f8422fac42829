#include "platform/ProcessEnvironment.hpp"

extern char** environ;

namespace ProcessEnvironment {

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      env[entry] = "";
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return env;
}

}  // namespace ProcessEnvironment
