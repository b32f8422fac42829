#include "TcpLinkRelay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/HostClock.hpp"
#include "support/LinkRelay.hpp"

struct TcpLinkRelay::Connection {
  int fds[2] = {-1, -1};  // the accepted client, the target
  ~Connection() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

namespace {

int loopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int TcpLinkRelay::listenOnLoopback(uint16_t* port) {
  const int fd = loopbackSocket();
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int TcpLinkRelay::connectToLoopback(uint16_t port) {
  const int fd = loopbackSocket();
  const sockaddr_in to = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

namespace {

bool writeAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

}  // namespace

TcpLinkRelay::TcpLinkRelay(uint16_t targetPort, WifiLinkProfile profile, uint64_t seed, double firstStallAfterS)
    : target_(targetPort), profile_(std::move(profile)), seed_(seed), firstStallAfterS_(firstStallAfterS) {}

TcpLinkRelay::~TcpLinkRelay() { stop(); }

bool TcpLinkRelay::start(std::string* error) {
  listener_ = listenOnLoopback(&port_);
  if (listener_ < 0) {
    if (error) *error = std::string("the TCP relay could not listen on loopback: ") + std::strerror(errno);
    return false;
  }
  firstStallUs_ = HostClock::toMicros(HostClock::now()) + firstStallAfterS_ * 1e6;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void TcpLinkRelay::stop() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    // A pump blocked on a peer that does not read wakes when its sockets shut.
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& c : connections_)
      for (int fd : c->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> g(mutex_);
  connections_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

TcpLinkRelay::Counts TcpLinkRelay::counts(int direction) const {
  std::lock_guard<std::mutex> g(mutex_);
  return counts_[direction];
}

void TcpLinkRelay::acceptLoop() {
  for (uint64_t index = 0; !stop_.load();) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto c = std::make_shared<Connection>();
    c->fds[0] = client;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fds[1] = connectToLoopback(target_);
    if (c->fds[1] < 0) continue;
    const uint64_t seed = seed_ * 1000 + index++ * 2;
    std::lock_guard<std::mutex> g(mutex_);
    counts_[0].connections += 1;
    counts_[1].connections += 1;
    connections_.push_back(c);
    for (int d = 0; d < 2; ++d) threads_.emplace_back([this, c, d, seed] { pump(c, d, seed + uint64_t(d)); });
  }
}

// Reads one side, holds each chunk until the link delivers it, writes it to the other side.
// Direction 0 reads the client and writes the target; 1 the other way.
void TcpLinkRelay::pump(std::shared_ptr<Connection> c, int direction, uint64_t seed) {
  // Real-time when allowed, as LinkRelay's threads: on a loaded machine a normal thread wakes
  // milliseconds late, which would add the machine's scheduling to the link's delays.
  sched_param sp{};
  sp.sched_priority = 70;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  const int from = c->fds[direction], to = c->fds[1 - direction];
  WifiLink link(profile_, seed, firstStallUs_);
  struct Chunk {
    uint64_t dueNs;
    std::vector<uint8_t> bytes;
  };
  std::deque<Chunk> queue;
  uint64_t lastDueNs = 0, lastArrivalNs = 0;
  const uint64_t transitNs = HostClock::fromMicros(LinkRelay::kTransitUs);
  std::vector<uint8_t> buffer(64 * 1024);
  bool readEnded = false, broken = false;
  while (!stop_.load() && !broken) {
    uint64_t now = HostClock::now();
    while (!queue.empty() && queue.front().dueNs <= now) {
      if (!writeAll(to, queue.front().bytes.data(), queue.front().bytes.size())) broken = true;
      queue.pop_front();
    }
    if (readEnded && queue.empty()) break;
    uint64_t waitNs = 50'000'000;
    if (!queue.empty()) waitNs = std::min(waitNs, queue.front().dueNs - now);
    const timespec ts{time_t(waitNs / HostClock::kNanosPerSecond), long(waitNs % HostClock::kNanosPerSecond)};
    pollfd p{from, short(readEnded ? 0 : POLLIN), 0};
    if (::ppoll(&p, 1, &ts, nullptr) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      readEnded = true;
      continue;
    }
    const uint64_t arrivalNs = lastArrivalNs = std::max(HostClock::now(), lastArrivalNs);
    const double offeredUs = HostClock::toMicros(arrivalNs);
    WifiLink::Fate fate = link.offer(offeredUs);
    const bool lost = fate.copies == 0;
    // A lost chunk goes again after the retransmission timeout, and takes what the link's base
    // delay takes then; everything read after it waits behind it.
    const double deliverUs = lost ? offeredUs + kRetransmitUs + profile_.baseDelayUs : fate.deliverUs[0];
    const uint64_t dueNs = lastDueNs = std::max(lastDueNs, transitNs + HostClock::fromMicros(deliverUs));
    queue.push_back({dueNs, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
    std::lock_guard<std::mutex> g(mutex_);
    counts_[direction].chunks += 1;
    counts_[direction].lost += lost ? 1 : 0;
    counts_[direction].bytes += n;
  }
  // The other side learns the end as TCP tells it: no more bytes; then, when both directions
  // ended, the connection is closed when the relay stops.
  ::shutdown(to, SHUT_WR);
  if (broken) ::shutdown(from, SHUT_RD);
}
