// Who keeps a connection when every slot is taken. Each row is an attack over real loopback
// sockets bound to 127.x.y.z source addresses, with the server's real lingers, pauses and
// deadlines: clients without the token hold or churn their slots in the ways a client can
// (slow bodies, wrong tokens waiting for their paced 401, answers they never close, heads that
// never end, young heads reopened round robin from hundreds of addresses), and a token holder
// sends slow bodies or churns event streams from as many addresses. Through each of them a phone
// whose page holds one stream (and reopens it halfway) has its commands answered, from a fresh
// address and from its stream's address, keeps its stream, and completes a calibration upload.
// The same attacks hold with the server's thread pinned to one core beside a busy loop.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "remote/RemoteServerHarness.hpp"
#include "remote/SourceAddressSockets.hpp"

namespace {

enum class Siege { slowBody, pacedUnauthorized, lingeringAnswers, headTrickle, headChurn, tokenSlowBody, streamChurn };

struct Attack {
  const char* name;
  Siege siege;
  int addresses;
  int perAddress;
  // What every address this row uses begins with: "127.x." (IPv4), or a /64's first four
  // groups and "::" (IPv6, whose server then listens in the same /64).
  std::string base;
  bool upload = false;  // the phone uploads a calibration body while it is attacked
};

struct AttackContext {
  std::string server;
  uint16_t port = 0;
  std::string token;
  std::string base;
  int addresses = 0;
  int perAddress = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};  // the attack holds what it can
};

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
    case Siege::headChurn:
      return "GET /state HTTP/1.1\r\n";
    case Siege::tokenSlowBody:
      return "POST /cmd?t=" + token + " HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    case Siege::streamChurn:
      return "GET /events?t=" + token + " HTTP/1.1\r\n\r\n";
  }
  return {};
}

bool isIPv6(const std::string& base) { return base.find(':') != std::string::npos; }

// Host n of group g below base: 127.x.g.n, or base + "g:n" in hexadecimal.
std::string hostAt(const std::string& base, int g, int n) {
  if (!isIPv6(base)) return base + std::to_string(g) + "." + std::to_string(n);
  char text[16];
  std::snprintf(text, sizeof text, "%x:%x", g, n);
  return base + text;
}

// The attacker's address number a (0 … 999) below base: 127.x.0.1 … 127.x.3.250. Groups 200 and
// 201 are the phone's, 254 the server's.
std::string attackerAddress(const std::string& base, int a) { return hostAt(base, a / 250, 1 + a % 250); }

std::string serverAddress(const std::string& base) { return isIPv6(base) ? hostAt(base, 254, 1) : "127.0.0.1"; }

