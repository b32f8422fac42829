/*
 * Checks a path's type and mode before reading it, and returns at the first failure with a
 * sentence in error, which must not be null.
 */
#include "nodeprog/OwnerOnlyFile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/Paths.hpp"

std::optional<std::string> readOwnerOnlyFile(const std::string& path, const char* what, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = std::string("the ") + what + " " + path + " is not a file";
    return std::nullopt;
  }
  // Tests all group and other bits: 0640 & 077 leaves 040 and is refused, 0600 leaves 0 and
  // passes.
  if (st.st_mode & 077) {
    *error = std::string("the ") + what + " " + path + " must be readable by its owner only (chmod 600)";
    return std::nullopt;
  }
  std::string text;
  if (!Paths::readFile(path, text)) {
    *error = std::string("cannot read the ") + what + " " + path;
    return std::nullopt;
  }
  return text;
}
