#pragma once
// World: the real programs the adversary attacks, each in a folder of its own under the run's
// folder: the host (quillary on the simulated audio system, offscreen, a looped tone playing
// into its tap, its web remote on a fixed port) and two or three keyed nodes (quillary-node
// playing into a capture FIFO the world reads, so "the node plays" is heard, not asked), each
// behind its NodeRelay and paired through the real hello at the start. Every program runs with
// the clock shim preloaded, so its wall clock can be stepped.
//
// The world also plays the service manager and the user: a node that ends is started again
// after a second unless its status is one the unit does not restart (2, 77, 78), which the user
// starts again after ten seconds (so a run goes on searching with every node); the array is
// started whenever the host is up and not playing; a node paired afresh comes back unrouted, and
// the user gives it its roles again. It reads what the user sees: the phone's state document, the
// node's sound, the files.
//
// Owner's thread, but for the ears (their own thread).
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adversary/NodeRelay.hpp"

namespace adv {

struct Programs {
  std::string host, node, shim;
};

// A node's entry as the phone's state document shows it.
struct Entry {
  std::string host, name;
  int port = 0;
  bool zone = false, playing = false;
  std::string zoneLag, jitterSet;  // as JSON text
  std::string text() const;
  bool sameAsked(const Entry& other) const;  // address, port, name, zone, jitter
};

struct HostView {
  bool ok = false;  // the document came
  bool live = false, canStart = false, starting = false;
  std::map<std::string, Entry> nodes;
};

// Something the unit saw: a program ended by itself.
struct Ending {
  int node = -1;  // -1: the host
  int status = 0;  // exit status, or -signal
  double t = 0;
};

class World {
 public:
  static constexpr int kNoRestart[] = {2, 77, 78};

  World(Programs programs, std::filesystem::path dir, int nodes);
  ~World();
  // Starts everything and pairs the nodes; false with a reason when the world cannot be made.
  bool start(std::string* error);
  void stop();

  int nodes() const { return int(nodes_.size()); }
  std::string uid(int i) const { return "net:adv" + std::to_string(i + 1); }
  NodeRelay& relay(int i);
  std::filesystem::path keyPath(int i) const;
  std::filesystem::path hostSupport() const { return dir_ / "host/data/Quillary"; }
  std::filesystem::path hostConfig() const { return dir_ / "host/config"; }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t hostPid() const { return host_.pid; }
  pid_t nodePid(int i) const;
  bool nodeDown(int i) const;

  // Restarts a program with the signal (SIGTERM or SIGKILL); the node's or the host's start time.
  void restartHost(int sig);
  void restartNode(int i, int sig);
  // The user forgets node i on the host (the phone's "nodeforget") and starts the node again with
  // --pair-afresh, which it keeps on its starts until its key file holds a new key; false when
  // the host did not forget it.
  bool pairAfresh(int i);
  // Whether node i is pairing afresh (its key file not replaced yet), and when it last finished
  // doing so (steady seconds; 0: never).
  bool pairingAfresh(int i) const { return nodes_[size_t(i)]->pairAfresh; }
  double pairedAfreshS(int i) const { return nodes_[size_t(i)]->pairedAfreshS; }
  // A node paired afresh is back unrouted (forgetting took its roles). The user gives it its roles
  // again: the phone has no command for roles, so the user quits the host, sets them as the
  // window's Tune saves them, and starts the host again. Whether that is still to come for node
  // i, and when it was last done (the host's start; steady seconds, 0: never).
  bool routingAgain(int i) const { return nodes_[size_t(i)]->routeDue; }
  double routedAgainS(int i) const { return nodes_[size_t(i)]->routedAgainS; }
  // Steps a program's wall clock to offsetS from the true one (node -1: the host).
  void setClockOffset(int node, double offsetS);
  double hostStartedS() const { return host_.startedS; }
  // When the host's phone remote first answered after its latest start (0: not yet): on a
  // loaded machine a program may take seconds to load before it runs at all.
  double hostReadyS() const { return hostReadyS_ >= host_.startedS ? hostReadyS_ : 0; }
  double nodeStartedS(int i) const;

  // Reaps what ended, starts again what the unit would, starts the array when it is not live,
  // and keeps the programs' own output files bounded. What ended by itself.
  std::vector<Ending> tick();
  HostView view();
  // When the node's sound was last heard (steady seconds; 0: never).
  double lastHeard(int i) const;
  // Resident memory of a process in KiB (0 when unknown).
  static long rssKiB(pid_t pid);
  std::string token() const { return token_; }
  // A request to the host's web remote, signed with the token by the host's clock.
  std::string signedRequest(const std::string& method, const std::string& path, const std::string& body);
  uint16_t remotePort() const { return remotePort_; }

 private:
  struct Proc {
    pid_t pid = -1;
    double startedS = 0;
    bool stopping = false;
    double restartAtS = 0;
    std::filesystem::path out;
  };
  struct Node {
    std::unique_ptr<NodeRelay> relay;
    Proc proc;
    std::string ip;
    uint16_t port = 0, httpPort = 0;
    int fifo = -1;
    std::filesystem::path tokenFile;
    std::atomic<double> heardS{0};
    bool endedForGood = false;
    bool pairAfresh = false;      // started with --pair-afresh until the key file changes
    std::string keyBefore;        // the key file's text when the pairing afresh began
    double pairedAfreshS = 0;
    bool routeDue = false;        // paired afresh, its roles not given back yet
    double routedAgainS = 0;
  };
  bool startHost(std::string* error);
  void routeAgain();
  void startNode(int i);
  void stopProc(Proc& p, int sig);
  void listen();
  void writeTone();
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::filesystem::path& out);

  Programs programs_;
  std::filesystem::path dir_;
  uint16_t remotePort_ = 0;
  std::string token_;
  Proc host_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<int, int*> clocks_;  // node (-1 host) → mapped offset cell (ns)
  std::atomic<bool> stopEars_{false};
  std::thread ears_;
  double lastStartPressS_ = 0;
  double hostReadyS_ = 0;
};

}  // namespace adv
