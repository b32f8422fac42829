#pragma once
// Texts joined with a separator between them (none before the first). Any thread but real-time.
#include <string>
#include <string_view>
#include <vector>

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}
