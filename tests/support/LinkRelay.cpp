#include "LinkRelay.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "platform/HostClock.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/UdpPacketInfo.hpp"

struct LinkRelay::Client {
  UdpAddress address;
  UdpSocket socket;  // towards the node
  uint64_t lastHeardNs = 0;  // the thread towards the node's
};

struct LinkRelay::Pending {
  uint64_t dueNs = 0;
  uint64_t order = 0;  // ties go out in the order they were offered
  bool timeSync = false;
  std::shared_ptr<Client> client;
  std::vector<uint8_t> bytes;
  bool operator>(const Pending& o) const { return dueNs != o.dueNs ? dueNs > o.dueNs : order > o.order; }
};

LinkRelay::LinkRelay(UdpAddress node, WifiLinkProfile profile, uint64_t seed, double firstStallAfterS)
    : node_(node), profile_(std::move(profile)), seed_(seed), firstStallAfterS_(firstStallAfterS) {
  for (auto& direction : late_)
    for (auto& late : direction) late.assign(kLateBuckets, 0);
}

LinkRelay::~LinkRelay() {
  stop();
  if (clientsChanged_ >= 0) ::close(clientsChanged_);
}

bool LinkRelay::start(std::string* error) {
  auto front = UdpSocket::bound(UdpAddress::loopback(0), error);
  if (!front) return false;
  front_ = std::move(*front);
  UdpPacketInfo::enable(front_.fd(), true);
  UdpPacketInfo::enableTos(front_.fd());
  address_ = *front_.localAddress();
  clientsChanged_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (clientsChanged_ < 0) {
    if (error) *error = "the relay could not make its eventfd";
    return false;
  }
  firstStallUs_ = HostClock::toMicros(HostClock::now()) + firstStallAfterS_ * 1e6;
  for (int d = 0; d < 2; ++d) threads_[d] = std::thread([this, d] { run(d); });
  return true;
}

void LinkRelay::stallAfter(double afterS) {
  firstStallUs_.store(HostClock::toMicros(HostClock::now()) + afterS * 1e6);
  stallsMoved_.fetch_add(1);
}

