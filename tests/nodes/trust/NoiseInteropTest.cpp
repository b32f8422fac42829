// The node handshakes against a Noise implementation we did not write (Debian's
// python3-dissononce, run as tests/nodes/noise_peer.py): the first pairing (XXpsk3) with the
// host's desk and with the node's initiator, and the run handshake (KKpsk2) with the host's
// initiation and with the node's acceptance, each finishing with the same handshake hash on both
// sides and a transport record each way. Skipped with its reason where the package is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nodes/trust/Pairing.hpp"
#include "nodes/NodeListFixture.hpp"
#include "nodes/trust/Session.hpp"

namespace {

namespace Pairing = NetNode::Pairing;

constexpr const char* kPython = "/usr/bin/python3";

std::string hexOf(std::span<const uint8_t> bytes) { return Pairing::hex(bytes); }
std::vector<uint8_t> unhexBytes(const std::string& hex) { return Pairing::unhex(hex, 1 << 16).value_or(std::vector<uint8_t>{}); }
std::string textHex(std::string_view text) { return hexOf({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }

// Why the peer cannot run here, or empty.
std::string whyNoPeer() {
  if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is missing";
  const std::string probe = std::string(kPython) + " -c 'import dissononce' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) return "python3-dissononce is not installed (scripts/deps.sh installs it)";
  return {};
}

// The peer as a child process, spoken to a line at a time.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kPython));
      const std::string script = std::string(QUILLARY_SOURCE_DIR) + "/tests/nodes/noise_peer.py";
      argv.push_back(const_cast<char*>(script.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = ::fdopen(in[1], "w");
    fromPeer_ = ::fdopen(out[0], "r");
  }
  ~Peer() {
    if (toPeer_) std::fclose(toPeer_);
    if (fromPeer_) std::fclose(fromPeer_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), toPeer_);
    std::fflush(toPeer_);
  }
  std::string line() {
    char buf[8192];
    if (!fromPeer_ || !std::fgets(buf, sizeof buf, fromPeer_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // "key value": the value of the next line, which must start with key.
  std::string value(const std::string& key) {
    const std::string l = line();
    return l.rfind(key + " ", 0) == 0 ? l.substr(key.size() + 1) : "(" + l + ")";
  }

 private:
  pid_t pid_ = -1;
  FILE* toPeer_ = nullptr;
  FILE* fromPeer_ = nullptr;
};

// The last exchange: one transport record to the peer, its echo back, both under the handshake.
void expectEcho(Peer& peer, const NoiseProto::Handshake& ours, bool initiator) {
  auto [a, b] = ours.split();
  NoiseProto::CipherState& send = initiator ? a : b;
  NoiseProto::CipherState& receive = initiator ? b : a;
  std::vector<uint8_t> sealed, plain;
  ASSERT_TRUE(send.encrypt({}, std::vector<uint8_t>{'p', 'i', 'n', 'g'}, sealed));
  peer.send(hexOf(sealed));
  ASSERT_TRUE(receive.decrypt({}, unhexBytes(peer.line()), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "echo:ping");
}

class nodes_NoiseInterop : public NodeListFixture {
 protected:
  void SetUp() override {
    NodeListFixture::SetUp();
    if (const auto why = whyNoPeer(); !why.empty()) GTEST_SKIP() << why;
  }
  const std::string token = "interop-token-0123456789abcdef";
  const std::string prologuePairing = textHex(Pairing::kPrologue);
  const std::string prologueRun = textHex("quillary node run 1");
};

}  // namespace

TEST_F(nodes_NoiseInterop, FirstPairingWithTheHostsDeskAndTheNodesInitiator) {
  const std::string name = std::string(NoiseProto::protocolName(NoiseProto::Pattern::XXpsk3));
  const std::string psk = hexOf(Pairing::tokenPsk(token));
  const std::string hello = R"({"uid":"net:den"})";
  {  // their node, our host's desk
    const auto nodeStatic = *NoiseCrypto::generate();
    Peer node({name, "initiator", hexOf(nodeStatic.privateKey), "-", psk, prologuePairing});
    Pairing::Desk desk;
    const auto now = Pairing::Desk::Clock::now();
    node.send("payload");
    const auto opened = desk.open("10.0.0.5", unhexBytes(node.line()), now);
    ASSERT_TRUE(opened);
    node.send(hexOf(opened->message));
    node.send("payload " + textHex(hello));
    const std::array<NoiseProto::Key, 1> psks = {Pairing::tokenPsk(token)};
    const auto finished = desk.finish("10.0.0.5", opened->id, unhexBytes(node.line()), psks, now);
    ASSERT_TRUE(finished);
    EXPECT_EQ(std::string(finished->body.begin(), finished->body.end()), hello);
    EXPECT_EQ(*finished->handshake->remoteStatic(), nodeStatic.publicKey);
    EXPECT_EQ(node.value("hash"), hexOf(finished->handshake->hash()));
    node.value("read");
    expectEcho(node, *finished->handshake, false);
  }
  {  // our node's initiator, their host
    const auto hostStatic = *NoiseCrypto::generate();
    Peer host({name, "responder", hexOf(hostStatic.privateKey), "-", psk, prologuePairing});
    Pairing::Initiator node(std::nullopt, Pairing::tokenPsk(token));
    host.send(*node.first());
    host.send("payload");
    const auto third = node.third(host.line(), hello);
    ASSERT_TRUE(third);
    host.send(*third);
    EXPECT_EQ(host.value("hash"), hexOf(node.handshake()->hash()));
    EXPECT_EQ(host.value("read"), textHex(hello));
    EXPECT_EQ(*node.handshake()->remoteStatic(), hostStatic.publicKey);
    expectEcho(host, *node.handshake(), true);
  }
}

TEST_F(nodes_NoiseInterop, RunHandshakeWithTheHostsInitiationAndTheNodesAcceptance) {
  const std::string name = std::string(NoiseProto::protocolName(NoiseProto::Pattern::KKpsk2));
  const std::vector<uint8_t> key(32, 0x6d);
  const auto hostStatics = *NodeSession::derivedStatics(key, true);
  const auto nodeStatics = *NodeSession::derivedStatics(key, false);
  const std::string psk = hexOf(key);
  {  // our host's initiation, their node
    Peer node({name, "responder", hexOf(nodeStatics.own.privateKey), hexOf(nodeStatics.peer), psk, prologueRun});
    NodeSession::Initiation initiation(key, hostStatics, 0x0102030405060708ull, 77);
    const auto message = *initiation.message();
    // The handshake's bytes sit between the magic and mac1.
    node.send(hexOf(std::span<const uint8_t>(message).subspan(4, NodeSession::kMac1At - 4)));
    node.send("payload");
    auto reply = unhexBytes(node.line());
    reply.insert(reply.begin(), {'Q', 'H', 'K', '2'});
    const auto keys = initiation.finish(reply);
    ASSERT_TRUE(keys);
    EXPECT_EQ(node.value("hash").substr(0, 2 * NodeSession::kIdBytes), hexOf(keys->id));
    EXPECT_EQ(node.value("read"), "0807060504030201" "4d00000000000000");  // run, stamp
  }
  {  // their host, our node's acceptance
    Peer host({name, "initiator", hexOf(hostStatics.own.privateKey), hexOf(hostStatics.peer), psk, prologueRun});
    std::array<uint8_t, 16> payload{};
    payload[0] = 9;   // run 9
    payload[8] = 42;  // stamp 42
    host.send("payload " + hexOf(payload));
    std::vector<uint8_t> init = {'Q', 'H', 'K', '1'};
    const auto noise = unhexBytes(host.line());
    init.insert(init.end(), noise.begin(), noise.end());
    init.resize(NodeSession::kInitBytes);  // mac1 and mac2 are checked by the caller before this
    const auto accepted = NodeSession::accept(init, key, nodeStatics);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->run, 9u);
    EXPECT_EQ(accepted->stamp, 42u);
    host.send(hexOf(std::span<const uint8_t>(accepted->reply).subspan(4)));
    const std::string hash = host.value("hash");
    EXPECT_EQ(hash.substr(0, 2 * NodeSession::kIdBytes), hexOf(accepted->keys.id));
    EXPECT_EQ(host.value("read"), "");  // the node's answer carries no payload
  }
}
