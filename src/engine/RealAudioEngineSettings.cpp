// RealAudioEngine's shared small pieces: the per-device number maps in the settings, the zone lag
// in force, the sync note, the microphone permission sentence and the task breadcrumb log. Any
// normal thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/RealAudioEngine.hpp"
#include "model/RoomEQLoader.hpp"
#include "model/SyncNote.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Zone.hpp"
#include "platform/HostClock.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

// Only the simulation leaves a permission prompt open on this platform (Linux has no
// per-application microphone permission): a prompt left unanswered this long counts as refused.
constexpr auto kPermissionPromptWait = std::chrono::seconds(30);

bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// Creates path holding exactly line, atomically: a temporary file linked into place, which fails
// (EEXIST) when another writer made the file first. True when this call made it.
bool createWithLine(const std::filesystem::path& path, const std::string& line, bool* exists) {
  std::string tmp = (path.parent_path() / ".task_debug.log.XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  const bool written = writeAll(fd, line) && Paths::flushToDisk(fd);
  ::close(fd);
  const int linked = written ? ::link(tmp.c_str(), path.c_str()) : -1;
  *exists = linked != 0 && errno == EEXIST;
  ::unlink(tmp.c_str());
  return linked == 0;
}

}  // namespace

// ---- Settings maps ---------------------------------------------------------------------------

std::map<std::string, double> RealAudioEngineShared::loadDoubleMap(const std::string& key) {
  std::map<std::string, double> out;
  auto data = Settings::standard().dataValue(key);
  if (!data) return out;
  const auto j = nlohmann::json::parse(data->begin(), data->end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_number()) return {};
    out[k] = v.get<double>();
  }
  return out;
}

void RealAudioEngineShared::saveDoubleMap(const std::map<std::string, double>& map, const std::string& key) {
  // Checked before encoding: the JSON writer would store a non-finite number as null.
  for (const auto& [k, v] : map) {
    if (!std::isfinite(v)) return;
  }
  std::string text;
  try {
    text = nlohmann::json(map).dump();
  } catch (...) {
    return;  // a key that is not UTF-8 cannot be encoded: nothing is written
  }
  Settings::standard().setData(key, Settings::Bytes(text.begin(), text.end()));
}

// ---- Nodes and sync --------------------------------------------------------------------------

int RealAudioEngineShared::zoneLagInForce(const std::string& uid) {
  // Senders are never removed, so the registry lock need not be held around the sender's read
  // (which takes the sender's own lock and rounds halves away from zero).
  if (auto sender = NetNodeSender::existing(uid)) {
    const int live = sender->zoneLagMs();
    if (live > 0) return live;
  }
  return NetNode::zoneLagMs(uid, NetNodeProbe::forNode(uid)->facts());
}

std::string RealAudioEngineShared::syncNote(int ambiguous, int pilotCount, int routedAudible, int heard,
                                            int beyondSlots, int beyondShared, double maxLag, int worstRSSI) {
  return SyncNote::text(ambiguous, pilotCount, routedAudible, heard, beyondSlots, beyondShared, maxLag, worstRSSI);
}

std::optional<std::string> RealAudioEngineShared::micUnavailableReason() {
  auto sys = sharedAudioSystem();
  if (!sys) return std::nullopt;
  switch (sys->captureAuthorization()) {
    case AudioCaptureAuthorization::authorized: return std::nullopt;
    case AudioCaptureAuthorization::denied:
    case AudioCaptureAuthorization::restricted:
      return "microphone permission is off (Settings \u2192 Privacy & Security \u2192 Microphone)";
    case AudioCaptureAuthorization::notDetermined: break;
  }
  // The answer arrives on the audio system's notification thread, possibly after we gave up.
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> granted;
  };
  auto answer = std::make_shared<Answer>();
  sys->requestCaptureAccess([answer](bool granted) {
    std::lock_guard<std::mutex> l(answer->m);
    answer->granted = granted;
    answer->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(answer->m);
  answer->cv.wait_for(l, kPermissionPromptWait, [&] { return answer->granted.has_value(); });
  if (answer->granted.value_or(false)) return std::nullopt;
  return "microphone permission denied";
}

// ---- Task breadcrumbs ------------------------------------------------------------------------

std::string RealAudioEngineShared::breadcrumbPath() {
  return (std::filesystem::path(RoomEQLoader::v2Path()).parent_path() / "task_debug.log").string();
}

std::string RealAudioEngineShared::breadcrumbLine(const std::string& text, double secondsSince1970) {
  const std::time_t secs = std::time_t(std::floor(secondsSince1970));
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(stamp) + " " + text + "\n";
}

void RealAudioEngineShared::taskBreadcrumb(const std::string& text) { taskBreadcrumb(text, HostClock::wallNow()); }

void RealAudioEngineShared::taskBreadcrumb(const std::string& text, double secondsSince1970) {
  const std::filesystem::path path = breadcrumbPath();
  const std::string line = breadcrumbLine(text, secondsSince1970);
  // Two tries: a writer that finds the file missing and loses the race to create it appends.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      // One write: O_APPEND places the whole line at the end even with concurrent writers.
      writeAll(fd, line);
      ::close(fd);
      return;
    }
    // A file that exists but cannot be opened loses the line and is never replaced; a missing
    // folder is never created here.
    std::error_code ec;
    if (errno != ENOENT || !std::filesystem::is_directory(path.parent_path(), ec)) return;
    bool exists = false;
    if (createWithLine(path, line, &exists) || !exists) return;
  }
}
