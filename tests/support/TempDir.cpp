/*
 * Ties a folder's life to an object; removal errors are ignored.
 */
#include "support/TempDir.hpp"

#include "platform/Paths.hpp"

TempDir::TempDir(const std::string& prefix) : path_(Paths::makeTempDir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
