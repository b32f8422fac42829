// The PipeWire backend's tap watch: while our tap is the default output in place of the user's
// device, a small process of its own outlives this one. It waits on a socket whose other end only
// this process holds; when it ends without a word (this process died, whatever signal took it,
// SIGKILL included), it names the user's device as the configured default output again and takes
// the published latency off the tap, so the computer does not stay silent on a tap nobody reads.
// Leaving the tap the normal way sends the word first and the watch ends doing nothing.
//
// The watch is a script of the system shell, not a program file of ours, so tests and every
// launch mode have it whatever binary they are. The writes themselves are pw-metadata's.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Log.hpp"
#include "platform/Spawn.hpp"
#include "platform/audio/PipeWireImpl.hpp"

#include <nlohmann/json.hpp>

using namespace pwaudio;

namespace {

// pw-metadata on the PATH; empty when there is none.
std::string metadataTool() {
  const char* path = std::getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      const std::string candidate = folder + "/pw-metadata";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// The watch: /bin/sh with the socket as fd 3 and its words as $1...: pw-metadata, the tap's id,
// the latency key, then the user's device as JSON (without it the configured default is deleted).
// A word on the socket ends it doing nothing; the end of the socket without one (this process
// gone) runs both writes.
constexpr char kWatchScript[] =
    "trap '' INT TERM HUP PIPE QUIT\n"
    "w=; IFS= read -r w <&3; [ -n \"$w\" ] && exit 0\n"
    "if [ $# -ge 4 ]; then \"$1\" -n default 0 default.configured.audio.sink \"$4\" Spa:String:JSON\n"
    "else \"$1\" -n default -d 0 default.configured.audio.sink; fi\n"
    "exec \"$1\" -n default -d \"$2\" \"$3\"\n";

}  // namespace

void Impl::armTapWatch(const std::optional<std::string>& userOutput, uint32_t tapGlobal) {
  dismissTapWatch();
  const std::string tool = metadataTool();
  if (tool.empty()) {
    Log::line("audio", "pw-metadata is not installed: should the program end abruptly, the tap stays the default output.");
    return;
  }
  std::vector<std::string> words{"/bin/sh", "-c", kWatchScript, "sh", tool, std::to_string(tapGlobal), kLatencyKey};
  if (userOutput) words.push_back(nlohmann::json({{"name", *userOutput}}).dump());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // Spawned, not forked: a fork would mark every page of this process copy-on-write, and the audio
  // thread, writing its buffers, would copy them one fault at a time (tens of milliseconds in the
  // cycles after it). The watch leaves this process's session, so a Ctrl-C or a group kill is not
  // for it.
  platform::SpawnOptions options;
  options.nullStdio = true;
  options.fd3 = fds[0];
  options.newSession = true;
  const pid_t pid = platform::spawnProcess(words, options);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    Log::line("audio", "The tap watch could not be started: should the program end abruptly, the tap stays the default output.");
    return;
  }
  tapWatchFd = fds[1];
  tapWatchPid = pid;
}

void Impl::dismissTapWatch() {
  if (tapWatchFd < 0) return;
  const char word = 'q';
  ssize_t sent = 0;
  do {
    sent = ::send(tapWatchFd, &word, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::close(tapWatchFd);
  tapWatchFd = -1;
  // The watch ends at once on the word; it is reaped here so that no zombie stays.
  int status = 0;
  while (::waitpid(tapWatchPid, &status, 0) < 0 && errno == EINTR) {
  }
  tapWatchPid = -1;
}
