#pragma once
// A stand-in network node for the sender tests: a port on 127.0.0.1 (a free one) and a thread
// that records every audio packet it receives (with its arrival time and whether it was sealed
// under the session key the node held then; a sealed one is recorded opened), answers
// "TIMQ"/"TIMS" with "TIMR" (signed when it holds a key and the request was signed) and "STAT"
// with its status line. As the node program does, the port is split: the time and status
// requests reach a socket of their own, answered by a thread of their own the moment they land,
// never behind a backlog of audio (a loaded machine would otherwise delay every reply by the
// time the audio ahead of it takes). Its clock is the host clock plus offsetUs. It can hand what
// it would play to the test.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/UdpSocket.hpp"

class LoopbackStreamNode {
 public:
  struct Config {
    double offsetUs = 7'000'000;
    uint64_t playoutUs = 40'000;
    std::optional<NetNodeSign::Key> key;
    // With a long-term key the node speaks the host sessions (nodes/trust/Session.hpp) as the node
    // program does: it answers the handshake, then checks tags with the session's host-to-node
    // key, tags its answers with its node-to-host key and answers "STAS" with the tagged line.
    std::optional<std::vector<uint8_t>> longTermKey;
    bool answerTime = true;
    // The node holds each time reply this long and says it sent it when the request came: the
    // round trip looks holdReplyUs longer (a link whose every packet waits), but for the
    // replies revealHold names.
    int64_t holdReplyUs = 0;
    std::string statusLine;  // the answer to "STAT" (none when empty)
    // What the node plays: the first lane of every audio packet, on the node's thread, with the
    // host time (µs) its first frame plays at (a timed packet's playout time on the node's clock
    // taken back to the host clock; an untimed one's arrival plus playoutUs).
    std::function<void(double hostUs, const float* samples, int frames)> onPlay;
  };
  struct Packet {
    std::vector<uint8_t> bytes;
    NodeWire::AudioPacketView view;  // its bytes point into `bytes`
    double arrivalUs = 0;            // host time (the kernel's receive stamp)
    bool tagValid = false;
  };

  explicit LoopbackStreamNode(Config config);
  ~LoopbackStreamNode();

  UdpAddress address() const { return address_; }
  uint16_t port() const { return address_.port; }
  // A copy of the packets so far, in arrival order.
  std::vector<Packet> packets() const;
  std::size_t packetCount() const;
  // Whether every datagram that had reached the node's socket when it was called has been taken
  // in: the socket's queue was empty, and the node's thread came back to its wait since (waited
  // for, at most one poll's 20 ms). A thread held off the processor on a loaded machine may still
  // have a backlog when the count has not moved for a while.
  bool drained() const;
  int timeRequests() const { return timeRequests_.load(); }
  double nodeTimeUs(double hostUs) const { return hostUs + config_.offsetUs; }
  // The next `replies` time replies say when they really left: their round trips look
  // holdReplyUs quicker than the others (unusually quick ones). The time replies sent before them.
  int revealHold(int replies);
  // Every datagram as it came (in the order of the kernel's arrival stamps, across both
  // sockets): what it was ('A' audio, 'T' time request, 'S' status request), its type-of-service
  // byte and its source port.
  struct Arrival {
    char kind = 0;
    int tos = -1;
    uint16_t fromPort = 0;
    double arrivalUs = 0;
  };
  std::vector<Arrival> arrivalsInOrder() const;
  // Replaces the key the node checks tags with and signs its replies with.
  void setKey(std::optional<NetNodeSign::Key> key);
  // Replaces the answer to "STAT".
  void setStatusLine(std::string line);

 private:
  // Takes and answers the datagrams of one socket until the node stops; audio counts its turns.
  void run(UdpSocket& socket, bool audio);

  Config config_;
  UdpSocket socket_;    // audio, and every datagram when the port could not be split
  UdpSocket requests_;  // time and status requests (not open when the port could not be split)
  UdpAddress address_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> raw_;
  std::vector<double> arrivals_;
  std::vector<bool> tagValid_;
  // The session keys toNode and toHost make, named (sid) as record names its session.
  static std::optional<NodeSession::Keys> keysNamedBy(std::span<const uint8_t> record, const NetNodeSign::Key& toNode,
                                                      const NetNodeSign::Key& toHost);
  std::optional<NetNodeSign::Key> key_;
  std::optional<NetNodeSign::Key> replyKey_;  // the session's answer key (key_ answers without one)
  // Whether a datagram was the session's handshake or status request (answered when it was).
  bool answerSession(UdpSocket& socket, std::span<const uint8_t> bytes, const UdpAddress& from,
                     const std::string& statusLine);
  uint64_t newestStamp_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> waits_{0};  // the audio thread's returns to its wait
  std::atomic<int> timeRequests_{0};
  std::atomic<int> timeReplies_{0};
  std::atomic<int> revealAt_{-1};  // the first time reply that tells its hold …
  std::atomic<int> revealCount_{0};  // … and how many do
  std::vector<Arrival> order_;
  std::thread thread_;
  std::thread requestThread_;
};
