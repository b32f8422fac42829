// Who gives way when every connection slot is taken. Clients without the token, 32 connections
// from each of 8 source addresses (each address at its own cap, all slots full), hold their
// slots in the ways a client can without the token: a slow body, a wrong token waiting for its
// paced 401, answers they never close, heads that never end; a token holder sends slow bodies
// from as many addresses. A token holder with 300 addresses
// keeps one event stream per address open, reopening each one the server ends. Through each of
// them a phone that holds one stream keeps it, and its commands from a fresh address are
// answered. Everything runs over loopback with the server's real lingers and deadlines.
#include <fcntl.h>

#include <cstdio>

#include "remote/RemoteServerHarness.hpp"
#include "remote/SourceAddressSockets.hpp"

namespace {

enum class Siege { slowBody, pacedUnauthorized, lingeringAnswers, headTrickle, tokenSlowBody, streamChurn };

struct Attack {
  const char* name;
  Siege siege;
  std::string base;  // the first two bytes of every address this row uses, "127.x."
};

struct AttackContext {
  uint16_t port = 0;
  std::string token;
  std::string base;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};  // the attack holds what it can
};

constexpr int kAddresses = 8;
constexpr int kPerAddress = static_cast<int>(HttpLimits::kMaxConnectionsPerAddress);
static_assert(kAddresses * kPerAddress >= static_cast<int>(HttpLimits::kMaxConnections));
constexpr auto kSweep = std::chrono::milliseconds(50);

std::string opening(Siege siege, const std::string& token) {
  switch (siege) {
    case Siege::slowBody:
      return "POST /x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    case Siege::pacedUnauthorized:
      return "GET /state?t=" + std::string(32, '0') + " HTTP/1.1\r\n\r\n";
    case Siege::lingeringAnswers:
      return "GET /manifest.json HTTP/1.1\r\n\r\n";
    case Siege::headTrickle:
      return "GET /state HTTP/1.1\r\n";
    case Siege::tokenSlowBody:
      return "POST /cmd?t=" + token + " HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    case Siege::streamChurn:
      return "GET /events?t=" + token + " HTTP/1.1\r\n\r\n";
  }
  return {};
}

