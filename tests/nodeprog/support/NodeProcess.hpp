#pragma once
// A quillary-node process started by a test: the real executable with the given arguments,
// its start line read from standard output (up to 10 s), stopped with SIGTERM (and killed if it
// does not end within 5 s) when the object goes away. Standard error goes to the test's, or to
// a file when one is named.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/UdpSocket.hpp"

class NodeProcess {
 public:
  // The executable under test.
  static std::string executable();

  explicit NodeProcess(std::vector<std::string> args, const std::string& stderrPath = "");
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Whether the start line came.
  bool started() const { return !startLine_.empty(); }
  const std::string& startLine() const { return startLine_; }
  // The process id (-1 when it could not be started or has been stopped).
  pid_t pid() const { return pid_; }
  // The value of key=value in the start line.
  std::optional<std::string> startValue(const std::string& key) const;
  // The audio port's address from the start line.
  std::optional<UdpAddress> audioAddress() const;
  // The interface-map listener's address from the start line's "ifs2=ip:port" (none when off).
  std::optional<UdpAddress> ifsAddress() const;

  // Stops it (SIGTERM) and answers its exit status; -1 when it did not end normally.
  int stop();
  // Waits for it to end by itself (up to timeoutMs); its exit status, or none when still running.
  std::optional<int> waitExit(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string startLine_;
};

// One "STAT" round trip (800 ms time-out); none without a reply.
std::optional<std::string> queryStatus(const UdpAddress& node);
// The integer after key= in a status line (the key matched at a token start); none when absent.
std::optional<long long> statusValue(const std::string& line, const std::string& key);

// Whether the node's status line comes to say "auth=1" within seconds: the node takes only signed
// audio (a first pairing's key is taken when the hello's answer comes, after the node started).
bool waitForKeyed(const UdpAddress& node, double seconds = 20);

// Raises this process's descriptor limit (RLIMIT_NOFILE) to its hard limit where it is short of
// n sockets more than a test's own few. Empty when the limit then holds them; otherwise what the
// runner lacks, for the skip of the one case that needs them.
std::string whyNoRoomForSockets(int n);

// The datagrams waiting on a socket, read without waiting; how many there were.
int drainDatagrams(const UdpSocket& s);

// Writes beside a node's key file the statics a pairing keeps there (KEY.noise, owner-only): the
// node pair and host key derived from the key, as the host derives them for a node it keeps no
// static for. A key file without them is of an older version, which the node upgrades at its
// next hello. False when they cannot be made or written.
bool writeNodeStatics(const std::string& keyPath, const std::vector<uint8_t>& key);

// A file's whole text (empty when it cannot be read).
std::string wholeFile(const std::filesystem::path& path);
