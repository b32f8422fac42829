// What the loopback relay of the link benches (LinkRelay) costs a time-sync round trip, beside
// plain loopback in the same run (run by hand, pinned like the sync benches):
//   build/bench/sync_relay_cost [--seconds S] [--profile NAME]   (defaults 10 and clean)
// A stand-in node answers probes with its kernel arrival stamp, then sends the answer's own kernel
// send stamp after it; a stand-in host sends a probe every 100 ms (kernel send stamp) beside a stream of
// 1,600 audio-sized datagrams a second on the same socket, as the host's sender does. Each probe
// gives the two legs (host send to node arrival, node send to host arrival) and the offset error a
// clock fit would take from it: half the legs' difference. The rounds alternate: direct, through
// the relay, direct, through the relay (S seconds each). Per round it prints the legs' p50 and p99,
// the offset error's signed median and p99 of its size, and through the relay what it added to
// each datagram beyond the profile's delay (its own lateness) both ways.
#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostClock.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "platform/UdpSocket.hpp"
#include "support/LinkRelay.hpp"
#include "support/Percentile.hpp"

namespace {

void realTime(int priority) {
  sched_param sp{};
  sp.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

void putU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t getU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The node: answers each probe ("TIMP", its index) with "TIMA", the index and its arrival stamp,
// then sends "TIMB", the index and that answer's send stamp; audio datagrams get no answer. (The
// tags begin "TIM" as the time sync's do, so the relay times them as it times those.)
struct StandInNode {
  UdpSocket socket = *UdpSocket::bound(UdpAddress::loopback(0));
  std::atomic<bool> stop{false};
  std::thread thread{[this] { run(); }};
  ~StandInNode() {
    stop.store(true);
    thread.join();
  }
  UdpAddress address() const { return *socket.localAddress(); }
  void run() {
    realTime(60);  // as the node's receive thread
    UdpPacketInfo::enable(socket.fd(), true);
    UdpPacketInfo::WallLeadKeeper lead;
    std::array<uint8_t, 2048> buffer{};
    while (!stop.load()) {
      pollfd fd{socket.fd(), POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      while (auto got = UdpPacketInfo::receiveNow(socket.fd(), buffer, lead)) {
        if (got->length < 12 || std::memcmp(buffer.data(), "TIMP", 4) != 0) continue;
        std::array<uint8_t, 20> answer{};
        std::memcpy(answer.data(), "TIMA", 4);
        std::memcpy(answer.data() + 4, buffer.data() + 4, 8);
        putU64(answer.data() + 12, got->arrivalHostNs);
        if (!UdpPacketInfo::sendFromStamped(socket.fd(), got->from, in_addr{}, answer)) continue;
        std::optional<uint64_t> sentNs;
        for (int i = 0; i < 100 && !sentNs; ++i) sentNs = UdpPacketInfo::takeSendTime(socket.fd(), lead);
        if (!sentNs) continue;
        answer[3] = 'B';
        putU64(answer.data() + 12, *sentNs);
        UdpPacketInfo::sendFrom(socket.fd(), got->from, in_addr{}, answer);
      }
    }
  }
};

struct Round {
  std::vector<double> upUs, downUs, errorUs;
};

// Probes `to` for seconds: every 100 ms a stamped probe, every 625 µs an audio-sized datagram.
Round probe(const UdpAddress& to, double seconds) {
  realTime(50);  // as the host's sender pass
  UdpSocket socket = *UdpSocket::open();
  UdpPacketInfo::enable(socket.fd(), true);
  UdpPacketInfo::enableSendTimes(socket.fd());
  UdpPacketInfo::WallLeadKeeper lead;
  const sockaddr_in addr = to.toSockaddr();
  std::array<uint8_t, 300> audio{};
  audio[0] = 'A';
  std::array<uint8_t, 2048> buffer{};
  Round round;
  std::vector<uint64_t> sentNs;
  std::vector<std::pair<double, double>> answers;  // per probe: its node arrival, its answer's host arrival
  const uint64_t start = HostClock::now(), end = start + HostClock::fromSeconds(seconds);
  uint64_t nextAudio = start, nextProbe = start + 5'000'000;
  uint64_t index = 0;
  auto takeAnswers = [&] {
    if (auto ns = UdpPacketInfo::takeSendTime(socket.fd(), lead); ns && !sentNs.empty()) sentNs.back() = *ns;
    while (auto got = UdpPacketInfo::receiveNow(socket.fd(), buffer, lead)) {
      if (got->length < 20 || !got->arrivalHostNs || std::memcmp(buffer.data(), "TIM", 3) != 0) continue;
      const uint64_t i = getU64(buffer.data() + 4);
      if (i >= sentNs.size() || !sentNs[i]) continue;
      if (buffer[3] == 'A') {
        answers[i] = {double(getU64(buffer.data() + 12)), double(got->arrivalHostNs)};
      } else if (buffer[3] == 'B' && answers[i].first > 0) {
        const double up = (answers[i].first - double(sentNs[i])) / 1000.0;
        const double down = (answers[i].second - double(getU64(buffer.data() + 12))) / 1000.0;
        round.upUs.push_back(up);
        round.downUs.push_back(down);
        round.errorUs.push_back((up - down) / 2);
      }
    }
  };
  while (HostClock::now() < end + 300'000'000) {
    const uint64_t now = HostClock::now();
    if (now < end && now >= nextProbe) {
      std::array<uint8_t, 12> p{};
      std::memcpy(p.data(), "TIMP", 4);
      putU64(p.data() + 4, index++);
      sentNs.push_back(0);
      answers.emplace_back(0, 0);
      UdpPacketInfo::sendStamped(socket.fd(), addr, p);
      nextProbe += 100'000'000;
    }
    if (now < end && now >= nextAudio) {
      socket.sendTo(to, audio);
      nextAudio += 625'000;
    }
    takeAnswers();
    const uint64_t wake = std::min(nextAudio, nextProbe);
    const timespec ts{time_t(wake / HostClock::kNanosPerSecond), long(wake % HostClock::kNanosPerSecond)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
  return round;
}

std::vector<double> sizes(std::vector<double> v) {
  for (double& x : v) x = std::fabs(x);
  return v;
}

void print(const char* name, const Round& r, const std::string& load) {
  std::printf("%-6s %6zu probes: up p50 %7.1f p99 %7.1f us, down p50 %7.1f p99 %7.1f us; offset error signed median "
              "%+6.1f us, size p99 %6.1f us (load %s)\n",
              name, r.errorUs.size(), test_stats::percentile(r.upUs, 0.5), test_stats::percentile(r.upUs, 0.99), test_stats::percentile(r.downUs, 0.5),
              test_stats::percentile(r.downUs, 0.99), test_stats::percentile(r.errorUs, 0.5), test_stats::percentile(sizes(r.errorUs), 0.99), load.c_str());
}

std::string loadAverage() {
  char text[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string s(text);
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string profileName = "clean";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--profile") == 0) profileName = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--profile NAME]\n", argv[0]);
      return 2;
    }
  }
  const auto profile = wifiLinkProfile(profileName);
  if (!profile) {
    std::fprintf(stderr, "relay cost: no profile %s\n", profileName.c_str());
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  StandInNode node;
  for (int pass = 0; pass < 2; ++pass) {
    Round direct;
    std::thread([&] { direct = probe(node.address(), seconds); }).join();
    print("direct", direct, loadAverage());

    LinkRelay relay(node.address(), *profile, uint64_t(pass) + 1, 1e6);
    std::string error;
    if (!relay.start(&error)) {
      std::fprintf(stderr, "relay cost: %s\n", error.c_str());
      return 1;
    }
    Round relayed;
    std::thread([&] { relayed = probe(relay.address(), seconds); }).join();
    print("relay", relayed, loadAverage());
    for (int d = 0; d < 2; ++d)
      for (bool timeSync : {false, true}) {
        const auto late = relay.lateness(d, timeSync);
        std::printf("       the relay's own lateness %s, %s: %lld datagrams, p50 %.0f us, p99 %.0f us, max %.0f us\n",
                    d == 0 ? "towards the node" : "back", timeSync ? "time sync" : "all", (long long)late.count,
                    late.p50Us, late.p99Us, late.maxUs);
      }
  }
  return 0;
}
