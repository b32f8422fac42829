// The PipeWire backend's tap watch: while our tap is the default output in place of the user's
// device, a small process of its own outlives this one. It waits on a socket whose other end only
// this process holds; when it ends without a word (this process died, whatever signal took it,
// SIGKILL included), it names the user's device as the configured default output again and takes
// the published latency off the tap, so the computer does not stay silent on a tap nobody reads.
// Leaving the tap the normal way sends the word first and the watch ends doing nothing.
//
// The watch is forked, not started from a program file: tests and every launch mode run it from
// whatever binary they are. Between fork and exec the child makes only async-signal-safe calls,
// over argument lists made before the fork; the writes themselves are pw-metadata's.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Log.hpp"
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

// An argument list that stays valid in the forked child (it is made before the fork).
struct Command {
  std::vector<std::string> words;
  std::vector<char*> argv;
  explicit Command(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
  }
};

// The child's life after the fork: only async-signal-safe calls.
[[noreturn]] void watch(int readFd, const Command& restore, const Command& withdraw) {
  ::setsid();  // out of the program's process group: a Ctrl-C or a group kill is not for it
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::sigaction(s, &ignore, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  if (readFd != 3) {
    ::dup2(readFd, 3);
    readFd = 3;
  }
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  }
  ::close_range(4, ~0U, 0);
  char word = 0;
  ssize_t got = 0;
  do {
    got = ::read(readFd, &word, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) ::_exit(0);  // dismissed: the program left the tap itself
  const pid_t first = ::fork();
  if (first == 0) {
    ::execv(restore.argv[0], restore.argv.data());
    ::_exit(127);
  }
  if (first > 0) {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::execv(withdraw.argv[0], withdraw.argv.data());
  ::_exit(127);
}

}  // namespace

void Impl::armTapWatch(const std::optional<std::string>& userOutput, uint32_t tapGlobal) {
  dismissTapWatch();
  const std::string tool = metadataTool();
  if (tool.empty()) {
    Log::line("audio", "pw-metadata is not installed: should the program end abruptly, the tap stays the default output.");
    return;
  }
  std::vector<std::string> restoreWords{tool, "-n", "default"};
  if (userOutput) {
    restoreWords.insert(restoreWords.end(), {"0", "default.configured.audio.sink",
                                             nlohmann::json({{"name", *userOutput}}).dump(), "Spa:String:JSON"});
  } else {
    restoreWords.insert(restoreWords.end(), {"-d", "0", "default.configured.audio.sink"});
  }
  const Command restore(std::move(restoreWords));
  const Command withdraw({tool, "-n", "default", "-d", std::to_string(tapGlobal), kLatencyKey});
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) watch(fds[0], restore, withdraw);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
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
