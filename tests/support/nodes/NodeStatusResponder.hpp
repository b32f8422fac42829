#pragma once
// A stand-in node for the status and interface-map queries: on each of its addresses one UDP
// socket answers "STAT" with a settable reply and one answers "IFS2" with a settable map
// (signed with a key when given). Every address uses the same two ports. One thread serves all
// sockets. Sockets are made in the constructor, so they belong to the network namespace of the
// thread that constructs the responder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.hpp"

class NodeStatusResponder {
 public:
  struct MapReply {
    bool answer = true;
    std::optional<std::string> eth;
    std::optional<std::string> wlan;
    std::optional<std::vector<uint8_t>> key;  // sign with "mac" when given
    bool wrongChallenge = false;
    bool upperCaseMac = false;
    bool wrongMac = false;
  };

  // Ports 0 pick free ones (the same on every address).
  explicit NodeStatusResponder(std::vector<std::string> addresses = {"127.0.0.1"}, uint16_t statPort = 0,
                               uint16_t netinfoPort = 0);
  ~NodeStatusResponder();

  uint16_t statPort() const { return statPort_; }
  uint16_t netinfoPort() const { return netinfoPort_; }

  // The bytes sent back to "STAT" (any bytes: too long, not UTF-8 ...).
  void setReply(std::string bytes);
  std::string reply() const;
  void setMap(MapReply map);
  // Whether the address answers at all (both queries).
  void setAnswering(const std::string& address, bool on);
  // Waits this long before each answer.
  void setDelayMs(int ms) { delayMs_ = ms; }
  // While held, every answer waits (the queries are still counted) until release() sends it.
  void hold();
  void release();
  // Sends the answers from another socket (another port) instead of the one asked.
  void setAnswerFromElsewhere(bool on) { fromElsewhere_ = on; }

  int statRequests() const { return statRequests_.load(); }
  int netinfoRequests() const { return netinfoRequests_.load(); }

 private:
  struct Endpoint {
    std::string address;
    UdpSocket stat;
    UdpSocket netinfo;
  };
  void run();
  void answerStat(const Endpoint& e);
  void answerNetinfo(const Endpoint& e);
  // Waits while the answers are held, and the delay.
  void beforeAnswer();

  std::vector<Endpoint> endpoints_;
  UdpSocket elsewhere_;
  uint16_t statPort_ = 0;
  uint16_t netinfoPort_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::string reply_ = "mode=1";
  MapReply map_;
  std::map<std::string, bool> answering_;
  std::atomic<int> delayMs_{0};
  std::atomic<bool> fromElsewhere_{false};
  std::atomic<int> statRequests_{0};
  std::atomic<int> netinfoRequests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
