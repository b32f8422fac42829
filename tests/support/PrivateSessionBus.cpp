#include "support/PrivateSessionBus.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

TestProgram::TestProgram(const std::vector<std::string>& argv) : out_(dir_ / "output") {
  pid_ = ChildProcess::start(argv, out_);
}

void TestProgram::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

PrivateSessionBus::PrivateSessionBus() {
  std::vector<std::string> argv{"env"};
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                          "XDG_RUNTIME_DIR"}) {
    auto folder = dir_ / var;
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    argv.push_back(std::string(var) + "=" + folder.string());
  }
  for (const char* arg : {"DBUS_SESSION_BUS_ADDRESS=", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                          "--print-address"}) {
    argv.emplace_back(arg);
  }
  daemon_.emplace(argv);
  // The address is the line that starts with the transport (the daemon may warn first).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (address_.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::string text = daemon_->output();
    for (std::size_t at = 0; at < text.size();) {
      auto nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      std::string line = text.substr(at, nl - at);
      if (line.starts_with("unix:")) address_ = line;
      at = nl + 1;
    }
    if (address_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
  if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  daemon_.reset();
  if (previous_) setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