void LinkRelay::stop() {
  stop_.store(true);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::string LinkRelay::scheduling() const {
  std::lock_guard<std::mutex> g(schedulingMutex_);
  if (scheduling_[0] == scheduling_[1]) return scheduling_[0];
  return "to the node " + scheduling_[0] + "; back " + scheduling_[1];
}

LinkRelay::Counts LinkRelay::counts(int direction) const {
  std::lock_guard<std::mutex> g(countsMutex_);
  return counts_[direction];
}

LinkRelay::Lateness LinkRelay::lateness(int direction, bool timeSyncOnly) const {
  std::lock_guard<std::mutex> g(countsMutex_);
  std::vector<int64_t> late = late_[direction][1];
  double maxUs = lateMaxUs_[direction][1];
  if (!timeSyncOnly) {
    for (std::size_t i = 0; i < late.size(); ++i) late[i] += late_[direction][0][i];
    maxUs = std::max(maxUs, lateMaxUs_[direction][0]);
  }
  Lateness out;
  for (int64_t n : late) out.count += n;
  if (out.count == 0) return out;
  auto rank = [&](double q) {
    const int64_t want = std::max<int64_t>(1, int64_t(std::ceil(q * double(out.count))));
    int64_t seen = 0;
    for (std::size_t i = 0; i < late.size(); ++i)
      if ((seen += late[i]) >= want) return i + 1 == late.size() ? maxUs : double(i);
    return maxUs;
  };
  out.p50Us = rank(0.5);
  out.p99Us = rank(0.99);
  out.maxUs = maxUs;
  return out;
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

void LinkRelay::forgetSilentClients(uint64_t nowNs) {
  std::lock_guard<std::mutex> g(clientsMutex_);
  const auto gone = std::erase_if(clients_, [&](const std::shared_ptr<Client>& c) {
    return nowNs > c->lastHeardNs + 10 * HostClock::kNanosPerSecond;
  });
  if (gone == 0) return;
  clientsGeneration_.fetch_add(1);
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(clientsChanged_, &one, sizeof one);
}

void LinkRelay::run(int direction) {
  setCurrentThreadName(direction == 0 ? "test.relay.to" : "test.relay.back");
  // Real-time when allowed: on a loaded machine a normal thread wakes milliseconds late, past
  // the transit its deadlines allow for.
  // Where it cannot, it says so (scheduling()): a relay at normal priority adds tens of µs of its
  // own scheduling to a clean link's round trips on a loaded machine.
  sched_param sp{};
  sp.sched_priority = 70;
  const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  std::string said = refused == 0 ? "real-time (SCHED_FIFO 70)"
                                  : "normal priority: real-time refused (errno " + std::to_string(refused) + ")";
  if (cpu_ >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_, &set);
    const int notPinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    said += notPinned == 0 ? " on CPU " + std::to_string(cpu_)
                           : ", not pinned to CPU " + std::to_string(cpu_) + " (errno " + std::to_string(notPinned) + ")";
  } else {
    said += ", on any CPU";
  }
  {
    std::lock_guard<std::mutex> g(schedulingMutex_);
    scheduling_[direction] = said;
  }
  WifiLink link(profile_, direction == 0 ? seed_ : seed_ ^ 0x5EED5EEDull, firstStallUs_);
  uint64_t stallsSeen = 0;
  std::vector<Pending> queue;  // a min-heap on (dueNs, order)
  uint64_t order = 0;
  std::array<uint8_t, 2048> buffer{};
  UdpPacketInfo::WallLeadKeeper lead;
  const uint64_t transitNs = HostClock::fromMicros(kTransitUs), spinNs = HostClock::fromMicros(kSpinUs),
                 stepAsideNs = HostClock::fromMicros(kStepAsideUs);
  std::vector<std::shared_ptr<Client>> clients;  // the thread back's copy
  uint64_t clientsSeen = ~0ull;
  // The link takes its offers in rising time, and each arrival here is taken no earlier than the
  // one before: the datagrams of one segmented send come with arrival stamps alike or up to a µs
  // apart either way (the kernel stamps them together, and each is moved from the wall clock to
  // host time on its own).
  uint64_t lastArrivalNs = 0;

  // Each datagram waits in the queue its mark chooses (WifiLink: the voice category's or the
  // rest's), as a Wi-Fi station's and an access point's queues take it.
  auto offer = [&](const std::shared_ptr<Client>& client, std::size_t n, uint64_t arrivalNs, int tos) {
    arrivalNs = lastArrivalNs = std::max(arrivalNs, lastArrivalNs);
    const WifiLink::Fate fate = link.offer(HostClock::toMicros(arrivalNs), WifiLink::queueOfTos(tos));
    const bool timeSync = n >= 4 && buffer[0] == 'T' && buffer[1] == 'I' && buffer[2] == 'M';
    // Due the profile's delay after the arrival stamp (never counted from when this thread woke),
    // in the order the link delivers.
    uint64_t dueNs[2] = {};
    for (int c = 0; c < fate.copies; ++c) dueNs[c] = transitNs + HostClock::fromMicros(fate.deliverUs[c]);
    if (watch_) watch_(direction, {buffer.data(), n}, arrivalNs, dueNs[0]);
    {
      std::lock_guard<std::mutex> g(countsMutex_);
      counts_[direction].offered += 1;
      counts_[direction].lost += fate.copies == 0 ? 1 : 0;
      counts_[direction].duplicated += fate.copies == 2 ? 1 : 0;
    }
    for (int c = 0; c < fate.copies; ++c) {
      queue.push_back({dueNs[c], order++, timeSync, client, std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(n))});
      std::push_heap(queue.begin(), queue.end(), std::greater<>());
    }
  };

  auto deliver = [&](const Pending& p) {
    const double lateUs = HostClock::toMicros(HostClock::now() - p.dueNs);
    const bool sent = direction == 0 ? p.client->socket.sendTo(node_, p.bytes) : front_.sendTo(p.client->address, p.bytes);
    std::lock_guard<std::mutex> g(countsMutex_);
    counts_[direction].delivered += sent ? 1 : 0;
    late_[direction][p.timeSync][std::size_t(std::clamp(lateUs, 0.0, double(kLateBuckets - 1)))] += 1;
    lateMaxUs_[direction][p.timeSync] = std::max(lateMaxUs_[direction][p.timeSync], lateUs);
  };

  std::vector<pollfd> fds;
  while (!stop_.load()) {
    if (const uint64_t moved = stallsMoved_.load(); moved != stallsSeen) {
      stallsSeen = moved;
      link.setFirstStall(firstStallUs_.load());
    }
    uint64_t now = HostClock::now();
    // When the spin to the next deadline begins: kTransitUs before a time-sync datagram's,
    // kSpinUs before another's.
    uint64_t spinFromNs = ~0ull;
    for (const Pending& p : queue) spinFromNs = std::min(spinFromNs, p.dueNs - (p.timeSync ? transitNs : spinNs));
    if (spinFromNs <= now) {
      // Spin to the deadline, then send everything due. A time-sync datagram due within
      // kStepAsideUs after the first goes first, at its own deadline, and the others right after
      // it: a send takes several µs, and it would otherwise wait behind theirs.
      uint64_t deadline = queue.front().dueNs;
      auto sync = queue.end();
      for (auto it = queue.begin(); it != queue.end(); ++it)
        if (it->timeSync && it->dueNs <= deadline + stepAsideNs && (sync == queue.end() || *sync > *it)) sync = it;
      if (sync != queue.end()) deadline = sync->dueNs;
      // A long spin (a time-sync datagram's) yields until its last kSpinUs: the other direction's
      // thread has the same priority, and may be waiting for this processor.
      while ((now = HostClock::now()) < deadline)
        if (deadline - now > spinNs) sched_yield();
      if (sync != queue.end()) {
        Pending p = std::move(*sync);
        queue.erase(sync);
        std::make_heap(queue.begin(), queue.end(), std::greater<>());
        deliver(p);
      }
      while (!queue.empty() && queue.front().dueNs <= now) {
        std::pop_heap(queue.begin(), queue.end(), std::greater<>());
        Pending p = std::move(queue.back());
        queue.pop_back();
        deliver(p);
      }
      continue;
    }

    if (direction == 0) {
      forgetSilentClients(now);
      fds.assign(1, pollfd{front_.fd(), POLLIN, 0});
    } else {
      if (const uint64_t g = clientsGeneration_.load(); g != clientsSeen) {
        clientsSeen = g;
        std::lock_guard<std::mutex> lock(clientsMutex_);
        clients = clients_;
      }
      fds.assign(1, pollfd{clientsChanged_, POLLIN, 0});
      for (const auto& c : clients) fds.push_back(pollfd{c->socket.fd(), POLLIN, 0});
    }
    uint64_t waitNs = 50'000'000;  // looks at stop_ at least this often
    if (!queue.empty()) waitNs = std::min(waitNs, spinFromNs - now);
    const timespec ts{time_t(waitNs / HostClock::kNanosPerSecond), long(waitNs % HostClock::kNanosPerSecond)};
    if (::ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0) continue;
    if (direction == 0) {
      while (auto got = UdpPacketInfo::receiveNow(front_.fd(), buffer, lead)) {
        const UdpAddress from = UdpAddress::fromSockaddr(got->from);
        const uint64_t arrivalNs = got->arrivalHostNs ? got->arrivalHostNs : HostClock::now();
        std::shared_ptr<Client> client;
        {
          std::lock_guard<std::mutex> g(clientsMutex_);
          auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->address == from; });
          if (it != clients_.end()) {
            client = *it;
          } else if (auto socket = UdpSocket::open()) {
            UdpPacketInfo::enable(socket->fd(), true);
            UdpPacketInfo::enableTos(socket->fd());
            client = std::make_shared<Client>(Client{from, std::move(*socket), arrivalNs});
            clients_.push_back(client);
            clientsGeneration_.fetch_add(1);
            const uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(clientsChanged_, &one, sizeof one);
          }
        }
        if (!client) continue;
        client->lastHeardNs = std::max(client->lastHeardNs, arrivalNs);
        offer(client, got->length, arrivalNs, got->tos);
      }
    } else {
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(clientsChanged_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const auto& client = clients[i - 1];
        while (auto got = UdpPacketInfo::receiveNow(client->socket.fd(), buffer, lead))
          offer(client, got->length, got->arrivalHostNs ? got->arrivalHostNs : HostClock::now(), got->tos);
      }
    }
  }
}
