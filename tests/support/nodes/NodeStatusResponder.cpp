/*
 * Answers two kinds of UDP query, a status request and a signed network-info request, from one
 * background thread, on a pair of sockets for each address. The caller scripts the replies and
 * faults through setters while the thread runs. The mutex guards the reply, the map, the
 * per-address switches and the hold flag. Each answer is copied out under that mutex, then waits
 * out any hold or delay before it is sent, so a change made during the wait shows only in later
 * answers.
 */
#include "support/nodes/NodeStatusResponder.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "nodes/trust/Keys.hpp"
#include "platform/HmacSha256.hpp"

namespace {

std::optional<UdpSocket> bindAt(const std::string& address, uint16_t port) {
  auto a = UdpAddress::parse(address, port);
  if (!a) return std::nullopt;
  return UdpSocket::bound(*a);
}

uint16_t portOf(const UdpSocket& s) { return s.localAddress()->port; }

}  // namespace

// All addresses share one status port and one netinfo port. With port 0 the first address gets a
// free number, say 40001, and the next must bind 40001 too; if it can't, the whole set is dropped
// and the round starts over. An empty address list ends in the throw.
NodeStatusResponder::NodeStatusResponder(std::vector<std::string> addresses, uint16_t statPort,
                                         uint16_t netinfoPort) {
  // Ports picked on the first address may be taken on another: try again with fresh ones.
  for (int attempt = 0; attempt < 50 && endpoints_.empty(); ++attempt) {
    std::vector<Endpoint> made;
    uint16_t sp = statPort;
    uint16_t np = netinfoPort;
    bool ok = true;
    for (const auto& address : addresses) {
      auto s = bindAt(address, sp);
      auto n = s ? bindAt(address, np) : std::nullopt;
      if (!s || !n) {
        ok = false;
        break;
      }
      sp = portOf(*s);
      np = portOf(*n);
      made.push_back(Endpoint{address, std::move(*s), std::move(*n)});
    }
    if (ok) {
      endpoints_ = std::move(made);
      statPort_ = sp;
      netinfoPort_ = np;
    }
  }
  if (endpoints_.empty()) throw std::runtime_error("responder: cannot bind its sockets");
  for (const auto& e : endpoints_) answering_[e.address] = true;
  elsewhere_ = std::move(*bindAt(addresses.front(), 0));
  // Started last, because the thread reads the endpoints and switches filled in above.
  thread_ = std::thread([this] { run(); });
}

// The stop flag is set before the release, so a thread woken from a hold finishes its answer and
// then leaves its loop. The join can last as long as the set delay.
NodeStatusResponder::~NodeStatusResponder() {
  stop_ = true;
  release();
  thread_.join();
}

void NodeStatusResponder::hold() {
  std::lock_guard<std::mutex> l(mutex_);
  held_ = true;
}

void NodeStatusResponder::release() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

// Called without the mutex held, since it blocks the answering thread; queries on every address
// wait meanwhile.
void NodeStatusResponder::beforeAnswer() {
  {
    std::unique_lock<std::mutex> l(mutex_);
    released_.wait(l, [this] { return !held_; });
  }
  if (int d = delayMs_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
}

void NodeStatusResponder::setReply(std::string bytes) {
  std::lock_guard<std::mutex> l(mutex_);
  reply_ = std::move(bytes);
}

std::string NodeStatusResponder::reply() const {
  std::lock_guard<std::mutex> l(mutex_);
  return reply_;
}

void NodeStatusResponder::setMap(MapReply map) {
  std::lock_guard<std::mutex> l(mutex_);
  map_ = std::move(map);
}

void NodeStatusResponder::setAnswering(const std::string& address, bool on) {
  std::lock_guard<std::mutex> l(mutex_);
  answering_[address] = on;
}

void NodeStatusResponder::run() {
  std::vector<pollfd> fds;
  for (const auto& e : endpoints_) {
    fds.push_back({e.stat.fd(), POLLIN, 0});
    fds.push_back({e.netinfo.fd(), POLLIN, 0});
  }
  while (!stop_) {
    for (auto& f : fds) f.revents = 0;
    // The 20 ms timeout bounds how long an idle thread takes to notice the stop flag.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Sockets were added in pairs, status first: index 3 is the netinfo socket of endpoint 1.
      const Endpoint& e = endpoints_[i / 2];
      if (i % 2 == 0) {
        answerStat(e);
      } else {
        answerNetinfo(e);
      }
    }
  }
}

void NodeStatusResponder::answerStat(const Endpoint& e) {
  std::array<uint8_t, 64> buf{};
  UdpAddress from;
  auto n = e.stat.receiveNow(buf, &from);
  if (!n || *n != 4 || std::string(buf.begin(), buf.begin() + 4) != "STAT") return;
  // Counted before the switch is checked, so requests to a silenced address count too.
  statRequests_ += 1;
  std::string reply;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (!answering_[e.address]) return;
    reply = reply_;
  }
  beforeAnswer();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  (fromElsewhere_ ? elsewhere_ : e.stat).sendTo(from, bytes);
}

void NodeStatusResponder::answerNetinfo(const Endpoint& e) {
  std::array<uint8_t, 64> buf{};
  UdpAddress from;
  auto n = e.netinfo.receiveNow(buf, &from);
  // Four tag bytes and a 16-byte challenge.
  if (!n || *n != 20 || std::string(buf.begin(), buf.begin() + 4) != "IFS2") return;
  netinfoRequests_ += 1;
  MapReply map;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (!answering_[e.address]) return;
    map = map_;
  }
  if (!map.answer) return;
  std::vector<uint8_t> challenge(buf.begin() + 4, buf.begin() + 20);
  // Spoils only the echoed copy; the MAC below still covers the challenge as received.
  if (map.wrongChallenge) challenge[0] ^= 0xff;
  nlohmann::json doc = nlohmann::json::object();
  doc["n"] = NetNode::hexLower(challenge);
  if (map.eth) doc["eth"] = *map.eth;
  if (map.wlan) doc["wlan"] = *map.wlan;
  if (map.key) {
    std::vector<uint8_t> message(buf.begin() + 4, buf.begin() + 20);
    if (map.eth) message.insert(message.end(), map.eth->begin(), map.eth->end());
    // The separator goes in even when an address is absent: eth "a" without wlan signs the
    // challenge followed by "a|".
    message.push_back('|');
    if (map.wlan) message.insert(message.end(), map.wlan->begin(), map.wlan->end());
    auto mac = hmacSha256(*map.key, message);
    if (map.wrongMac) mac[0] ^= 0x01;
    std::string hex = NetNode::hexLower(mac);
    if (map.upperCaseMac)
      for (auto& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    doc["mac"] = hex;
  }
  std::string text = doc.dump();
  beforeAnswer();
  (fromElsewhere_ ? elsewhere_ : e.netinfo)
      .sendTo(from, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
