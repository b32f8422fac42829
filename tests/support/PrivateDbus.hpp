#pragma once
// A private dbus-daemon for tests that need a system or session bus of their own. HOME and
// every XDG folder point into the given folder for the daemon and for this process (which
// then talks to the daemon like any client); the daemon is killed with the object.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
    EXPECT_TRUE(waitFor([&] { return fs::exists(socket); }, 20)) << ChildProcess::readText(folder / "dbus.log");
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
  std::string address_;
  pid_t pid_ = -1;
};