// addresses × perAddress connections, each one the server ends opened again at once. A slow body
// sends one more byte a second, a trickled head one more byte each sweep, a lingering answer's
// client tells its connection's close only by a reset (it probes with a byte once answered).
// Churned heads are opened again each sweep, round robin, each new one before its old one is
// closed, so the server is always full of young heads.
void holdSlots(AttackContext& c, Siege siege) {
  const int count = c.addresses * c.perAddress;
  const std::string first = opening(siege, c.token);
  std::vector<int> fds(count, -1);
  int reopened = 0;
  auto open = [&](int i) {
    fds[i] = connectFrom(attackerAddress(c.base, i / c.perAddress), c.port, c.server);
    if (fds[i] < 0) return;
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    sendAll(fds[i], first);
  };
  for (int i = 0; i < count && !c.stop; ++i) open(i);
  for (int sweep = 0; !c.stop; ++sweep) {
    for (int i = 0; i < count && !c.stop; ++i) {
      if (siege == Siege::headChurn) {
        // The new head first, then the old one goes: the server stays full of young heads.
        const int old = fds[i];
        open(i);
        if (old >= 0) {
          ::close(old);
          ++reopened;
        }
        continue;
      }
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
      if (fds[i] >= 0) {
        ::close(fds[i]);
        ++reopened;
      }
      open(i);
    }
    // A second of it, and at least a round's worth of connections ended and opened again when
    // there are more than slots: every slot taken and retaken.
    // Churned heads are all renewed each sweep: two sweeps are a round's worth.
    const int sweeps = siege == Siege::headChurn ? 2 : 20;
    if (sweep >= sweeps && (count <= static_cast<int>(HttpLimits::kMaxConnections) || reopened >= count))
      c.ready = true;
    std::this_thread::sleep_for(kSweep);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// One event stream with the token from each address, more than the server keeps; every stream
// the server ends is opened again.
void churnStreams(AttackContext& c) {
  const int count = c.addresses;
  const std::string request = opening(Siege::streamChurn, c.token);
  std::vector<int> fds(count, -1);
  int reopened = 0;
  while (!c.stop) {
    for (int i = 0; i < count && !c.stop; ++i) {
      if (fds[i] >= 0 && !endedByServer(fds[i])) continue;
      if (fds[i] >= 0) {
        ::close(fds[i]);
        ++reopened;
      }
      fds[i] = connectFrom(attackerAddress(c.base, i), c.port, c.server);
      if (fds[i] >= 0) sendAll(fds[i], request);
    }
    if (reopened >= count) c.ready = true;  // the server has ended a round's worth of them
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Both ends of every connection live in this process: the attackers' and the server's.
bool enoughDescriptors(rlim_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Pins the calling thread to one core.
void pinTo(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// The calling thread, and every thread it starts from then on, in a network namespace of its own
// whose loopback carries a whole IPv6 /64: the server's address is assigned and the rest of the
// prefix is routed locally, so a client may take any address of it. Back home when it goes.
class OwnLoopback64 {
 public:
  OwnLoopback64(const std::string& base, const std::string& server) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      failure_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    for (const std::string& command : {std::string("ip link set lo up"), "ip -6 addr add " + server + "/128 dev lo nodad",
                                       "ip -6 route add local " + base + "/64 dev lo"}) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        failure_ = "'" + command + "' failed";
        return;
      }
    }
  }
  ~OwnLoopback64() {
    if (home_ < 0) return;
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  OwnLoopback64(const OwnLoopback64&) = delete;
  OwnLoopback64& operator=(const OwnLoopback64&) = delete;
  // Why the namespace could not be made; empty when it was.
  const std::string& failure() const { return failure_; }

 private:
  int home_ = -1;
  std::string failure_;
};

// Runs each attack against a fresh server; slowed: the server's thread shares one core with a
// thread that never yields it.
void runAttacks(const std::vector<Attack>& attacks, bool slowed) {
  ASSERT_TRUE(enoughDescriptors(4096)) << "the descriptor limit is below 4096";
  RemoteServer::Options options = testOptions();
  const std::string server = attacks.empty() ? std::string() : serverAddress(attacks.front().base);
  options.bindAddress = server;
  options.linger = HttpLimits::kLinger;
  options.wrongTokenPause = HttpLimits::kWrongTokenPause;
  options.headDeadline = HttpLimits::kHeadDeadline;
  options.bodyIdle = HttpLimits::kBodyIdle;
  options.heartbeat = 1;
  const std::string command = R"({"op":"master","v":0.5})";

  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    RemoteHarness h(options);
    const uint16_t port = h.server->port();
    std::atomic<bool> busy{slowed};
    std::thread hog;
    if (slowed) {
      const int core = sched_getcpu();
      h.server->queue().sync([core] { pinTo(core); });
      hog = std::thread([&busy, core] {
        pinTo(core);
        while (busy.load(std::memory_order_relaxed)) {
        }
      });
    }
    const std::string phoneRequest = "POST /cmd?t=" + h.token() + " HTTP/1.1\r\nContent-Length: " +
                                     std::to_string(command.size()) + "\r\n\r\n" + command;
    ASSERT_EQ(serverAddress(attack.base), server) << "one family per table";
    const std::string phoneAddress = hostAt(attack.base, 200, 1);
    const std::string streamRequest = opening(Siege::streamChurn, h.token());

    // The phone's page holds its stream from before the attack.
    int phoneStream = connectFrom(phoneAddress, port, server);
    ASSERT_GE(phoneStream, 0);
    ASSERT_TRUE(sendAll(phoneStream, streamRequest));
    ASSERT_TRUE(eventually([&] { return h.server->streamCounts().first == 1; }, 30));

    AttackContext context;
    context.server = server;
    context.port = port;
    context.token = h.token();
    context.base = attack.base;
    context.addresses = attack.addresses;
    context.perAddress = attack.perAddress;
    std::thread attacker([&context, siege = attack.siege] {
      if (siege == Siege::streamChurn) {
        churnStreams(context);
      } else {
        holdSlots(context, siege);
      }
    });
    EXPECT_TRUE(eventually([&] { return context.ready.load(); }, 60));

    // A calibration recording (2 MB) in 64 KB pieces over about three seconds from the phone's
    // address; no calibration waits for it, so a complete upload is answered 409.
    std::string uploadReply;
    std::thread upload;
    if (attack.upload) {
      upload = std::thread([&] {
        constexpr std::size_t kSize = 2 * 1024 * 1024, kPiece = 64 * 1024;
        const int fd = connectFrom(phoneAddress, port, server);
        if (fd < 0) return;
        bool sent = sendAll(fd, "POST /cal/upload?t=" + h.token() + "&uid=net:phone HTTP/1.1\r\nContent-Length: " +
                                    std::to_string(kSize) + "\r\n\r\n");
        for (std::size_t done = 0; sent && done < kSize; done += kPiece) {
          sent = sendAll(fd, std::string(kPiece, 'w'));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (sent) uploadReply = readToEnd(fd, 10);
        ::close(fd);
      });
    }

    constexpr int kAsks = 10;
    int answered = 0;
    bool reopenedKept = true;
    for (int i = 0; i < kAsks; ++i) {
      // Odd asks come from the stream's address, as the page sends them; even ones from a fresh one.
      const std::string from = i % 2 ? phoneAddress : hostAt(attack.base, 201, 1 + i);
      const std::string reply = exchangeFrom(from, port, phoneRequest, 5, server);
      if (statusOf(reply) == 200 && bodyOf(reply) == R"({"ok":true})") ++answered;
      if (i == kAsks / 2) {
        // The page reopens its stream, as it does after a network change.
        reopenedKept = !endedByServer(phoneStream);
        ::close(phoneStream);
        phoneStream = connectFrom(phoneAddress, port, server);
        sendAll(phoneStream, streamRequest);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    if (upload.joinable()) upload.join();
    const bool streamKept = reopenedKept && phoneStream >= 0 && !endedByServer(phoneStream);
    context.stop = true;
    attacker.join();
    busy = false;
    if (hog.joinable()) hog.join();
    if (phoneStream >= 0) ::close(phoneStream);
    std::printf("attack \"%s\"%s: the phone's POST /cmd answered %d of %d, its stream %s%s\n", attack.name,
                slowed ? " (server slowed)" : "", answered, kAsks, streamKept ? "kept" : "ended",
                attack.upload ? (statusOf(uploadReply) == 409 ? ", its upload completed" : ", its upload cut off")
                              : "");
    EXPECT_EQ(answered, kAsks);
    EXPECT_TRUE(streamKept);
    if (attack.upload) {
      EXPECT_EQ(statusOf(uploadReply), 409) << uploadReply.substr(0, 200);
    }
  }
}

const std::vector<Attack> kTable = {
    {"slow bodies on a route that needs no token, 8 x 32", Siege::slowBody, 8, 32, "127.41."},
    {"wrong tokens waiting for their paced 401, 8 x 32", Siege::pacedUnauthorized, 8, 32, "127.42."},
    {"answers their clients never close, 8 x 32", Siege::lingeringAnswers, 8, 32, "127.43."},
    {"heads that never end, 8 x 32", Siege::headTrickle, 8, 32, "127.44."},
    {"young tokenless heads churned from 300 addresses", Siege::headChurn, 300, 1, "127.47."},
    {"young tokenless heads churned from 1000 addresses", Siege::headChurn, 1000, 1, "127.48."},
    {"token holder's slow bodies, 8 x 32", Siege::tokenSlowBody, 8, 32, "127.46."},
    {"token holder's slow bodies, 300 x 1", Siege::tokenSlowBody, 300, 1, "127.49."},
    {"token holder's slow bodies, 128 x 2", Siege::tokenSlowBody, 128, 2, "127.50."},
    {"token holder churning one stream each from 300 addresses", Siege::streamChurn, 300, 1, "127.45."},
    {"300 x 1 tokenless heads during a calibration upload", Siege::headTrickle, 300, 1, "127.51.", true},
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

// A row's name as a test name: letters and digits, the rest underscores.
std::string rowName(const ::testing::TestParamInfo<Attack>& info) {
  std::string out = info.param.name;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return out;
}

class RemoteAdmissionTable : public ::testing::TestWithParam<Attack> {};

}  // namespace

// Listed apart (tests/CMakeLists.txt), as one entry whose rows run one after another and never
// beside another admission entry: each row churns up to a thousand sockets against the phone's
// 5 s an ask, and rows side by side on two cores would measure one another.
TEST_P(RemoteAdmissionTable, ThePhoneKeepsItsStreamAndIsAnsweredWhateverHoldsTheSlots) {
  runAttacks({GetParam()}, false);
}
INSTANTIATE_TEST_SUITE_P(DISABLED_Rows, RemoteAdmissionTable, ::testing::ValuesIn(kTable), rowName);

// On a home network the phone shares its /64 with everyone; addresses of it cost an attacker
// nothing. Listed apart (tests/CMakeLists.txt) to run under `unshare -rn`, where the test may make
// the network namespace it needs whoever runs it; a runner where it cannot fails the test.
TEST(DISABLED_RemoteAdmissionOwn64, ThePhoneIsAnsweredWhileAThousandAddressesOfItsOwn64ChurnHeads) {
  const std::string base = "fd00:177::";
  OwnLoopback64 network(base, serverAddress(base));
  ASSERT_EQ(network.failure(), "") << "no network namespace of the test's own";
  runAttacks({{"young tokenless heads churned from 1000 addresses of the phone's /64", Siege::headChurn, 1000, 1, base}},
             false);
}

// Listed apart (tests/CMakeLists.txt) to run alone: the test makes the server slower than its
// attackers itself, and other tests on the pinned core would slow it past what it sets up.
TEST(DISABLED_RemoteAdmissionAlone, TheRulesHoldWhenTheServerIsSlowerThanItsAttackers) {
  runAttacks(
      {
          {"young tokenless heads churned from 1000 addresses", Siege::headChurn, 1000, 1, "127.52."},
          {"token holder's slow bodies, 128 x 2", Siege::tokenSlowBody, 128, 2, "127.53."},
          {"token holder churning one stream each from 300 addresses", Siege::streamChurn, 300, 1, "127.54."},
      },
      true);
}
