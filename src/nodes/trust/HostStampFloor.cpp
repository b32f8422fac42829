/*
 * Hands out handshake stamps that keep rising across restarts. The first call raises the session's
 * stamps to the number kept in a file; that call and each later one take the next stamp and try to
 * store it before returning it, all under one mutex.
 */
#include "nodes/trust/HostStampFloor.hpp"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <string>

#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Session.hpp"
#include "platform/Paths.hpp"

namespace NetNode::StampFloor {
namespace {

struct Floor {
  std::mutex mutex;
  bool read = false;
  uint64_t stored = 0;
};
Floor& floorState() {
  static Floor floor;
  return floor;
}

std::string floorPath() { return effectiveKeysDir() + "/host.stamp"; }

uint64_t readStored() {
  std::string text;
  if (!Paths::readFile(floorPath(), text)) return 0;
  uint64_t value = 0;
  // Parsing stops at the first character that is not a digit, so the newline next() writes after
  // the number does no harm; empty or overflowing text counts as 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : 0;
}

}  // namespace

uint64_t next() {
  Floor& f = floorState();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (!f.read) {
    f.read = true;
    f.stored = readStored();
    NodeSession::raiseStamps(f.stored);
  }
  const uint64_t stamp = NodeSession::nextStamp();
  std::error_code ec;
  // True only when a folder was made here, so an existing folder keeps its permissions.
  if (std::filesystem::create_directories(effectiveKeysDir(), ec))
    std::filesystem::permissions(effectiveKeysDir(), std::filesystem::perms::owner_all, ec);
  if (Paths::writeFileAtomically(floorPath(), std::to_string(stamp) + "\n", 0600)) f.stored = stamp;
  return stamp;
}

void forgetForTesting() {
  Floor& f = floorState();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.read = false;
  f.stored = 0;
  NodeSession::resetStampsForTesting();
}

}  // namespace NetNode::StampFloor
