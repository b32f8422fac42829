// A node's first pairing: the host's desk and the node's initiator end with the same key on both
// sides while nothing on the wire holds the token, its psk, that key or the hello; a wrong token,
// a replayed or late third message, another address and a full desk pair nothing; the host's
// static key is kept owner-only and fails closed when its file is damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "nodes/trust/Pairing.hpp"
#include "nodes/NodeListFixture.hpp"

namespace Pairing = NetNode::Pairing;

namespace {

const std::string kToken = "4f1c2a9e0b7d63e58a21c4f09d7b3e6a";
const std::string kHello = R"({"uid":"net:den","name":"Den","port":41100,"lanes":2})";
const auto kT0 = Pairing::Desk::Clock::time_point{} + std::chrono::hours(1);

std::vector<uint8_t> bytes(const std::string& hex) { return *Pairing::unhex(hex, 1 << 16); }

bool contains(const std::vector<uint8_t>& hay, std::span<const uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// One node's side of a pairing against desk, up to message 3 (kept for the test).
struct Pairer {
  Pairing::Initiator node;
  std::string id;
  std::vector<uint8_t> m1, m2, m3;
  explicit Pairer(const std::string& token) : node(std::nullopt, Pairing::tokenPsk(token)) {}
  bool toThird(Pairing::Desk& desk, const std::string& address = "10.0.0.5") {
    m1 = bytes(*node.first());
    auto opened = desk.open(address, m1, kT0);
    if (!opened) return false;
    id = opened->id;
    m2 = opened->message;
    auto third = node.third(Pairing::hex(m2), kHello);
    if (!third) return false;
    m3 = bytes(*third);
    return true;
  }
};

class nodes_NetNodePairing : public NodeListFixture {
 protected:
  std::array<NoiseProto::Key, 1> psks{Pairing::tokenPsk(kToken)};
};

}  // namespace

TEST_F(nodes_NetNodePairing, BothSidesMakeOneKeyAndTheWireHoldsNoSecret) {
  Pairing::Desk desk;
  Pairer run(kToken);
  ASSERT_TRUE(run.toThird(desk));
  EXPECT_EQ(run.m1.size(), Pairing::kMessage1Bytes);
  EXPECT_EQ(run.m2.size(), 32u + 48u + 16u);  // e, the sealed static, the empty payload's tag
  auto finished = desk.finish("10.0.0.5", run.id, run.m3, psks, kT0);
  ASSERT_TRUE(finished);
  EXPECT_EQ(std::string(finished->body.begin(), finished->body.end()), kHello);
  const NoiseProto::Key hostKey = Pairing::pairingKey(*finished->handshake);
  EXPECT_EQ(hostKey, Pairing::pairingKey(*run.node.handshake()));
  EXPECT_NE(hostKey, NoiseProto::Key{});
  EXPECT_EQ(*finished->handshake->remoteStatic(), run.node.ownStatic()->publicKey);
  EXPECT_EQ(*run.node.handshake()->remoteStatic(), Pairing::hostStatic()->publicKey);

  const std::string answer = R"({"ok":true,"paired":true,"key_issued":true})";
  const auto sealed = Pairing::sealAnswer(*finished->handshake, answer);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Pairing::openAnswer(*run.node.handshake(), *sealed), answer);

  // Everything that crossed: nothing secret and nothing of the hello in the clear.
  std::vector<uint8_t> wire = run.m1;
  for (const auto* part : {&run.m2, &run.m3}) wire.insert(wire.end(), part->begin(), part->end());
  const auto sealedBytes = bytes(*sealed);
  wire.insert(wire.end(), sealedBytes.begin(), sealedBytes.end());
  const auto text = [](const std::string& s) { return std::span<const uint8_t>((const uint8_t*)s.data(), s.size()); };
  EXPECT_FALSE(contains(wire, text(kToken)));
  EXPECT_FALSE(contains(wire, psks[0]));
  EXPECT_FALSE(contains(wire, hostKey));
  EXPECT_FALSE(contains(wire, text("net:den")));
  EXPECT_FALSE(contains(wire, text("key_issued")));
  EXPECT_FALSE(contains(wire, run.node.ownStatic()->publicKey));  // the node's static travels sealed
}

