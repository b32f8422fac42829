#pragma once
// A file's whole text for the appservices tests' checks, "<missing>" when it cannot be read (so a
// missing file reads differently from an empty one).
#include <filesystem>
#include <string>

#include "platform/Paths.hpp"

inline std::string readText(const std::filesystem::path& file) {
  std::string s;
  if (!Paths::readFile(file, s)) return "<missing>";
  return s;
}