// 8 addresses × 32 connections, each one the server ends opened again at once. A slow body
// sends one more byte a second, a trickled head one more byte each sweep, a lingering answer's
// client tells its connection's close only by a reset (it probes with a byte once answered).
void fillEverySlot(AttackContext& c, Siege siege) {
  constexpr int kCount = kAddresses * kPerAddress;
  const std::string first = opening(siege, c.token);
  std::vector<int> fds(kCount, -1);
  auto open = [&](int i) {
    fds[i] = connectFrom(c.base + "0." + std::to_string(1 + i / kPerAddress), c.port);
    if (fds[i] < 0) return;
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    sendAll(fds[i], first);
  };
  for (int i = 0; i < kCount && !c.stop; ++i) open(i);
  for (int sweep = 0; !c.stop; ++sweep) {
    if (sweep == 20) c.ready = true;  // a second of it: every slot taken and retaken
    for (int i = 0; i < kCount; ++i) {
      bool gone = fds[i] < 0;
      if (!gone) {
        const PeerEnd end = peerEnd(fds[i]);
        if (siege == Siege::lingeringAnswers) {
          gone = end == PeerEnd::reset || (end == PeerEnd::ended && ::send(fds[i], "x", 1, MSG_NOSIGNAL) < 0);
        } else if (end != PeerEnd::open) {
          gone = true;
        } else if (siege == Siege::headTrickle) {
          ::send(fds[i], "X", 1, MSG_NOSIGNAL);
        } else if ((siege == Siege::slowBody || siege == Siege::tokenSlowBody) && sweep % 20 == i % 20) {
          ::send(fds[i], "b", 1, MSG_NOSIGNAL);
        }
      }
      if (!gone) continue;
      if (fds[i] >= 0) ::close(fds[i]);
      open(i);
    }
    std::this_thread::sleep_for(kSweep);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// One event stream with the token from each of 300 addresses, more than the server keeps;
// every stream the server ends is opened again.
void churnStreams(AttackContext& c) {
  constexpr int kCount = 300;
  static_assert(kCount > static_cast<int>(HttpLimits::kMaxStreams));
  const std::string request = opening(Siege::streamChurn, c.token);
  std::vector<int> fds(kCount, -1);
  int reopened = 0;
  while (!c.stop) {
    for (int i = 0; i < kCount && !c.stop; ++i) {
      if (fds[i] >= 0 && !endedByServer(fds[i])) continue;
      if (fds[i] >= 0) {
        ::close(fds[i]);
        ++reopened;
      }
      fds[i] = connectFrom(c.base + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), c.port);
      if (fds[i] >= 0) sendAll(fds[i], request);
    }
    if (reopened >= kCount) c.ready = true;  // the server has ended a round's worth of them
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

TEST(RemoteAdmission, ThePhoneKeepsItsStreamAndIsAnsweredWhateverHoldsTheSlots) {
  // The real linger, pause and deadlines: the point is what they let an attacker hold.
  RemoteServer::Options options = testOptions();
  options.linger = HttpLimits::kLinger;
  options.wrongTokenPause = HttpLimits::kWrongTokenPause;
  options.headDeadline = HttpLimits::kHeadDeadline;
  options.bodyIdle = HttpLimits::kBodyIdle;
  options.heartbeat = 1;
  const std::string command = R"({"op":"master","v":0.5})";

  const Attack attacks[] = {
      {"slow bodies on a route that needs no token", Siege::slowBody, "127.41."},
      {"wrong tokens waiting for their paced 401", Siege::pacedUnauthorized, "127.42."},
      {"answers their clients never close", Siege::lingeringAnswers, "127.43."},
      {"heads that never end", Siege::headTrickle, "127.44."},
      {"slow bodies on a route that takes one, with the token", Siege::tokenSlowBody, "127.46."},
      {"300 addresses churning one stream each", Siege::streamChurn, "127.45."},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    RemoteHarness h(options);
    const uint16_t port = h.server->port();
    const std::string phoneRequest = "POST /cmd?t=" + h.token() + " HTTP/1.1\r\nContent-Length: " +
                                     std::to_string(command.size()) + "\r\n\r\n" + command;

    // The phone's page holds its stream from before the attack.
    const int phoneStream = connectFrom(attack.base + "200.1", port);
    ASSERT_GE(phoneStream, 0);
    ASSERT_TRUE(sendAll(phoneStream, opening(Siege::streamChurn, h.token())));
    ASSERT_TRUE(eventually([&] { return h.server->streamCounts().first == 1; }));

    AttackContext context;
    context.port = port;
    context.token = h.token();
    context.base = attack.base;
    std::thread attacker([&context, siege = attack.siege] {
      if (siege == Siege::streamChurn) {
        churnStreams(context);
      } else {
        fillEverySlot(context, siege);
      }
    });
    EXPECT_TRUE(eventually([&] { return context.ready.load(); }, 60));

    constexpr int kAsks = 10;
    int answered = 0;
    for (int i = 0; i < kAsks; ++i) {
      const std::string reply = exchangeFrom(attack.base + "201." + std::to_string(1 + i), port, phoneRequest, 5);
      if (statusOf(reply) == 200 && bodyOf(reply) == R"({"ok":true})") ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const bool streamKept = !endedByServer(phoneStream);
    context.stop = true;
    attacker.join();
    ::close(phoneStream);
    std::printf("attack \"%s\": the phone's POST /cmd answered %d of %d, its stream %s\n", attack.name, answered,
                kAsks, streamKept ? "kept" : "ended");
    EXPECT_EQ(answered, kAsks);
    EXPECT_TRUE(streamKept);
  }
}