TEST_F(nodes_NetNodePairing, NothingPairsWithoutTheTokenOnceFreshAndFromTheOpeningsAddress) {
  struct Case {
    const char* what;
    std::string token;
    std::chrono::seconds late;
  };
  const Case cases[] = {
      {"another token", "not-the-token", std::chrono::seconds(0)},
      {"after the wait", kToken, Pairing::kPendingFor + std::chrono::seconds(1)},
  };
  for (const Case& c : cases) {
    Pairing::Desk desk;
    Pairer run(c.token);
    ASSERT_TRUE(run.toThird(desk)) << c.what;
    EXPECT_FALSE(desk.finish("10.0.0.5", run.id, run.m3, psks, kT0 + c.late)) << c.what;
    // The pending pairing is gone: the same message again pairs nothing.
    EXPECT_FALSE(desk.finish("10.0.0.5", run.id, run.m3, psks, kT0)) << c.what;
    EXPECT_EQ(desk.pending(), 0u) << c.what;
  }
  // Another address naming the pairing (its id travels in the clear) pairs nothing, and the
  // pairing still waits for its node.
  {
    Pairing::Desk desk;
    Pairer run(kToken);
    ASSERT_TRUE(run.toThird(desk));
    EXPECT_FALSE(desk.finish("10.0.0.66", run.id, run.m3, psks, kT0));
    EXPECT_TRUE(desk.finish("10.0.0.5", run.id, run.m3, psks, kT0));
  }
  // A captured third message replayed after its pairing finished, and one edited, pair nothing.
  Pairing::Desk desk;
  Pairer run(kToken);
  ASSERT_TRUE(run.toThird(desk));
  auto edited = run.m3;
  edited[edited.size() / 2] ^= 1;
  EXPECT_FALSE(desk.finish("10.0.0.5", run.id, edited, psks, kT0));
  Pairer again(kToken);
  ASSERT_TRUE(again.toThird(desk));
  ASSERT_TRUE(desk.finish("10.0.0.5", again.id, again.m3, psks, kT0));
  EXPECT_FALSE(desk.finish("10.0.0.5", again.id, again.m3, psks, kT0));
  EXPECT_FALSE(desk.open("10.0.0.5", std::vector<uint8_t>(Pairing::kMessage1Bytes - 1, 1), kT0));
}

// Openings that need no token, from one address or many, between a node's first and third
// messages: the node's pairing keeps its place and finishes. A full desk refuses newcomers until
// its oldest pairing has waited past the time a node takes to answer.
TEST_F(nodes_NetNodePairing, AFloodOfOpeningsNeverPushesAPairingUnderWayOffTheDesk) {
  for (const int openings : {16, 64}) {
    for (const bool manyAddresses : {false, true}) {
      SCOPED_TRACE(std::to_string(openings) + (manyAddresses ? " openings from many addresses" : " from one"));
      Pairing::Desk desk;
      Pairer node(kToken);
      ASSERT_TRUE(node.toThird(desk));
      Pairing::Initiator flooder(std::nullopt, Pairing::tokenPsk("not-the-token"));
      const auto opening = bytes(*flooder.first());
      for (int i = 0; i < openings; ++i)
        desk.open(manyAddresses ? "10.0.2." + std::to_string(i % 250 + 1) : "10.0.1.9", opening,
                  kT0 + std::chrono::milliseconds(i));
      EXPECT_TRUE(desk.finish("10.0.0.5", node.id, node.m3, psks, kT0 + std::chrono::seconds(1)));
    }
  }
  Pairing::Desk desk;
  Pairing::Initiator flooder(std::nullopt, Pairing::tokenPsk("not-the-token"));
  const auto opening = bytes(*flooder.first());
  for (std::size_t i = 0; i < Pairing::kPendingMax; ++i) ASSERT_TRUE(desk.open("10.0.3." + std::to_string(i + 1), opening, kT0));
  bool busy = false;
  EXPECT_FALSE(desk.open("10.0.0.5", opening, kT0 + std::chrono::seconds(1), &busy));
  EXPECT_TRUE(busy);
  EXPECT_TRUE(desk.open("10.0.0.5", opening, kT0 + Pairing::kPendingKept + std::chrono::seconds(1), &busy));
  EXPECT_FALSE(busy);
}

TEST_F(nodes_NetNodePairing, TheHostsStaticKeyIsKeptOwnerOnlyAndFailsClosed) {
  const auto first = Pairing::hostStatic();
  ASSERT_TRUE(first);
  EXPECT_EQ(Pairing::hostStatic()->publicKey, first->publicKey);
  const std::string path = (dir.path() / "nodes" / "host.x25519").string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(path, std::ios::trunc) << "not a key\n";
  EXPECT_FALSE(Pairing::hostStatic());
  Pairing::Desk desk;
  Pairer run(kToken);
  EXPECT_FALSE(run.toThird(desk));  // no pairing without the host's static key

  // The node's static public key, as the host keeps it.
  const NoiseProto::Key node = run.node.ownStatic()->publicKey;
  ASSERT_TRUE(Pairing::keepNodeStatic("net:den", node));
  EXPECT_EQ(Pairing::nodeStatic("net:den"), node);
  EXPECT_FALSE(Pairing::nodeStatic("net:other"));
}
