// Network node uids and ids begin "net:"; every other uid names a local output.
#pragma once

#include <string_view>

inline bool isNodeUid(std::string_view uid) { return uid.starts_with("net:"); }
