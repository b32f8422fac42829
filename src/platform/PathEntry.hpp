#pragma once
// Whether anything is at a path: a file, a folder, or a link even when it leads nowhere (the
// link itself is not followed). False for an empty path. Any thread.
#include <string>

namespace PathEntry {

bool exists(const std::string& path);

}  // namespace PathEntry
