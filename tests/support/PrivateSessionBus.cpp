#include "support/PrivateSessionBus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

PrivateSessionBus::PrivateSessionBus() {
  std::map<std::string, std::string> env{
      {"HOME", (dir_ / "home").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"XDG_STATE_HOME", (dir_ / "state").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
  };
  for (const auto& [key, path] : env) std::filesystem::create_directories(path);
  ::chmod((dir_ / "runtime").c_str(), 0700);
  env["DBUS_SESSION_BUS_ADDRESS"] = "";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"}, env);
  if (auto line = daemon_->readLine(20)) address_ = *line;
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
  if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  daemon_.reset();
  if (previous_) setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
