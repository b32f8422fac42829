/*
 * Runs a node executable as a child process and gives tests the means to question it. The
 * constructor forks, starts the program and waits for its first output line, from which
 * startValue() and the address readers take their values. waitExit() and stop() both reap the
 * child, keep its exit status and set pid_ to -1, so later calls answer from the stored status.
 * The free functions work without a process object: they ask a node for its status over UDP, read
 * integers from the answer, make room for sockets, and handle files.
 */
#include "nodeprog/support/NodeProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "nodes/trust/Session.hpp"
#include "platform/Paths.hpp"

std::string NodeProcess::executable() {
#ifdef QUILLARY_NODE_EXE
  return QUILLARY_NODE_EXE;
#else
  // execv() does not search PATH, so this bare name is looked up in the working directory.
  return "quillary-node";
#endif
}

NodeProcess::NodeProcess(std::vector<std::string> args, const std::string& stderrPath) {
  int out[2];
  // An early return leaves pid_ at -1 and the start line empty, so started() is false and stop()
  // has nothing to signal.
  if (::pipe(out) != 0) return;
  std::string exe = executable();
  // The pointers refer to exe and args, which must stay unchanged until execv(). The list is built
  // before fork() because allocating in the child of a process with several threads can deadlock.
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    if (!stderrPath.empty()) {
      // When the file cannot be opened, the child keeps the test's standard error.
      int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
    }
    ::close(out[0]);
    ::close(out[1]);
    ::execv(exe.c_str(), argv.data());
    // _exit() rather than exit(), so the child does not run the test's exit handlers or flush its
    // copied output buffers. Status 127 is what a failed execv() leaves for waitExit().
    _exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  // Read the first line (up to 10 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline && text.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked even when the child prints
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file means the child has closed its output, for instance because it exited. It can be
    // seen because the parent closed its own write end above; otherwise a failed start would take
    // the full 10 s.
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  const auto nl = text.find('\n');
  // Text without a newline is not taken as a start line, so a child that died halfway through it
  // counts as not started.
  if (nl != std::string::npos) startLine_ = text.substr(0, nl);
}

NodeProcess::~NodeProcess() { stop(); }

std::optional<std::string> NodeProcess::startValue(const std::string& key) const {
  // The leading space keeps a key from matching the tail of a longer one, so the line's first word
  // cannot be looked up.
  const std::string k = " " + key + "=";
  auto at = startLine_.find(k);
  if (at == std::string::npos) return std::nullopt;
  at += k.size();
  // For the last value find() gives npos, and the huge length that results makes substr() stop at
  // the end of the line.
  return startLine_.substr(at, startLine_.find(' ', at) - at);
}

std::optional<UdpAddress> NodeProcess::audioAddress() const {
  auto v = startValue("audio");
  if (!v) return std::nullopt;
  auto colon = v->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  // std::stoi throws when the text after the colon does not begin with a number.
  return UdpAddress::parse(v->substr(0, colon), uint16_t(std::stoi(v->substr(colon + 1))));
}

std::optional<int> NodeProcess::waitExit(int timeoutMs) {
  if (pid_ <= 0) return exitStatus_;
  // The child is checked before the first sleep, so a time-out of 0 still looks once; 25 looks at
  // 0, 10 and 20 ms.
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the id may be given to another process, so it must not be signalled again.
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

int NodeProcess::stop() {
  if (pid_ <= 0) return exitStatus_;
  ::kill(pid_, SIGTERM);
  if (auto s = waitExit(5000)) return *s;
  ::kill(pid_, SIGKILL);
  // This wait blocks, so the killed child is reaped before the object goes away.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  exitStatus_ = -1;
  return exitStatus_;
}

std::optional<std::string> queryStatus(const UdpAddress& node) {
  auto s = UdpSocket::open();
  if (!s) return std::nullopt;
  s->setReceiveTimeout(800'000);
  static const uint8_t stat[4] = {'S', 'T', 'A', 'T'};
  if (!s->sendTo(node, stat)) return std::nullopt;
  uint8_t buf[1024];
  auto n = s->receive(buf);
  if (!n) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

std::optional<long long> statusValue(const std::string& line, const std::string& key) {
  // Padding lets a key at the very start of the line match too: "auth=1 sig=2" gives 1 for auth.
  const std::string padded = " " + line;
  const std::string k = " " + key + "=";
  auto at = padded.find(k);
  if (at == std::string::npos) return std::nullopt;
  at += k.size();
  std::size_t end = at;
  while (end < padded.size() && (std::isdigit(static_cast<unsigned char>(padded[end])) || padded[end] == '-')) ++end;
  // A value that does not begin with a digit or a minus sign counts as absent.
  if (end == at) return std::nullopt;
  return std::stoll(padded.substr(at, end - at));
}

bool waitForKeyed(const UdpAddress& node, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto line = queryStatus(node);
    // A lost answer or an absent field compares unequal to 1 and leads to another try. The time is
    // checked after the query, so the node is asked at least once.
    if (line && statusValue(*line, "auth") == 1) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string whyNoRoomForSockets(int n) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
    return std::string("the descriptor limit (RLIMIT_NOFILE) cannot be read: ") + std::strerror(errno);
  // Keeps 256 descriptors beyond the sockets: 1,000 sockets need 1,256, so a soft limit of 1,024
  // would be raised.
  const rlim_t needed = rlim_t(n) + 256;
  if (files.rlim_cur >= needed) return {};
  // A process may raise its soft limit as far as the hard one without privileges.
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
    return std::string("the descriptor limit (RLIMIT_NOFILE) cannot be raised to its hard limit: ") +
           std::strerror(errno);
  if (files.rlim_cur >= needed) return {};
  return "the runner's hard descriptor limit (RLIMIT_NOFILE) is " + std::to_string(files.rlim_max) + ", below the " +
         std::to_string(needed) + " this case needs (" + std::to_string(n) +
         " sockets and the test's own); raise it (ulimit -Hn, LimitNOFILE=) to run the case";
}

std::optional<UdpAddress> NodeProcess::ifsAddress() const {
  auto v = startValue("ifs2");
  if (!v || *v == "off" || v->rfind(':') == std::string::npos) return std::nullopt;
  return UdpAddress::parse(v->substr(0, v->rfind(':')), uint16_t(std::stoi(v->substr(v->rfind(':') + 1))));
}

int drainDatagrams(const UdpSocket& s) {
  std::array<uint8_t, 2048> buf;
  int n = 0;
  while (s.receiveNow(buf)) ++n;
  return n;
}

std::string wholeFile(const std::filesystem::path& path) {
  std::string text;
  Paths::readFile(path, text);
  return text;
}

bool writeNodeStatics(const std::string& keyPath, const std::vector<uint8_t>& key) {
  const auto statics = NodeSession::derivedStatics(key, false);
  // When no statics can be derived, the && skips the write and no file is touched.
  return statics && Paths::writeFileAtomically(keyPath + ".noise", NodeSession::staticsText(*statics), 0600);
}
