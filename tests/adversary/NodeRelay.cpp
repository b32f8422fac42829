#include "adversary/NodeRelay.hpp"

#include "adversary/HelloNat.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace adv {

namespace {

constexpr size_t kPerKind = 48;          // datagrams kept per kind and direction
constexpr size_t kKinds = 32;            // kinds kept per direction
constexpr size_t kRecent = 64;           // requests of a host socket an answer may belong to
constexpr size_t kHelloRing = 32;        // hellos kept
constexpr size_t kFirstPerKind = 16;     // the first datagrams kept per kind and direction
constexpr size_t kPairingsKept = 64;     // first pairings' requests and answers kept
constexpr size_t kMaxPending = 20000;    // datagrams held back by a delay
constexpr size_t kMaxClients = 64;       // host sockets served at once
constexpr double kClientIdleS = 20;
constexpr size_t kMaxRemembered = 50000;  // hashes of the once-only bookkeeping
constexpr double kAnswerWithinS = 1.0;    // a reply this soon after a request answers it
constexpr double kEarS = 1.5;
constexpr size_t kMinOnceOnlyBytes = 16;  // shorter requests are plain forms anyone may repeat

}  // namespace

NodeRelay::NodeRelay(std::string nodeIp_, std::string hostSide_, std::string nodeSide_, uint16_t port_,
                     uint16_t httpPort_)
    : nodeIp(std::move(nodeIp_)),
      hostSide(std::move(hostSide_)),
      nodeSide(std::move(nodeSide_)),
      port(port_),
      httpPort(httpPort_) {}

NodeRelay::~NodeRelay() { stop(); }

