#pragma once
// Compiles a German locale (decimal comma) into a private folder, so a test does not depend on
// which locales the machine has generated. Empty when localedef or its sources are missing.
// Sets LOCPATH; the caller unsets it (and goes back to the "C" locale) when done.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TempDir.hpp"

inline std::string privateCommaLocale(const TempDir& dir) {
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 && !std::filesystem::exists(dir / "de_DE.UTF-8")) return {};
  setenv("LOCPATH", dir.path().c_str(), 1);
  return "de_DE.UTF-8";
}
