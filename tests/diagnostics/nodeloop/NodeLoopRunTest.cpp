// The instrument's early ways out, run whole against stand-in shells on loopback: a refused
// configuration, a shell that never answers and a shell whose key mode does not match. Each
// must end with its status and leave none of the node code's test hooks set.
#include "diagnostics/nodeloop/NodeLoopTest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/UdpSocket.hpp"

namespace {

// A UDP port that answers every datagram with a fixed status line (or never, when empty).
class StandInShell {
 public:
  explicit StandInShell(std::string reply) : reply_(std::move(reply)) {
    // Port 0 lets the system choose a free port, which is read back two lines below. The socket is
    // bound before the thread starts, so a datagram that comes early waits in its queue.
    socket_ = *UdpSocket::bound(UdpAddress::loopback(0));
    // The loop looks at done_ only between receives. Without a timeout a quiet socket would block
    // it for good, and the join in the destructor would never return.
    socket_.setReceiveTimeout(20'000);
    port_ = socket_.localAddress()->port;
    // The thread holds this, so the object has to stay where it is until the destructor has
    // joined.
    thread_ = std::thread([this] {
      std::array<uint8_t, 1500> buf{};
      while (!done_) {
        UdpAddress from;
        // With an empty reply the datagram is still taken in and dropped: the port is open but
        // silent, which differs from a closed port, where the sender can get an error back.
        if (auto n = socket_.receive(buf, &from); n && !reply_.empty())
          socket_.sendTo(from, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()));
      }
    });
  }
  ~StandInShell() {
    // The flag must be set before the join, and the join must end before the members are
    // destroyed, since the thread uses the socket and the reply.
    done_ = true;
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  UdpSocket socket_;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct RunOutcome {
  int status;
  std::string out;
};

RunOutcome runWith(const std::map<std::string, std::string>& env) {
  // GoogleTest allows one capture of stdout at a time, so each run has to collect its text before
  // the next one starts.
  testing::internal::CaptureStdout();
  const int status = NodeLoopTest::run(env);
  return {status, testing::internal::GetCapturedStdout()};
}

// The hooks are read through NetNode itself and not through an object of the run, so one left set
// would reach into the next run.
void expectHooksCleared() {
  EXPECT_FALSE(NetNode::hostsOverride().has_value());
  EXPECT_FALSE(NetNode::keyOverrideInstalled());
}

}  // namespace

TEST(NodeLoopRun, RefusedConfigurationEndsWithStatus2) {
  auto r = runWith({{"NODE_LOOP_HOSTS", "localhost:41100"}});
  EXPECT_EQ(r.status, 2);
  // The whole output is compared: the pacing line comes before the refusal, and nothing may follow
  // it.
  EXPECT_EQ(r.out,
            "NodeLoopTest: sender pacing = ONE hub thread for every stream (sender.multiplex on)\n"
            "NODE_LOOP_TEST: 'localhost' is not an IPv4 literal — this instrument never looks names up (AWDL law)\n");
  expectHooksCleared();
  // The key is good here and the move target is not. The keyed line is printed ahead of the
  // refusal, yet no key override may remain installed afterwards.
  r = runWith({{"NODE_LOOP_MULTIPLEX", "0"}, {"NODE_LOOP_KEY", "00112233445566778899aabbccddeeff"},
               {"NODE_LOOP_MOVE_TO", "somewhere"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("a real-time thread per node (sender.multiplex off)"), std::string::npos);
  EXPECT_NE(r.out.find("NodeLoopTest: keyed — every stream signed, TIMS time sync\n"
                       "NODE_LOOP_MOVE_TO must be an IPv4 literal\n"),
            std::string::npos);
  expectHooksCleared();
}

TEST(NodeLoopRun, SilentShellFailsAfterStatusAcquisition) {
  StandInShell silent("");
  auto r = runWith({{"NODE_LOOP_HOSTS", silent.host()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("NodeLoopTest: 1 node(s) — net:loop0=" + silent.host() + "\n"), std::string::npos);
  // The failure names the node by uid and by address, and the status is 1, where a refused
  // configuration gives 2.
  EXPECT_NE(r.out.find("FAIL: net:loop0 at " + silent.host() +
                       " does not answer STAT — start the receiver shell first\n"),
            std::string::npos);
  expectHooksCleared();
}

TEST(NodeLoopRun, KeyModeMustMatchTheShells) {
  // The two replies differ in what they leave out. A missing dup is shown as dup=1 and a missing
  // auth as "absent", while the 9 channels that the open shell reports are negotiated down to 6.
  StandInShell keyed("mode=1 ch=2 fmt=s32 wide=1 auth=1 rej_auth=0");
  StandInShell open("mode=1 ch=9 fmt=s16 wide=1 dup=0");
  // The open shell is listed first and becomes net:loop0. Both status lines are printed before the
  // mismatch on net:loop1 ends the run.
  auto r = runWith({{"NODE_LOOP_HOSTS", open.host() + "," + keyed.host()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  net:loop0: STAT ok, negotiated 6 ch s16 dup=0, auth=absent\n"
                       "  net:loop1: STAT ok, negotiated 2 ch s32 dup=1, auth=1\n"
                       "FAIL: net:loop1 requires signing (auth=1) but NODE_LOOP_KEY is not set\n"),
            std::string::npos)
      << r.out;
  expectHooksCleared();

  // The opposite mismatch: a key is set, but the shell reports no auth field, so the run fails and
  // must also take its key override away.
  r = runWith({{"NODE_LOOP_HOSTS", open.host()}, {"NODE_LOOP_KEY", "00112233445566778899aabbccddeeff"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAIL: net:loop0 is not keyed (STAT auth=absent) but NODE_LOOP_KEY is set — start the shell "
                       "with --key\n"),
            std::string::npos)
      << r.out;
  expectHooksCleared();
}