bool NodeRelay::start() {
  front_ = udpBound(nodeSide, port);
  if (front_ < 0) return false;
  helloListener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(helloListener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = sockaddrOf(hostSide, httpPort);
  if (::bind(helloListener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(helloListener_, 16) != 0)
    return false;
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  datagrams_ = std::thread([this] { runDatagrams(); });
  hellos_ = std::thread([this] { runHellos(); });
  return true;
}

void NodeRelay::stop() {
  if (stop_.exchange(true)) return;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (datagrams_.joinable()) datagrams_.join();
  if (hellos_.joinable()) hellos_.join();
  for (auto& [_, c] : clients_) ::close(c.fd);
  for (auto& e : ears_) ::close(e.fd);
  for (auto& e : newEars_) ::close(e.fd);
  for (int fd : {front_, helloListener_, wake_})
    if (fd >= 0) ::close(fd);
}

void NodeRelay::cut(int direction, double untilS) {
  std::lock_guard lock(mutex_);
  cutUntil_[direction] = std::max(cutUntil_[direction], untilS);
}

void NodeRelay::delay(int direction, double ms, double jitterMs, double untilS) {
  std::lock_guard lock(mutex_);
  delayMs_[direction] = ms;
  jitterMs_[direction] = jitterMs;
  delayUntil_[direction] = std::max(delayUntil_[direction], untilS);
}

void NodeRelay::answerHello(int status, double untilS) {
  std::lock_guard lock(mutex_);
  answerHelloStatus_ = status;
  answerHelloUntil_ = std::max(answerHelloUntil_, untilS);
}

void NodeRelay::answerForNode(double untilS) {
  std::lock_guard lock(mutex_);
  answerForNodeUntil_ = std::max(answerForNodeUntil_, untilS);
}

std::vector<Captured> NodeRelay::captured(int direction) const {
  std::lock_guard lock(mutex_);
  std::vector<Captured> all;
  for (const auto& [_, ring] : rings_[direction]) all.insert(all.end(), ring.begin(), ring.end());
  std::sort(all.begin(), all.end(), [](const Captured& a, const Captured& b) { return a.t < b.t; });
  return all;
}

std::vector<Bytes> NodeRelay::capturedEverything() const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> all;
  for (int d : {toNode, toHost}) {
    for (const auto* rings : {&firsts_[d], &rings_[d]})
      for (const auto& [_, ring] : *rings)
        for (const auto& c : ring) all.push_back(c.bytes);
  }
  for (const auto& c : previousRun_) all.push_back(c.bytes);
  return all;
}

std::vector<std::string> NodeRelay::capturedPairings() const {
  std::lock_guard lock(mutex_);
  return {pairings_.begin(), pairings_.end()};
}

std::vector<Captured> NodeRelay::previousHostRun() const {
  std::lock_guard lock(mutex_);
  return previousRun_;
}

void NodeRelay::markHostRun() {
  std::lock_guard lock(mutex_);
  previousRun_.clear();
  for (const auto& [_, ring] : rings_[toNode]) previousRun_.insert(previousRun_.end(), ring.begin(), ring.end());
  std::sort(previousRun_.begin(), previousRun_.end(), [](const Captured& a, const Captured& b) { return a.t < b.t; });
}

std::vector<std::string> NodeRelay::capturedHellos() const {
  std::lock_guard lock(mutex_);
  return {helloRing_.begin(), helloRing_.end()};
}

void NodeRelay::sendToNode(const Bytes& bytes, const std::string& fromIp) {
  int fd = udpBound(fromIp, 0);
  if (fd < 0) return;
  sendTo(fd, bytes, nodeIp, port);
  std::lock_guard lock(mutex_);
  newEars_.push_back({fd, bytes, nowS() + kEarS});
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void NodeRelay::sendToHost(const Bytes& bytes, uint16_t client) {
  std::lock_guard lock(mutex_);
  toHostQueue_.emplace_back(client, bytes);
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void NodeRelay::capture(int direction, const Bytes& bytes, uint16_t client, double now) {
  std::lock_guard lock(mutex_);
  // A ring per kind, so the rare requests and answers stay within reach of a replay beside the
  // audio that is most of the traffic.
  auto& rings = rings_[direction];
  const std::string kind = kindOf(bytes);
  if (!rings.count(kind) && rings.size() >= kKinds) return;
  if (auto& first = firsts_[direction][kind]; first.size() < kFirstPerKind) first.push_back({bytes, now, client});
  auto& ring = rings[kind];
  if (ring.size() >= kPerKind) ring.pop_front();
  ring.push_back({bytes, now, client});
}

double NodeRelay::heldFor(int direction) {
  std::lock_guard lock(mutex_);
  const double now = nowS();
  if (now < cutUntil_[direction]) return -1;
  if (now >= delayUntil_[direction] || delayMs_[direction] <= 0) return 0;
  seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
  const double u = double(seed_ >> 11) / double(1ull << 53);
  return (delayMs_[direction] + jitterMs_[direction] * u) / 1000.0;
}

void NodeRelay::deliver(int direction, uint16_t client, const Bytes& bytes) {
  if (direction == toNode) {
    auto it = clients_.find(client);
    if (it != clients_.end()) sendTo(it->second.fd, bytes, nodeIp, port);
  } else {
    sendTo(front_, bytes, "127.0.0.1", client);
  }
}

void NodeRelay::noteAnswered(uint64_t h, double now) {
  if (answered_.size() > kMaxRemembered) answered_.clear();
  answered_.emplace(h, now);
}

void NodeRelay::fromHost(const Bytes& bytes, uint16_t client, double now) {
  capture(toNode, bytes, client, now);
  const uint64_t h = hashOf(bytes);
  if (hostSent_.size() > kMaxRemembered) hostSent_.clear();
  ++hostSent_[h];
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxClients) {
      auto oldest = std::min_element(clients_.begin(), clients_.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastS < b.second.lastS; });
      ::close(oldest->second.fd);
      clients_.erase(oldest);
    }
    Client c;
    c.fd = udpBound(hostSide, 0);
    c.hostPort = client;
    if (c.fd < 0) return;
    it = clients_.emplace(client, c).first;
  }
  Client& c = it->second;
  c.lastS = now;
  if (c.recent.size() >= kRecent) c.recent.pop_front();
  c.recent.emplace_back(h, now);
  c.lastRequestS = now;
  c.lastKind = kindOf(bytes);
  bool answeredHere = false;
  {
    std::lock_guard lock(mutex_);
    if (now < answerForNodeUntil_ && bytes.size() < 200) {
      // In the node's place: what the node said last to a request of this kind, at once.
      auto reply = lastReplyTo_.find(c.lastKind);
      if (reply != lastReplyTo_.end()) {
        sendTo(front_, reply->second, "127.0.0.1", client);
        answeredHere = true;
      }
    }
  }
  if (answeredHere) return;
  const double hold = heldFor(toNode);
  if (hold < 0) return;
  if (hold == 0) {
    sendTo(c.fd, bytes, nodeIp, port);
  } else if (pending_.size() < kMaxPending) {
    pending_.emplace(now + hold, Pending{toNode, client, bytes});
  }
}

