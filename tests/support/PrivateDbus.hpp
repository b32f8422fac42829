#pragma once
// A private dbus-daemon for tests that need a system or session bus of their own. HOME and
// every XDG folder point into the given folder for the daemon and for this process (which
// then talks to the daemon like any client); the daemon is killed with the object.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/Waiting.hpp"

class PrivateDbus {
 public:
  explicit PrivateDbus(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const std::pair<const char*, const char*> dirs[] = {
        {"HOME", "home"},           {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto& [variable, name] : dirs) {
      fs::create_directories(folder / name);
      setenv(variable, (folder / name).c_str(), 1);
    }
    fs::permissions(folder / "runtime", fs::perms::owner_all);
    const fs::path socket = folder / "runtime" / "bus";
    address_ = "unix:path=" + socket.string();
    pid_ = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                               folder / "dbus.log");
    EXPECT_GT(pid_, 0);
    // Ready once the socket accepts a connection (it exists a moment before it listens).
    EXPECT_TRUE(waitFor([&] { return accepts(socket); }, 20)) << ChildProcess::readText(folder / "dbus.log");
  }
  ~PrivateDbus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDbus(const PrivateDbus&) = delete;
  PrivateDbus& operator=(const PrivateDbus&) = delete;

  const std::string& address() const { return address_; }

 private:
  static bool accepts(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  std::string address_;
  pid_t pid_ = -1;
};
