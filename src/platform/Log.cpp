#include "platform/Log.hpp"

#include <cstdio>
#include <mutex>
#include <set>

namespace Log {

namespace {
std::mutex gMutex;
std::set<std::string, std::less<>> gOnce;
}  // namespace

void line(std::string_view area, std::string_view text) {
  std::string out;
  out.reserve(area.size() + text.size() + 3);
  out.append(area).append(": ").append(escapeForLine(text)).push_back('\n');
  std::lock_guard<std::mutex> lock(gMutex);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void once(std::string_view key, std::string_view area, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gOnce.emplace(key).second) return;
  }
  line(area, text);
}

std::string escapeForLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace Log
