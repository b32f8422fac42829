#pragma once
// OwnBus: a D-Bus daemon of the test's own, started from a configuration file the test writes
// (session or system type), listening on a socket in a temporary folder that every local user
// may reach, and accepting every user. The desktop tests use it where a program of another
// user (a media player that refuses to run as root) or of another network namespace (the mDNS
// daemon) shares the bus with the test. The daemon is stopped when the object goes away.
#include <optional>
#include <string>

#include "support/PrivateSessionBus.hpp"
#include "support/TempDir.hpp"

class OwnBus {
 public:
  enum class Type { session, system };
  explicit OwnBus(Type type);

  // "unix:path=…"; empty when the daemon did not start (see output()).
  const std::string& address() const { return address_; }
  std::string output() const { return daemon_ ? daemon_->output() : std::string(); }
  // A folder beside the socket that every local user may read and enter.
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"quillary-ownbus"};
  std::optional<TestProgram> daemon_;
  std::string address_;
};

// Whether an executable file exists at path.
bool haveProgram(const std::string& path);
