#pragma once
// The process environment as a text-to-text dictionary (a variable without "=" maps to the
// empty text). A snapshot: later setenv calls do not change it. Any thread, as long as no
// other thread changes the environment meanwhile.
#include <map>
#include <string>

namespace ProcessEnvironment {

std::map<std::string, std::string> snapshot();

}  // namespace ProcessEnvironment
