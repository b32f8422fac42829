// Path failover over real interfaces: two network namespaces made by the test, "mac" and
// "node", joined by two veth pairs that stand for the node's Ethernet (10.231.1.0/24) and
// Wi-Fi (10.231.2.0/24). One stand-in node answers on both of its addresses; the poller runs
// in the "mac" namespace, finds the node by a host name (answered by the test's name table),
// adopts the wired path, and fails over to Wi-Fi when the test takes the wired link down.
//
// Making namespaces needs root (CI runs as root). Without permission the test skips and says
// why; as root, or with CI set, it fails instead, so CI never passes it silently.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "nodes/NodeProbeFixture.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

namespace {

const std::string kEthMac = "10.231.1.1";
const std::string kEthNode = "10.231.1.2";
const std::string kWlanMac = "10.231.2.1";
const std::string kWlanNode = "10.231.2.2";

// Runs a fixed command line (names made from our pid only); its exit status and output.
bool run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  int status = ::pclose(pipe);
  if (output) *output = text;
  return status == 0;
}

// The two namespaces and the two links; removed with the object.
class TwoPathNetwork {
 public:
  TwoPathNetwork() {
    const std::string id = std::to_string(::getpid());
    mac_ = "qmac-" + id;
    node_ = "qnode-" + id;
    ethMac_ = "qe" + id + "m";
    ethNode_ = "qe" + id + "n";
    wlanMac_ = "qw" + id + "m";
    wlanNode_ = "qw" + id + "n";
  }
  ~TwoPathNetwork() {
    if (macFd_ >= 0) ::close(macFd_);
    if (nodeFd_ >= 0) ::close(nodeFd_);
    if (madeMac_) run("ip netns del " + mac_);
    if (madeNode_) run("ip netns del " + node_);
  }

  // Makes everything; false with the failing command and its output in why.
  bool make(std::string* why) {
    auto step = [&](const std::string& command) {
      std::string out;
      if (run(command, &out)) return true;
      *why = "'" + command + "' failed: " + out;
      return false;
    };
    if (!step("ip netns add " + mac_)) return false;
    madeMac_ = true;
    if (!step("ip netns add " + node_)) return false;
    madeNode_ = true;
    const std::string links[][4] = {{ethMac_, ethNode_, kEthMac, kEthNode}, {wlanMac_, wlanNode_, kWlanMac, kWlanNode}};
    for (const auto& l : links) {
      if (!step("ip link add " + l[0] + " netns " + mac_ + " type veth peer name " + l[1] + " netns " + node_) ||
          !step("ip -n " + mac_ + " addr add " + l[2] + "/24 dev " + l[0]) ||
          !step("ip -n " + node_ + " addr add " + l[3] + "/24 dev " + l[1]) ||
          !step("ip -n " + mac_ + " link set " + l[0] + " up") ||
          !step("ip -n " + node_ + " link set " + l[1] + " up"))
        return false;
    }
    macFd_ = ::open(("/var/run/netns/" + mac_).c_str(), O_RDONLY | O_CLOEXEC);
    nodeFd_ = ::open(("/var/run/netns/" + node_).c_str(), O_RDONLY | O_CLOEXEC);
    if (macFd_ < 0 || nodeFd_ < 0) {
      *why = "cannot open the namespace files under /var/run/netns";
      return false;
    }
    return true;
  }

  bool takeWiredLinkDown() { return run("ip -n " + node_ + " link set " + ethNode_ + " down"); }

  int macFd() const { return macFd_; }
  int nodeFd() const { return nodeFd_; }

 private:
  std::string mac_, node_, ethMac_, ethNode_, wlanMac_, wlanNode_;
  bool madeMac_ = false, madeNode_ = false;
  int macFd_ = -1, nodeFd_ = -1;
};

// Moves the calling thread into a namespace for its scope. Sockets made and threads started
// meanwhile belong to that namespace for good.
class InNamespace {
 public:
  explicit InNamespace(int fd) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = home_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  }
  ~InNamespace() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

}  // namespace

