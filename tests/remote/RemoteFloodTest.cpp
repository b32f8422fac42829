// The web remote keeps answering a well-behaved phone while other clients flood it: open-route
// requests one after another, slow heads that reconnect when dropped, and a thousand event
// streams from one address. Everything runs over loopback; clients take source addresses of
// their own from 127.0.0.0/8 (all of it is loopback on Linux), so per-address rules see
// distinct peers. The phone's requests are only checked for being answered, never for speed.
#include <fcntl.h>

#include <cstdio>
#include <list>

#include "remote/RemoteServerHarness.hpp"
#include "remote/SourceAddressSockets.hpp"

namespace {

struct FloodContext {
  uint16_t port = 0;
  std::string token;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};  // the flood is at full strength
};

// 100 open-route requests a second from one address, each read to its end and closed.
void iconRequests(FloodContext& c) {
  const std::string request = "GET /icon.png HTTP/1.1\r\n\r\n";
  auto next = std::chrono::steady_clock::now();
  for (int sent = 0; !c.stop; ++sent) {
    if (sent >= 300) c.ready = true;  // three seconds of it: beyond what lingering slots could hold
    exchangeFrom("127.0.0.2", c.port, request, 5);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

// 300 connections from 12 addresses that send their head one byte at a time and never end it;
// each one the server drops reconnects.
void slowHeads(FloodContext& c) {
  constexpr int kCount = 300;
  auto source = [](int i) { return "127.0.1." + std::to_string(1 + i % 12); };
  std::vector<int> fds(kCount, -1);
  auto open = [&](int i) {
    fds[i] = connectFrom(source(i), c.port);
    if (fds[i] < 0) return;
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    sendAll(fds[i], "GET /state HTTP/1.1\r\n");
  };
  for (int i = 0; i < kCount && !c.stop; ++i) open(i);
  c.ready = true;
  while (!c.stop) {
    for (int i = 0; i < kCount; ++i) {
      if (fds[i] >= 0 && !endedByServer(fds[i])) {
        ::send(fds[i], "X", 1, MSG_NOSIGNAL);
        continue;
      }
      if (fds[i] >= 0) ::close(fds[i]);
      open(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Event streams with the token from one address until a thousand are open (or were refused);
// every stream the server ends is opened again, up to 2,000 a second.
void eventStreams(FloodContext& c) {
  constexpr int kCount = 1000;
  constexpr int kOpensPerRound = 100;
  const std::string request = "GET /events?t=" + c.token + " HTTP/1.1\r\n\r\n";
  std::vector<int> fds(kCount, -1);
  int opened = 0;
  while (!c.stop) {
    int opens = 0;
    for (int i = 0; i < kCount && !c.stop && (opened < kCount || opens < kOpensPerRound); ++i) {
      if (fds[i] >= 0 && !endedByServer(fds[i])) continue;
      if (fds[i] >= 0) ::close(fds[i]);
      fds[i] = connectFrom("127.0.0.3", c.port);
      ++opens;
      if (fds[i] >= 0 && sendAll(fds[i], request)) ++opened;
    }
    if (opened >= kCount) c.ready = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

struct Flood {
  const char* name;
  void (*attack)(FloodContext&);
};

}  // namespace

TEST(RemoteFlood, ThePhoneIsAnsweredThroughEveryFlood) {
  // The real linger and caps: the point is what they allow under load.
  RemoteServer::Options options = testOptions();
  options.linger = HttpLimits::kLinger;
  options.headDeadline = HttpLimits::kHeadDeadline;
  RemoteHarness h(options);
  const std::string command = R"({"op":"master","v":0.5})";
  const std::string phoneRequest = "POST /cmd?t=" + h.token() + " HTTP/1.1\r\nContent-Length: " +
                                   std::to_string(command.size()) + "\r\n\r\n" + command;

  const Flood floods[] = {
      {"100 open-route requests a second from one address", iconRequests},
      {"300 reconnecting slow-header connections", slowHeads},
      {"1000 event streams from one address", eventStreams},
  };
  for (const Flood& flood : floods) {
    FloodContext context;
    context.port = h.server->port();
    context.token = h.token();
    std::thread attacker(flood.attack, std::ref(context));
    EXPECT_TRUE(eventually([&] { return context.ready.load(); }, 30)) << flood.name;

    constexpr int kAsks = 6;
    int answered = 0;
    double slowest = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kAsks; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::string reply = exchangeFrom("127.0.0.9", context.port, phoneRequest, 5);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (statusOf(reply) == 200 && bodyOf(reply) == R"({"ok":true})") {
        ++answered;
        slowest = std::max(slowest, took);
      }
      next += std::chrono::milliseconds(500);
      std::this_thread::sleep_until(next);
    }
    context.stop = true;
    attacker.join();
    std::printf("flood \"%s\": the phone's POST /cmd answered %d of %d, slowest %.0f ms\n", flood.name, answered,
                kAsks, slowest * 1000);
    EXPECT_EQ(answered, kAsks) << flood.name;
  }
}

TEST(RemoteFlood, AnsweredConnectionsWhosePeerLeftFreeTheirSlotAtOnce) {
  // A linger far longer than the test: only the peer's close can free a slot.
  RemoteServer::Options options = testOptions();
  options.linger = 60;
  RemoteHarness h(options);
  const uint16_t port = h.server->port();
  const std::string request = "GET /manifest.json HTTP/1.1\r\n\r\n";
  // More requests than one address may hold open, each read to its end and closed.
  for (std::size_t i = 0; i < HttpLimits::kMaxConnectionsPerAddress + 8; ++i)
    ASSERT_EQ(statusOf(exchangeFrom("127.0.0.11", port, request, 10)), 200) << i;

  // Clients that keep their answered connections open hold their slots until the linger ends.
  std::vector<int> held;
  for (std::size_t i = 0; i < HttpLimits::kMaxConnectionsPerAddress; ++i) {
    const int fd = connectFrom("127.0.0.12", port);
    ASSERT_GE(fd, 0);
    sendAll(fd, request);
    std::string reply;
    ASSERT_TRUE(eventually([&] {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
      return n == 0;  // the answer is complete: the server ended its sending
    }));
    EXPECT_EQ(statusOf(reply), 200);
    held.push_back(fd);
  }
  EXPECT_EQ(exchangeFrom("127.0.0.12", port, request, 10), "");   // that address is at its cap
  EXPECT_EQ(statusOf(exchangeFrom("127.0.0.13", port, request, 10)), 200);  // others are not
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return statusOf(exchangeFrom("127.0.0.12", port, request, 10)) == 200; }));
  for (int fd : held) ::close(fd);
}

TEST(RemoteFlood, AnAddressKeepsAtMostEightStreamsAndANewOneEndsItsOldest) {
  RemoteHarness h;
  const uint16_t port = h.server->port();
  const std::string request = "GET /events?t=" + h.token() + " HTTP/1.1\r\n\r\n";
  std::vector<int> streams;
  for (std::size_t i = 0; i < HttpLimits::kMaxStreamsPerAddress; ++i) {
    streams.push_back(connectFrom("127.0.0.14", port));
    sendAll(streams.back(), request);
    ASSERT_TRUE(eventually([&] { return h.server->streamCounts().first == i + 1; })) << i;
  }
  const int newest = connectFrom("127.0.0.14", port);
  sendAll(newest, request);
  const int other = connectFrom("127.0.0.15", port);
  sendAll(other, request);
  EXPECT_TRUE(eventually([&] { return endedByServer(streams.front()); }));  // the oldest gave way
  EXPECT_TRUE(eventually([&] { return h.server->streamCounts().first == HttpLimits::kMaxStreamsPerAddress + 1; }));
  for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_FALSE(endedByServer(streams[i])) << i;
  EXPECT_FALSE(endedByServer(newest));
  EXPECT_FALSE(endedByServer(other));
  for (int fd : streams) ::close(fd);
  ::close(newest);
  ::close(other);
}

TEST(RemoteFlood, StreamsFromManyAddressesLeaveRoomForRequestsAndAPhonesStream) {
  // One token holder with many source addresses opens as many streams as there are connection
  // slots, each address below its own stream cap.
  RemoteHarness h;
  const uint16_t port = h.server->port();
  const std::string request = "GET /events?t=" + h.token() + " HTTP/1.1\r\n\r\n";
  const int phoneStream = connectFrom("127.0.0.20", port);
  ASSERT_GE(phoneStream, 0);
  sendAll(phoneStream, request);
  ASSERT_TRUE(eventually([&] { return h.server->streamCounts().first == 1; }));

  constexpr std::size_t kPerAddress = HttpLimits::kMaxStreamsPerAddress - 2;
  std::vector<int> streams;
  for (std::size_t i = 0; i < HttpLimits::kMaxConnections; ++i) {
    const std::string source = "127.0.3." + std::to_string(1 + i / kPerAddress);
    const int fd = connectFrom(source, port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(sendAll(fd, request)) << i;
    streams.push_back(fd);
    // Each stream is in before the next connects, as streams held open over time would be.
    ASSERT_TRUE(eventually([&] { return h.server->routedCount() == int(i) + 2; })) << i;
  }
  EXPECT_EQ(h.server->streamCounts().first, HttpLimits::kMaxStreams);
  EXPECT_FALSE(endedByServer(phoneStream));  // the phone holds one: the many-stream addresses gave way
  const auto ended = [&] {
    return std::size_t(std::count_if(streams.begin(), streams.end(), [](int fd) { return endedByServer(fd); }));
  };
  EXPECT_TRUE(eventually([&] { return ended() == HttpLimits::kMaxConnections + 1 - HttpLimits::kMaxStreams; }));

  // A phone at a fresh address is answered, both a command and the state.
  const std::string command = R"({"op":"master","v":0.5})";
  const std::string post = "POST /cmd?t=" + h.token() + " HTTP/1.1\r\nContent-Length: " +
                           std::to_string(command.size()) + "\r\n\r\n" + command;
  EXPECT_EQ(bodyOf(exchangeFrom("127.0.0.21", port, post, 10)), R"({"ok":true})");
  EXPECT_EQ(statusOf(exchangeFrom("127.0.0.21", port, "GET /state?t=" + h.token() + " HTTP/1.1\r\n\r\n", 10)), 200);
  for (int fd : streams) ::close(fd);
  ::close(phoneStream);
}

TEST(RemoteFlood, WrongTokensFromOneAddressWaitTheirTurnAndRightOnesDoNot) {
  RemoteServer::Options options = testOptions();
  options.wrongTokenPause = 60;  // longer than the test: a second wrong try is never answered here
  RemoteHarness h(options);
  const uint16_t port = h.server->port();
  const std::string wrong = "GET /state?t=" + std::string(32, '0') + " HTTP/1.1\r\n\r\n";
  const std::string right = "GET /state?t=" + h.token() + " HTTP/1.1\r\n\r\n";

  EXPECT_EQ(statusOf(exchangeFrom("127.0.0.16", port, wrong, 10)), 401);  // the first is answered at once
  const int waiting = connectFrom("127.0.0.16", port);
  sendAll(waiting, wrong);
  EXPECT_EQ(statusOf(exchangeFrom("127.0.0.16", port, right, 10)), 200);  // the right token is not held
  EXPECT_EQ(statusOf(exchangeFrom("127.0.0.17", port, wrong, 10)), 401);  // nor another address
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // the second wrong try from .16 still waits for its turn
  ::close(waiting);
}

TEST(RemoteFlood, OnlyAFewWrongTokensWaitForTheirTurnAndTheRestAreClosedAtOnce) {
  RemoteServer::Options options = testOptions();
  options.wrongTokenPause = 60;  // longer than the test: a waiting wrong try is never answered here
  RemoteHarness h(options);
  const uint16_t port = h.server->port();
  const std::string wrong = "GET /state?t=" + std::string(32, '0') + " HTTP/1.1\r\n\r\n";
  const std::string right = "GET /state?t=" + h.token() + " HTTP/1.1\r\n\r\n";
  const auto unauthorizedSent = [&] {
    std::string all;
    for (const auto& send : h.sends()) all += send.bytes;
    return countOccurrences(all, "401 Unauthorized");
  };
  const auto endedCount = [](const std::vector<int>& fds) {
    return std::size_t(std::count_if(fds.begin(), fds.end(), [](int fd) { return endedByServer(fd); }));
  };

  // One address: after its answered 401, a few wait for their turn and the rest get nothing.
  ASSERT_EQ(statusOf(exchangeFrom("127.0.0.18", port, wrong, 10)), 401);
  std::vector<int> waiting;
  for (std::size_t i = 0; i < HttpLimits::kMaxConnectionsPerAddress; ++i) {
    waiting.push_back(connectFrom("127.0.0.18", port));
    ASSERT_TRUE(sendAll(waiting.back(), wrong));
  }
  EXPECT_TRUE(eventually([&] {
    return endedCount(waiting) == HttpLimits::kMaxConnectionsPerAddress - HttpLimits::kMaxPacedPerAddress;
  }));
  // Their slots are free: the address is not held at its cap, and a right token is answered.
  EXPECT_EQ(statusOf(exchangeFrom("127.0.0.18", port, right, 10)), 200);
  // The waiters' peers leave; their slots come free without a 401 sent to anyone.
  for (int fd : waiting) ::close(fd);
  EXPECT_TRUE(eventually([&] { return statusOf(exchangeFrom("127.0.0.18", port, right, 10)) == 200; }));
  EXPECT_EQ(unauthorizedSent(), 1);

  // Many addresses: each first wrong token is answered, and of the second ones only kMaxPaced
  // wait in all.
  constexpr int kAddresses = 24;
  static_assert(kAddresses * HttpLimits::kMaxPacedPerAddress > HttpLimits::kMaxPaced);
  std::vector<int> second;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = "127.0.7." + std::to_string(1 + a);
    ASSERT_EQ(statusOf(exchangeFrom(source, port, wrong, 10)), 401) << source;
    for (std::size_t i = 0; i < HttpLimits::kMaxPacedPerAddress; ++i) {
      second.push_back(connectFrom(source, port));
      ASSERT_TRUE(sendAll(second.back(), wrong));
    }
  }
  EXPECT_TRUE(eventually([&] { return endedCount(second) == second.size() - HttpLimits::kMaxPaced; }));
  EXPECT_EQ(unauthorizedSent(), 1 + kAddresses);
  for (int fd : second) ::close(fd);
}
