#include "remote/FaceSnapshot.hpp"

#include <unistd.h>

#include <cmath>
#include <mutex>

#include "platform/SecureRandom.hpp"
#include "platform/Text.hpp"

namespace {

// To the nearest millisecond, halves away from zero; 0 when not finite.
double roundedToMillisecond(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  const double r = std::round(seconds * 1000) / 1000;
  return std::isfinite(r) ? r : seconds;  // beyond ±1.8e305 the product overflows; already whole
}

double secondsSinceEpoch(FaceTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::string dump(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

bool bump(std::optional<std::string>& stored, const std::optional<std::string>& given, int64_t& version) {
  if (stored == given) return false;
  stored = given;
  ++version;
  return true;
}

}  // namespace

bool FaceInput::losslessClaim(bool sourceKnownLossless, bool live, const std::vector<bool>& pcmPaths) {
  if (!sourceKnownLossless || !live || pcmPaths.empty()) return false;
  for (bool pcm : pcmPaths)
    if (!pcm) return false;
  return true;
}

bool FaceInput::pcmPath(std::string_view conn, bool isNode) {
  return isNode || conn == "Built-in" || conn == "USB" || conn == "Wired";
}

bool FaceLedger::observe(const std::optional<std::string>& art, const std::optional<std::string>& cut,
                         const std::optional<std::string>& mark) {
  const bool a = bump(artKey, art, artV);
  const bool c = bump(cutKey, cut, cutV);
  const bool m = bump(markKey, mark, markV);
  return a || c || m;
}

namespace FaceSnapshot {

nlohmann::json compose(const FaceInput& input, const FaceLedger& ledger, FaceTime now) {
  nlohmann::json s = nlohmann::json::object();
  s["v"] = kVersion;
  s["live"] = input.live;
  s["playing"] = input.playing;
  s["timeline"] = input.timeline;
  s["shuffle"] = input.shuffle;
  s["repeat"] = input.repeatOn;
  s["title"] = !input.title.empty() ? input.title : (input.live ? "System audio" : "Array stopped");
  s["artist"] = input.artist;
  s["album"] = input.album;
  s["source"] = input.source;
  s["format"] = input.format;
  s["line"] = input.line;
  s["sync"] = input.sync;
  s["pos"] = roundedToMillisecond(input.pos);
  s["dur"] = roundedToMillisecond(input.dur);
  s["age"] = age(input.posAt, now);
  s["speakers"] = input.speakers;
  s["lyrics"] = input.lyrics.value_or("");
  s["lossless"] = input.lossless;
  s["sess"] = session();
  s["has_art"] = ledger.artKey.has_value();
  s["art_v"] = ledger.artV;
  s["has_cut"] = ledger.cutKey.has_value();
  s["cut_v"] = ledger.cutV;
  s["has_mark"] = ledger.markKey.has_value();
  s["mark_v"] = ledger.markV;
  return s;
}

std::string changeKey(const nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return dump(snapshot);
  nlohmann::json withoutAge = snapshot;
  withoutAge.erase("age");
  return dump(withoutAge);
}

double age(FaceTime posAt, FaceTime now) {
  if (posAt == FaceInput::distantPast) return 0;
  // The exact tick difference when it fits; seconds as doubles for stamps too far apart.
  FaceTime::rep ticks = 0;
  const double t = __builtin_sub_overflow(now.time_since_epoch().count(), posAt.time_since_epoch().count(), &ticks)
                       ? secondsSinceEpoch(now) - secondsSinceEpoch(posAt)
                       : std::chrono::duration<double>(FaceTime::duration(ticks)).count();
  if (!std::isfinite(t)) return 0;
  const double r = roundedToMillisecond(t);
  return r >= 0 ? r : 0;
}

std::string json(const nlohmann::json& snapshot) { return dump(snapshot); }

const std::string& session() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    uint8_t bytes[4] = {};
    if (!SecureRandom::fill(bytes, sizeof bytes)) {
      // The id is no secret; it only has to differ from launch to launch.
      uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(getpid()) << 32);
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      x ^= x >> 33;
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(x >> (8 * i));
    }
    for (uint8_t b : bytes) id += Text::format("%02x", b);
  });
  return id;
}

}  // namespace FaceSnapshot
