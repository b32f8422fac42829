#include "model/LifecycleNote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>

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

namespace {

// Drops the oldest whole lines of file until it holds at most three quarters of capBytes. The
// newest lines are written to a temporary file that replaces the old one.
void trimOldest(const std::filesystem::path& file, std::uintmax_t capBytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::size_t keep = static_cast<std::size_t>(capBytes / 4 * 3);
  if (text.size() <= keep) return;
  std::size_t from = text.size() - keep;
  if (from > 0 && text[from - 1] != '\n') {
    const std::size_t lineEnd = text.find('\n', from);
    from = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
  }
  std::filesystem::path temporary = file;
  temporary += ".trim";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
  std::filesystem::rename(temporary, file, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

}  // namespace

void appendLine(const std::filesystem::path& file, std::string_view bytes, std::uintmax_t capBytes) {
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
  struct stat st {};
  const bool over = ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > capBytes;
  ::close(fd);
  if (over) trimOldest(file, capBytes);
}

void write(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  if (!AppIdentity::isTestProcess()) appendLine(fileURL(), line(text, now));
  if (mirrorsToEventLog(text)) {
    if (auto log = EventLog::shared()) log->append(LifeEvent(now, "lifecycle", std::nullopt, std::string(text)));
  }
}

}  // namespace LifecycleNote
