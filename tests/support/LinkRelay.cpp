#include "LinkRelay.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "platform/HostClock.hpp"
#include "platform/SerialQueue.hpp"

struct LinkRelay::Client {
  UdpAddress address;
  UdpSocket socket;  // towards the node
  uint64_t lastHeardNs = 0;
};

struct LinkRelay::Pending {
  uint64_t dueNs = 0;
  uint64_t order = 0;  // ties go out in the order they were offered
  int direction = 0;   // 0: to the node, 1: to the client
  std::shared_ptr<Client> client;
  std::vector<uint8_t> bytes;
  bool operator>(const Pending& o) const { return dueNs != o.dueNs ? dueNs > o.dueNs : order > o.order; }
};

LinkRelay::LinkRelay(UdpAddress node, WifiLinkProfile profile, uint64_t seed, double firstStallAfterS)
    : node_(node), profile_(std::move(profile)), seed_(seed), firstStallAfterS_(firstStallAfterS) {}

LinkRelay::~LinkRelay() { stop(); }

bool LinkRelay::start(std::string* error) {
  auto front = UdpSocket::bound(UdpAddress::loopback(0), error);
  if (!front) return false;
  front_ = std::move(*front);
  address_ = *front_.localAddress();
  firstStallUs_ = HostClock::toMicros(HostClock::now()) + firstStallAfterS_ * 1e6;
  thread_ = std::thread([this] { run(); });
  return true;
}

void LinkRelay::stallAfter(double afterS) {
  firstStallUs_.store(HostClock::toMicros(HostClock::now()) + afterS * 1e6);
  stallsMoved_.store(true);
}

void LinkRelay::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

LinkRelay::Counts LinkRelay::counts(int direction) const {
  std::lock_guard<std::mutex> g(countsMutex_);
  return counts_[direction];
}

std::vector<std::pair<uint64_t, uint64_t>> LinkRelay::stallsBetween(uint64_t fromNs, uint64_t toNs) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (profile_.stallEveryUs <= 0) return out;
  const double every = profile_.stallEveryUs * 1000, first = firstStallUs_.load() * 1000;
  const double k0 = std::max(0.0, std::ceil((double(fromNs) - first) / every));
  for (double k = k0;; ++k) {
    const double begin = first + k * every;
    if (begin >= double(toNs)) break;
    out.emplace_back(uint64_t(begin), uint64_t(begin + profile_.stallUs * 1000));
  }
  return out;
}

void LinkRelay::run() {
  setCurrentThreadName("test.relay");
  // Real-time when allowed: on a loaded machine a normal thread wakes milliseconds late, and the
  // relay would add that to every datagram on top of its profile.
  sched_param sp{};
  sp.sched_priority = 70;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  WifiLink links[2] = {WifiLink(profile_, seed_, firstStallUs_), WifiLink(profile_, seed_ ^ 0x5EED5EEDull, firstStallUs_)};
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<Pending> queue;  // a min-heap on (dueNs, order)
  uint64_t order = 0;
  std::array<uint8_t, 2048> buffer{};

  auto offer = [&](int direction, const std::shared_ptr<Client>& client, std::size_t n, uint64_t nowNs) {
    const WifiLink::Fate fate = links[direction].offer(HostClock::toMicros(nowNs));
    if (direction == 0 && watchToNode_) watchToNode_({buffer.data(), n}, fate.copies > 0);
    {
      std::lock_guard<std::mutex> g(countsMutex_);
      counts_[direction].offered += 1;
      counts_[direction].lost += fate.copies == 0 ? 1 : 0;
      counts_[direction].duplicated += fate.copies == 2 ? 1 : 0;
    }
    for (int c = 0; c < fate.copies; ++c) {
      queue.push_back({HostClock::fromMicros(fate.deliverUs[c]), order++, direction, client,
                       std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(n))});
      std::push_heap(queue.begin(), queue.end(), std::greater<>());
    }
  };

  std::vector<pollfd> fds;
  while (!stop_.load()) {
    if (stallsMoved_.exchange(false))
      for (WifiLink& link : links) link.setFirstStall(firstStallUs_.load());
    uint64_t now = HostClock::now();
    // Deliver what is due.
    while (!queue.empty() && queue.front().dueNs <= now) {
      std::pop_heap(queue.begin(), queue.end(), std::greater<>());
      Pending p = std::move(queue.back());
      queue.pop_back();
      const bool sent = p.direction == 0 ? p.client->socket.sendTo(node_, p.bytes)
                                         : front_.sendTo(p.client->address, p.bytes);
      if (sent) {
        std::lock_guard<std::mutex> g(countsMutex_);
        counts_[p.direction].delivered += 1;
      }
    }
    // Forget clients silent for 10 s with nothing on their way.
    std::erase_if(clients, [&](const std::shared_ptr<Client>& c) {
      return now - c->lastHeardNs > 10 * HostClock::kNanosPerSecond && c.use_count() == 1;
    });

    fds.assign(1, pollfd{front_.fd(), POLLIN, 0});
    for (const auto& c : clients) fds.push_back(pollfd{c->socket.fd(), POLLIN, 0});
    uint64_t waitNs = 50'000'000;  // looks at stop_ at least this often
    if (!queue.empty()) waitNs = std::min(waitNs, queue.front().dueNs > now ? queue.front().dueNs - now : 0);
    const timespec ts{time_t(waitNs / HostClock::kNanosPerSecond), long(waitNs % HostClock::kNanosPerSecond)};
    if (::ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0) continue;
    now = HostClock::now();
    if (fds[0].revents & POLLIN) {
      UdpAddress from;
      while (auto n = front_.receiveNow(buffer, &from)) {
        auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c->address == from; });
        if (it == clients.end()) {
          auto socket = UdpSocket::open();
          if (!socket) continue;
          clients.push_back(std::make_shared<Client>(Client{from, std::move(*socket), now}));
          it = clients.end() - 1;
        }
        (*it)->lastHeardNs = now;
        offer(0, *it, *n, now);
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const auto& client = clients[i - 1];
      while (auto n = client->socket.receiveNow(buffer)) offer(1, client, *n, now);
    }
  }
}