class node_path_netns : public NodeProbeFixture {};

TEST_F(node_path_netns, WiredPathAdoptedThenFailoverToWifiWhenTheWireGoesDown) {
  TwoPathNetwork net;
  std::string why;
  if (!net.make(&why)) {
    if (::geteuid() == 0 || std::getenv("CI")) FAIL() << "network namespaces cannot be made here: " << why;
    GTEST_SKIP() << "network namespaces need root (ip netns is not permitted): " << why;
  }
  // The poll threads this test makes in "mac" die with it: the process's later polls get new
  // ones in its own namespace.
  struct PollThreadsBackHome {
    ~PollThreadsBackHome() {
      NetNodeProbe::resetForTesting();
      NetNodeProbe::renewPollThreadsForTesting();
    }
  } pollThreadsBackHome;

  std::unique_ptr<NodeStatusResponder> node;
  {
    InNamespace in(net.nodeFd());
    ASSERT_TRUE(in.entered());
    node = std::make_unique<NodeStatusResponder>(std::vector<std::string>{kEthNode, kWlanNode},
                                                 NetNodeProbe::kDefaultPort, NetNodeProbe::kNetinfoPort);
  }
  node->setReply("mode=2 ch=2 fmt=s16 pipe_ms=60");
  NodeStatusResponder::MapReply map;
  map.eth = kEthNode;
  map.wlan = kWlanNode;
  node->setMap(map);

  // The node is known by name; the name points at its Wi-Fi address.
  answerName("kitchen-node.local", kWlanNode);
  listNode("net:kitchen-node", "kitchen-node", NetNodeProbe::kDefaultPort);
  std::shared_ptr<NetNodeProbe> probe;
  {
    InNamespace in(net.macFd());
    ASSERT_TRUE(in.entered());
    // The shared poll threads are made here, so they live in "mac" (whichever tests this process
    // ran before made the ones it had).
    NetNodeProbe::renewPollThreadsForTesting();
    probe = NetNodeProbe::forNode("net:kitchen-node");
    probe->kick([this] { ++changes; });
  }
  ASSERT_EQ(probe->host(), "kitchen-node.local");

  // Answered over Wi-Fi; the map names both paths; the wire answers and is adopted.
  probe->waitForPolls();
  loop.drain();
  EXPECT_EQ(probe->interfaceMap(), (NetNodeProbe::InterfaceMap{kEthNode, kWlanNode}));
  EXPECT_EQ(settings->stringValue("node.ip.kitchen-node.local"), kEthNode);
  ASSERT_TRUE(probe->lastAdoption());
  EXPECT_EQ(probe->lastAdoption()->transport, "Ethernet");
  poll(*probe);
  EXPECT_TRUE(probe->seen());
  EXPECT_EQ(probe->transport(), "Ethernet");

  ASSERT_TRUE(net.takeWiredLinkDown());
  for (int i = 0; i < 3; ++i) poll(*probe);
  EXPECT_EQ(settings->stringValue("node.ip.kitchen-node.local"), kWlanNode);
  ASSERT_TRUE(probe->lastAdoption());
  EXPECT_EQ(probe->lastAdoption()->ip, kWlanNode);
  EXPECT_EQ(probe->lastAdoption()->transport, "Wi-Fi");
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "node path: wire answers \u2014 re-anchoring on ethernet \u2192 " + kEthNode,
                         "node path: active path dead \u2014 failover \u2192 " + kWlanNode}));

  // The node answers again, over Wi-Fi.
  poll(*probe);
  EXPECT_TRUE(probe->seen());
  EXPECT_EQ(probe->transport(), "Wi-Fi");
  EXPECT_EQ(probe->presence(), Lifecycle::Presence::answering());

  NetNodeProbe::resetForTesting();
  node.reset();
}
