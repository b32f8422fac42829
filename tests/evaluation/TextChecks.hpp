#pragma once
// Text checks the evaluation tests run on report lines and failure text.
#include <cstddef>
#include <string>
#include <vector>

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Whether any of the lines holds the part.
inline bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// How many times the part occurs in s, without overlaps.
inline size_t occurrences(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}