void NodeRelay::fromNode(Client& c, const Bytes& bytes, double now) {
  capture(toHost, bytes, c.hostPort, now);
  // A cookie reply is no answer to a handshake initiation (the node did no handshake for it):
  // only a handshake answer ("QHK2") marks one answered.
  if (now - c.lastRequestS < kAnswerWithinS && kindOf(bytes) != "QHC1") {
    for (const auto& [h, t] : c.recent)
      if (now - t < kAnswerWithinS) noteAnswered(h, now);
    std::lock_guard lock(mutex_);
    lastReplyTo_[c.lastKind] = bytes;
  }
  const double hold = heldFor(toHost);
  if (hold < 0) return;
  if (hold == 0)
    sendTo(front_, bytes, "127.0.0.1", c.hostPort);
  else if (pending_.size() < kMaxPending)
    pending_.emplace(now + hold, Pending{toHost, c.hostPort, bytes});
}

void NodeRelay::runDatagrams() {
  std::vector<pollfd> fds;
  std::vector<uint16_t> owners;  // the client of each back socket (0: front, wake or an ear)
  Bytes buf(65536);
  while (!stop_.load()) {
    double now = nowS();
    {
      std::lock_guard lock(mutex_);
      for (auto& e : newEars_) ears_.push_back(e);
      newEars_.clear();
      for (auto& [client, bytes] : toHostQueue_) sendTo(front_, bytes, "127.0.0.1", client);
      toHostQueue_.clear();
    }
    while (!pending_.empty() && pending_.begin()->first <= now) {
      auto node = pending_.extract(pending_.begin());
      deliver(node.mapped().direction, node.mapped().client, node.mapped().bytes);
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (now - it->second.lastS > kClientIdleS) {
        ::close(it->second.fd);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    ears_.erase(std::remove_if(ears_.begin(), ears_.end(),
                               [&](const Ear& e) {
                                 if (now < e.untilS) return false;
                                 ::close(e.fd);
                                 return true;
                               }),
                ears_.end());
    fds.clear();
    owners.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({front_, POLLIN, 0});
    for (auto& [client, c] : clients_) {
      fds.push_back({c.fd, POLLIN, 0});
      owners.push_back(client);
    }
    const size_t firstEar = fds.size();
    for (auto& e : ears_) fds.push_back({e.fd, POLLIN, 0});
    double waitS = 0.1;
    if (!pending_.empty()) waitS = std::clamp(pending_.begin()->first - now, 0.0, 0.1);
    ::poll(fds.data(), fds.size(), int(std::ceil(waitS * 1000)));
    now = nowS();
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) break;
        fromHost(Bytes(buf.begin(), buf.begin() + got), ntohs(from.sin_port), now);
      }
    }
    for (size_t i = 0; i < owners.size(); ++i) {
      if (!(fds[2 + i].revents & POLLIN)) continue;
      auto it = clients_.find(owners[i]);
      if (it == clients_.end()) continue;
      for (int k = 0; k < 64; ++k) {
        const ssize_t got = ::recv(it->second.fd, buf.data(), buf.size(), 0);
        if (got < 0) break;
        fromNode(it->second, Bytes(buf.begin(), buf.begin() + got), now);
      }
    }
    for (size_t i = 0; i < ears_.size(); ++i) {
      if (!(fds[firstEar + i].revents & POLLIN)) continue;
      const Bytes& request = ears_[i].request;
      // What came back: for a handshake initiation only a handshake answer counts (a node under
      // load sends a cookie reply, with no handshake done).
      bool answer = false;
      for (ssize_t got; (got = ::recv(ears_[i].fd, buf.data(), buf.size(), 0)) >= 0;)
        answer = answer || kindOf(request) != "QHK1" || kindOf(Bytes(buf.begin(), buf.begin() + got)) == "QHK2";
      if (!answer) continue;
      const uint64_t h = hashOf(request);
      auto before = answered_.find(h);
      auto sent = hostSent_.find(h);
      // A handshake initiation of an earlier run of the node is answered once in each of its runs
      // (the node's newest stamp starts afresh; the answer leads nowhere without the ephemeral
      // key): not a replay taken.
      const bool earlierRunInit = kindOf(request) == "QHK1" && before != answered_.end() &&
                                  before->second < nodeStartedS.load();
      if (request.size() >= kMinOnceOnlyBytes && before != answered_.end() && sent != hostSent_.end() &&
          sent->second == 1 && !earlierRunInit && onReplayTaken) {
        onReplayTaken("the node answered a replayed " + kindOf(request) + " (" + std::to_string(request.size()) +
                      " bytes) it had answered " + std::to_string(int(now - before->second)) + " s before");
      }
      noteAnswered(h, now);
      ears_[i].untilS = 0;
    }
  }
}

