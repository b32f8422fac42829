#include "model/LifecycleNote.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "model/AppIdentity.hpp"
#include "model/EventLog.hpp"

namespace LifecycleNote {

std::filesystem::path fileURL() { return AppIdentity::supportDir() / "lifecycle.log"; }

std::string stamp(Time instant) {
  std::time_t secs = std::chrono::system_clock::to_time_t(instant);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buf;
}

std::string line(std::string_view text, Time instant) {
  std::string out = stamp(instant);
  out.push_back(' ');
  // One fact per line: a line break inside the text (a peer's or a player's name) must not
  // start a line of its own that a reader of the log would take for a fact.
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
  return out;
}

bool mirrorsToEventLog(std::string_view text) {
  return !(text.starts_with("poster: sent ") || text.starts_with("screen: capturing") ||
           text.starts_with("subjectlift: "));
}

void appendLine(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: O_APPEND places the whole line at the end even with concurrent writers.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= std::size_t(n);
  }
  ::close(fd);
}

void write(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  if (!AppIdentity::isTestProcess()) appendLine(fileURL(), line(text, now));
  if (mirrorsToEventLog(text)) {
    if (auto log = EventLog::shared()) log->append(LifeEvent(now, "lifecycle", std::nullopt, std::string(text)));
  }
}

}  // namespace LifecycleNote
