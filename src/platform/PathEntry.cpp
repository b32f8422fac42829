#include "platform/PathEntry.hpp"

#include <filesystem>

namespace PathEntry {

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace PathEntry
