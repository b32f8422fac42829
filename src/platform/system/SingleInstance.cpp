#include "platform/system/SingleInstance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace SingleInstance {

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "activate.sock";
// How long a later copy waits for the holder to write its id into a fresh lock file.
constexpr int kHolderReadAttempts = 50;
constexpr auto kHolderReadPause = std::chrono::milliseconds(20);
// The longest message read from one connection: anything longer is not the word.
constexpr std::size_t kMaxMessageBytes = 64;
// How long either side waits for the other's bytes (the holder's answer comes from its main loop).
constexpr timeval kReceiveLimit{3, 0};

// Sends all of text, giving up on any error (the peer went away).
void sendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

bool socketAddress(const std::filesystem::path& folder, sockaddr_un& address) {
  const std::string path = (folder / kSocketName).string();
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

pid_t readHolder(int fd) {
  for (int attempt = 0; attempt < kHolderReadAttempts; ++attempt) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n > 0) {
      char* end = nullptr;
      const long value = std::strtol(buffer, &end, 10);
      if (end != buffer && value > 0) return pid_t(value);
    }
    std::this_thread::sleep_for(kHolderReadPause);
  }
  return 0;
}

void listen(const std::filesystem::path& folder, std::function<std::string()> onActivate) {
  sockaddr_un address{};
  if (!socketAddress(folder, address)) return;
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return;
  // A socket file left by a copy that died is stale: this process holds the lock now.
  ::unlink(address.sun_path);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 4) != 0) {
    ::close(server);
    return;
  }
  ::chmod(address.sun_path, 0600);
  std::thread([server, onActivate = std::move(onActivate)] {
    for (;;) {
      const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &kReceiveLimit, sizeof kReceiveLimit);
      std::string message;
      char buffer[kMaxMessageBytes];
      while (message.size() <= kMaxMessageBytes) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(buffer, std::size_t(n));
      }
      if (message == kActivateWord && onActivate) sendAll(client, onActivate());
      ::close(client);
    }
  }).detach();
}

}  // namespace

Claim claim(const std::filesystem::path& folder, std::function<std::string()> onActivate) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  ::chmod(folder.c_str(), 0700);
  const int fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return {};
    }
    Claim held{Outcome::heldElsewhere, readHolder(fd)};
    ::close(fd);
    return held;
  }
  // Kept open (and so locked) for the life of the process.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  listen(folder, std::move(onActivate));
  return {Outcome::acquired, ::getpid()};
}

std::optional<std::string> sendActivate(const std::filesystem::path& folder) {
  sockaddr_un address{};
  if (!socketAddress(folder, address)) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::size_t length = std::strlen(kActivateWord);
    if (::send(fd, kActivateWord, length, MSG_NOSIGNAL) == ssize_t(length)) {
      // The end of the word: the holder reads until it, then answers and closes.
      ::shutdown(fd, SHUT_WR);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReceiveLimit, sizeof kReceiveLimit);
      answer.emplace();
      char buffer[256];
      while (answer->size() < kMaxAnswerBytes) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer->append(buffer, std::size_t(n));
      }
      if (answer->size() > kMaxAnswerBytes) answer->resize(kMaxAnswerBytes);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace SingleInstance
