/*
 * Brings the differing names that a player, an audio stream and a process carry down to one id
 * that plain string comparison can match. A stream goes through ofStream, which ends either in
 * ofPlayer or in fromBinary; playerFor goes the other way, computing ofPlayer for the listed
 * players until one equals the id. Nothing is stored between calls.
 */
#include "platform/players/PlayerAppId.hpp"

#include <array>
#include <utility>

namespace PlayerAppId {

namespace {

// Binaries whose name differs from their application's desktop entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBinaryTable{{
    {"chrome", "google-chrome"},
    {"google-chrome-stable", "google-chrome"},
    {"chromium-browser", "chromium"},
    {"firefox-bin", "firefox"},
    {"firefox-esr-bin", "firefox-esr"},
    {"rhythmbox", "org.gnome.Rhythmbox3"},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Drops an MPRIS instance suffix: ".instance" followed by digits and underscores
// (".instance123", ".instance_1_23").
std::string_view dropInstance(std::string_view name) {
  // Searches from the end and skips the 9 characters of ".instance": in "chromium.instance1234"
  // the match is at 8, the rest is "1234" and "chromium" remains. With no digit after it, as in
  // "vlc.instance" or "vlc.instance_", the name stays whole.
  auto at = name.rfind(".instance");
  if (at == std::string_view::npos) return name;
  std::string_view rest = name.substr(at + 9);
  if (rest.empty()) return name;
  bool digit = false;
  for (char c : rest) {
    if (isDigit(c)) digit = true;
    else if (c != '_') return name;
  }
  return digit ? name.substr(0, at) : name;
}

}  // namespace

std::string fromBinary(std::string_view binary) {
  for (auto [from, to] : kBinaryTable) {
    if (binary == from) return std::string(to);
  }
  return std::string(binary);
}

std::string fromBusName(std::string_view busName) {
  if (!busName.starts_with(MediaPlayers::kBusPrefix)) return "";
  return std::string(dropInstance(busName.substr(MediaPlayers::kBusPrefix.size())));
}

std::string ofPlayer(const PlayerInfo& player) {
  return player.desktopEntry.empty() ? fromBusName(player.busName) : player.desktopEntry;
}

std::string ofStream(const SoundingStream& stream, const std::vector<PlayerInfo>& players) {
  // 0 stands for an absent process id, so without this test a stream lacking one would match a
  // player that lacks one too.
  if (stream.processId > 0) {
    for (const auto& p : players) {
      if (p.processId == stream.processId) return ofPlayer(p);
    }
  }
  if (!stream.applicationId.empty()) return stream.applicationId;
  return fromBinary(stream.binary);
}

const PlayerInfo* playerFor(std::string_view appId, const std::vector<PlayerInfo>& players) {
  if (appId.empty()) return nullptr;
  for (const auto& p : players) {
    if (ofPlayer(p) == appId) return &p;
  }
  return nullptr;
}

bool isWellFormed(std::string_view appId) {
  // Since '/' is not among the accepted characters either, "../x" fails here and "a/b" fails in
  // the loop.
  if (appId.empty() || appId.size() > 255 || appId.front() == '.') return false;
  for (char c : appId) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace PlayerAppId