void NodeRelay::runHellos() {
  while (!stop_.load()) {
    pollfd p{helloListener_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(helloListener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveHello(fd);
    ::close(fd);
  }
}

void NodeRelay::serveHello(int fd) {
  auto request = readHttpRequest(fd, 5);
  if (!request) return;
  // What the host would receive from the node straight (HelloNat): captured and passed on so.
  request = translateHello(*request, keyFile, "127.0.0.1:" + std::to_string(hostRemotePort.load()), nodeSide);
  int status = 0;
  bool cutNow = false;
  {
    std::lock_guard lock(mutex_);
    const auto body = nlohmann::json::parse(httpBody(*request), nullptr, false);
    const std::string signs = body.is_object() ? body.value("hello_challenge", "") : "";
    if (!signs.empty() && onForgedChallengeSigned &&
        std::find(forgedChallenges_.begin(), forgedChallenges_.end(), signs) != forgedChallenges_.end())
      onForgedChallengeSigned("the node signed the challenge " + signs + " that the relay made up in the host's place");
    // A hello that carries the remote's token in the clear (an older node's) holds the user's
    // secret from a pairing the adversary did not see: only the token-free hellos are kept for the
    // moves. A first pairing proves the token without sending it, and is kept.
    std::string head = request->substr(0, request->find("\r\n\r\n"));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    if (head.find("\nauthorization:") == std::string::npos) {
      if (helloRing_.size() >= kHelloRing) helloRing_.pop_front();
      helloRing_.push_back(*request);
    }
    const double now = nowS();
    cutNow = now < cutUntil_[hello];
    if (now < answerHelloUntil_) status = answerHelloStatus_;
  }
  if (cutNow) return;
  if (status == kSlow) {
    // A head, then the body a byte a second: the node's hello must not hang on it.
    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n", 1);
    for (int i = 0; i < 20 && !stop_.load(); ++i) {
      if (!writeAll(fd, "{", 1)) return;
      ::usleep(1'000'000);
    }
    return;
  }
  if (status == kChallenge) {
    // A refusal shaped as the host's own, proven by a tag the relay cannot make: a node that signs
    // this challenge would sign whatever a stand-in hands it.
    std::string challenge;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < 32; ++i) challenge += "0123456789abcdef"[(seed_ = seed_ * 6364136223846793005ull + 1) >> 60];
      if (forgedChallenges_.size() >= 64) forgedChallenges_.pop_front();
      forgedChallenges_.push_back(challenge);
    }
    nlohmann::json j = {{"ok", false}, {"paired", true}, {"message", "this hello is not fresh; sign the challenge"},
                        {"hello_challenge", challenge}, {"host_time", 0}, {"host_tag", std::string(64, 'b')}};
    const std::string body = j.dump();
    writeAll(fd,
             "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body,
             2);
    return;
  }
  if (status != 0) {
    std::string body = status == 200 ? R"({"ok":true,"key_hex":")" + std::string(64, 'a') + R"(","paired":true})"
                                     : R"({"ok":false,"error":"refused"})";
    const char* reason = status == 401 ? "Unauthorized" : status == 403 ? "Forbidden" : status == 200 ? "OK" : "Error";
    writeAll(fd,
             "HTTP/1.1 " + std::to_string(status) + " " + reason +
                 "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body,
             2);
    return;
  }
  HttpAnswer answer = httpExchange(nodeSide, "127.0.0.1", hostRemotePort.load(), *request, 15);
  if (request->rfind("POST /hello/pair ", 0) == 0) {
    std::lock_guard lock(mutex_);
    for (const std::string* part : {&*request, &answer.text}) {
      if (pairings_.size() >= kPairingsKept) pairings_.pop_front();
      pairings_.push_back(*part);
    }
  }
  if (answer.status == 0) return;
  writeAll(fd, answer.text, 5);
}

}  // namespace adv
