#pragma once
// NodeRelay: the adversary between the host and one node, on loopback. The host knows the node at
// nodeSide:port (the relay's front socket); the relay passes each datagram on to the node from a
// socket of that host socket's own, bound to hostSide (the address the node knows its host by),
// and the node's answers back from the front socket. The node's hellos go to hostSide:httpPort,
// where the relay passes each request on to the host's web remote from nodeSide, so the host
// takes nodeSide for the node's address. Everything is captured (bounded rings) and may be cut,
// delayed (and so reordered) or answered by the relay itself in the other side's place.
//
// Beside the rings of the newest datagrams it keeps what a recording of the whole run would: the
// first datagrams of each kind and direction, the traffic to the node of the host's run before
// its latest start (markHostRun), and every first pairing's HTTP exchange, requests and answers.
//
// It also watches what the adversary sends of its own (listen): an answer from the node to a
// request the node had answered before, which the host never repeated itself (so the request
// carries something that makes it once-only), is a replay taken: reported through onReplayTaken.
//
// One thread for the datagrams, one for the hellos; the controls and reads from any thread.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adversary/Net.hpp"

namespace adv {

struct Captured {
  Bytes bytes;
  double t = 0;
  uint16_t client = 0;  // the host socket's port (towards the node) or the one it went back to
};

class NodeRelay {
 public:
  enum Direction { toNode = 0, toHost = 1, hello = 2 };
  // What the relay answers a hello with in the host's place: an HTTP status (401, 403, 500; 200
  // with a body that names another key), kSlow (a head, then a byte a second), or kChallenge (a
  // refusal that hands the node a challenge of the relay's own under a made-up host_tag).
  static constexpr int kSlow = 1;
  static constexpr int kChallenge = 2;

  NodeRelay(std::string nodeIp, std::string hostSide, std::string nodeSide, uint16_t port, uint16_t httpPort);
  ~NodeRelay();
  bool start();
  void stop();

  // The controls: each holds until untilS (steady seconds).
  void cut(int direction, double untilS);
  void delay(int direction, double ms, double jitterMs, double untilS);
  void answerHello(int status, double untilS);
  void answerForNode(double untilS);

  std::vector<Captured> captured(int direction) const;
  std::vector<std::string> capturedHellos() const;
  // Everything kept of the datagrams, both directions: the first of each kind, the newest, and the
  // previous host run's.
  std::vector<Bytes> capturedEverything() const;
  // The first pairings' requests and answers as they crossed, in order.
  std::vector<std::string> capturedPairings() const;
  // The datagrams to the node of the host's run before its latest start, oldest first.
  std::vector<Captured> previousHostRun() const;
  // The host starts a new run: what went to the node so far is the previous run's.
  void markHostRun();

  // Sends bytes to the node from a socket of the adversary's own bound to fromIp, and watches it
  // for answers for a second and a half.
  void sendToNode(const Bytes& bytes, const std::string& fromIp);
  // Sends bytes to the host socket at client from the node's address as the host knows it.
  void sendToHost(const Bytes& bytes, uint16_t client);

  std::function<void(const std::string&)> onReplayTaken;
  // A hello that signs a challenge the relay made up in the host's place (the node signs only
  // its proven host's challenges).
  std::function<void(const std::string&)> onForgedChallengeSigned;
  // When the node's current run started (steady seconds; set by the world).
  std::atomic<double> nodeStartedS{0};
  // The node's key file, read only by the world's address translation of its hellos (HelloNat).
  std::filesystem::path keyFile;

  const std::string nodeIp, hostSide, nodeSide;
  const uint16_t port, httpPort;
  // The host's web remote, where the hellos go on (set before the host starts).
  std::atomic<uint16_t> hostRemotePort{0};

 private:
  struct Client {
    int fd = -1;
    uint16_t hostPort = 0;
    double lastS = 0;
    // Its latest requests (hash, time): an answer within a second may answer any of them.
    std::deque<std::pair<uint64_t, double>> recent;
    double lastRequestS = 0;
    std::string lastKind;
  };
  struct Pending {
    int direction;
    uint16_t client;
    Bytes bytes;
  };
  struct Ear {
    int fd;
    Bytes request;
    double untilS;
  };
  void runDatagrams();
  void runHellos();
  void serveHello(int fd);
  void fromHost(const Bytes& bytes, uint16_t client, double now);
  void fromNode(Client& c, const Bytes& bytes, double now);
  void deliver(int direction, uint16_t client, const Bytes& bytes);
  void noteAnswered(uint64_t h, double now);
  void capture(int direction, const Bytes& bytes, uint16_t client, double now);
  double heldFor(int direction);

  int front_ = -1, helloListener_ = -1, wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread datagrams_, hellos_;
  mutable std::mutex mutex_;
  double cutUntil_[3] = {0, 0, 0};
  double delayUntil_[2] = {0, 0}, delayMs_[2] = {0, 0}, jitterMs_[2] = {0, 0};
  double answerHelloUntil_ = 0, answerForNodeUntil_ = 0;
  int answerHelloStatus_ = 0;
  std::map<std::string, std::deque<Captured>> rings_[2];  // by kind
  std::deque<std::string> helloRing_;
  std::map<std::string, std::deque<Captured>> firsts_[2];  // by kind: the first of the run
  std::vector<Captured> previousRun_;
  std::deque<std::string> pairings_;
  std::deque<std::string> forgedChallenges_;
  std::map<uint16_t, Client> clients_;  // datagram thread only
  std::multimap<double, Pending> pending_;  // datagram thread only
  std::vector<Ear> ears_, newEars_;        // ears_: datagram thread; newEars_: under mutex_
  std::vector<std::pair<uint16_t, Bytes>> toHostQueue_;  // under mutex_
  std::unordered_map<uint64_t, int> hostSent_;       // datagram thread only
  std::unordered_map<uint64_t, double> answered_;    // datagram thread only
  std::map<std::string, Bytes> lastReplyTo_;         // request kind → reply (datagram thread)
  uint64_t seed_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace adv
