// The session between a host run and a keyed node run: HKDF against RFC 5869, the handshake's
// messages and keys, the session requests and answers, and the replay window.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/Hkdf.hpp"
#include "support/AllocationProbeGuard.hpp"

namespace {

std::vector<uint8_t> hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

const std::vector<uint8_t> kLongTerm(32, 0x5a);

// A session as the run handshake makes one (the statics derived from the key; seed as the stamp).
NodeSession::Keys sessionOf(uint8_t seed) {
  NodeSession::Initiation i(kLongTerm, *NodeSession::derivedStatics(kLongTerm, true), 1, seed);
  const auto accepted = NodeSession::accept(*i.message(), kLongTerm, *NodeSession::derivedStatics(kLongTerm, false));
  return *i.finish(accepted->reply);
}

std::span<const uint8_t> textBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(nodes_NodeSession, HkdfMatchesRfc5869) {
  // RFC 5869, test cases 1 and 3; case 3 has no salt and no info (spans with no data pointer,
  // as the handshake passes them).
  struct Case {
    std::vector<uint8_t> salt, info;
    const char* okm;
  };
  const Case cases[] = {
      {hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> okm(42);
    ASSERT_TRUE(hkdfSha256(std::vector<uint8_t>(22, 0x0b), c.salt, c.info, okm));
    EXPECT_EQ(okm, hex(c.okm)) << c.okm;
  }
}

TEST(nodes_NodeSession, TheRunHandshakeMakesOneSessionOnlyUnderTheKeyAndStatics) {
  const auto host = *NodeSession::derivedStatics(kLongTerm, true);
  const auto node = *NodeSession::derivedStatics(kLongTerm, false);
  EXPECT_EQ(host.peer, node.own.publicKey);
  EXPECT_EQ(node.peer, host.own.publicKey);

  NodeSession::Initiation initiation(kLongTerm, host, 0x1122334455667788ull, 42);
  const auto init = *initiation.message();
  EXPECT_EQ(NodeSession::kindOf(init), NodeSession::Kind::init);
  EXPECT_TRUE(NodeSession::mac1Holds(init, node.own.publicKey));
  EXPECT_FALSE(NodeSession::mac1Holds(init, host.own.publicKey));
  const auto accepted = NodeSession::accept(init, kLongTerm, node);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->run, 0x1122334455667788ull);
  EXPECT_EQ(accepted->stamp, 42u);
  EXPECT_EQ(NodeSession::kindOf(accepted->reply), NodeSession::Kind::reply);

  // A forged or edited reply does not end the host's wait: the real one still finishes.
  auto edited = accepted->reply;
  edited[20] ^= 1;
  EXPECT_FALSE(initiation.finish(edited));
  const auto keys = initiation.finish(accepted->reply);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(*keys == accepted->keys);
  EXPECT_FALSE(keys->toNode == keys->toHost);

  // Every byte of an initiation before mac2 is covered: by mac1 (checked first), and the
  // handshake's own bytes by the handshake too (mac2 is the cookie's, NodeSessionCookieTest).
  for (std::size_t i = 0; i < NodeSession::kMac2At; ++i) {
    auto bad = init;
    bad[i] ^= 0x01;
    EXPECT_FALSE(NodeSession::mac1Holds(bad, node.own.publicKey)) << "byte " << i;
    if (i >= 4 && i < NodeSession::kMac1At) {
      EXPECT_FALSE(NodeSession::accept(bad, kLongTerm, node)) << "byte " << i;
    }
  }
  EXPECT_EQ(NodeSession::kindOf(std::span<const uint8_t>(init).first(NodeSession::kInitBytes - 1)),
            NodeSession::Kind::none);

  // Another host static than the node knows: nothing reads. Another pairing key (the psk is
  // mixed in the answer): the session the node makes is one the initiator cannot finish.
  const std::vector<uint8_t> otherKey(32, 0x5b);
  NodeSession::Initiation wrongKey(otherKey, host, 1, 43);
  const auto unfinished = NodeSession::accept(*wrongKey.message(), kLongTerm, node);
  ASSERT_TRUE(unfinished);
  EXPECT_FALSE(wrongKey.finish(unfinished->reply));
  auto stranger = host;
  stranger.own = *NoiseCrypto::generate();
  NodeSession::Initiation wrongStatic(kLongTerm, stranger, 1, 44);
  EXPECT_FALSE(NodeSession::accept(*wrongStatic.message(), kLongTerm, node));

  // Fresh ephemerals: the same key and statics make another session every time.
  NodeSession::Initiation again(kLongTerm, host, 0x1122334455667788ull, 42);
  const auto second = NodeSession::accept(*again.message(), kLongTerm, node);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->keys.toNode == keys->toNode);
  EXPECT_NE(second->keys.id, keys->id);
}

TEST(nodes_NodeSession, StaticsTextRoundTripsAndRejectsAnythingElse) {
  const auto node = *NodeSession::derivedStatics(kLongTerm, false);
  const std::string text = NodeSession::staticsText(node);
  const auto back = NodeSession::parseStatics(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->own.publicKey, node.own.publicKey);
  EXPECT_EQ(back->peer, node.peer);
  for (const std::string& bad : {std::string(), text.substr(0, 100), text.substr(0, 64) + "x" + text.substr(65),
                                 std::string(64, 'g') + " " + std::string(64, '0')})
    EXPECT_FALSE(NodeSession::parseStatics(bad)) << bad;
  // Stamps rise strictly within a process; the run number is one per process.
  const uint64_t a = NodeSession::nextStamp(), b = NodeSession::nextStamp();
  EXPECT_GT(b, a);
  EXPECT_EQ(NodeSession::hostRun(), NodeSession::hostRun());
}

TEST(nodes_NodeSession, RequestsAndAnswersAreSealedAndOpenOnlyUnderTheirSessionAndRequest) {
  const auto keys = sessionOf(2);
  const auto other = sessionOf(9);
  std::array<uint8_t, 16> challenge{};
  challenge.fill(0x33);

  // The requests open under their session as what they are, the count being the record's counter;
  // nothing of them but the kind is in the clear.
  const auto tims = NodeSession::tims(0x1122334455667788, 7, keys);
  const auto stas = NodeSession::stas(8, keys);
  const auto ifs3 = NodeSession::ifs3(challenge, 9, keys);
  EXPECT_EQ(NodeSession::openRequest("TIMS", tims, keys)->t0, 0x1122334455667788u);
  EXPECT_EQ(NodeSession::openRequest("TIMS", tims, keys)->count, 7u);
  EXPECT_EQ(NodeSession::openRequest("STAS", stas, keys)->count, 8u);
  EXPECT_EQ(NodeSession::openRequest("IFS3", ifs3, keys)->challenge, challenge);
  EXPECT_EQ(NodeSession::openRequest("IFS3", ifs3, keys)->count, 9u);
  const std::array<uint8_t, 8> t0Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::search(tims.begin(), tims.end(), t0Bytes.begin(), t0Bytes.end()), tims.end());
  EXPECT_EQ(std::search(ifs3.begin(), ifs3.end(), challenge.begin(), challenge.begin() + 8), ifs3.end());

  struct Refused {
    const char* what;
    const char* kind;
    std::vector<uint8_t> bytes;
    const NodeSession::Keys* keys;
  };
  auto edited = [](auto bytes, std::size_t at) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    out[at] ^= 1;
    return out;
  };
  auto relabelled = [](auto bytes, const char* kind) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    std::memcpy(out.data(), kind, 4);
    return out;
  };
  const Refused refused[] = {
      {"another session's keys", "TIMS", {tims.begin(), tims.end()}, &other},
      {"an edited t0", "TIMS", edited(tims, 5), &keys},
      {"an edited counter", "STAS", edited(stas, stas.size() - 20), &keys},
      {"an edited sid", "STAS", edited(stas, stas.size() - 28), &keys},
      {"an edited tag", "IFS3", edited(ifs3, ifs3.size() - 1), &keys},
      {"another kind asked for", "TIMS", {stas.begin(), stas.end()}, &keys},
      {"a kind relabelled", "TIMS", relabelled(stas, "TIMS"), &keys},
      {"a truncated record", "IFS3", {ifs3.begin(), ifs3.end() - 1}, &keys},
      {"the old tagged form's length", "STAS", {stas.begin(), stas.begin() + 20}, &keys},
  };
  for (const Refused& c : refused) EXPECT_FALSE(NodeSession::openRequest(c.kind, c.bytes, *c.keys)) << c.what;

  // The status and map answers open only as the answer to their request, of their session, unedited.
  const std::string line = "mode=2 ch=2 auth=1 sig=3 rx=10";
  const std::string status = NodeSession::statusAnswer(line, 8, keys);
  EXPECT_EQ(NodeSession::openStatusAnswer(textBytes(status), 8, keys), line);
  EXPECT_EQ(status.find("mode="), std::string::npos);
  const std::string json = R"({"n":"33","eth":"10.0.0.5"})";
  const std::string map = NodeSession::mapAnswer(json, 9, keys);
  EXPECT_EQ(NodeSession::openMapAnswer(textBytes(map), 9, keys), json);
  std::string editedStatus = status;
  editedStatus[6] ^= 1;
  struct Answer {
    const char* what;
    std::string reply;
    uint64_t count;
    const NodeSession::Keys* keys;
  };
  const Answer answers[] = {
      {"an answer to another request", status, 9, &keys},
      {"an answer of another session", status, 8, &other},
      {"an edited line", editedStatus, 8, &keys},
      {"a plain line", line, 8, &keys},
      {"the map read as a status answer", map, 9, &keys},
      {"a request sealed the other way", std::string(stas.begin(), stas.end()), 8, &keys},
  };
  for (const Answer& c : answers) EXPECT_FALSE(NodeSession::openStatusAnswer(textBytes(c.reply), c.count, *c.keys)) << c.what;
  EXPECT_FALSE(NodeSession::openMapAnswer(textBytes(map), 10, keys));
  EXPECT_FALSE(NodeSession::openMapAnswer(textBytes(status), 8, keys));
}

TEST(nodes_NodeSession, TimeRepliesAreSealedAnswersToTheirRequest) {
  const auto keys = sessionOf(2);
  const auto other = sessionOf(9);
  NodeRecord::Cipher cipher;
  std::array<uint8_t, NodeSession::kTimrBytes> reply{};
  ASSERT_EQ(NodeSession::writeTimr(reply, 42, 1000, 1010, 40000, 7, keys, cipher), NodeSession::kTimrBytes);
  struct Case {
    const char* what;
    std::size_t editAt;  // SIZE_MAX: none
    uint64_t t0, count;
    const NodeSession::Keys* keys;
    NodeWire::ReplyVerdict verdict;
  };
  using V = NodeWire::ReplyVerdict;
  const Case cases[] = {
      {"its own request", SIZE_MAX, 42, 7, &keys, V::accepted},
      {"another request's count", SIZE_MAX, 42, 8, &keys, V::ignored},
      {"another t0", SIZE_MAX, 43, 7, &keys, V::ignored},
      {"another session", SIZE_MAX, 42, 7, &other, V::ignored},
      {"an edited send time", 20, 42, 7, &keys, V::ignored},
      {"an edited tag", NodeSession::kTimrBytes - 1, 42, 7, &keys, V::ignored},
  };
  for (const Case& c : cases) {
    auto copy = reply;
    if (c.editAt != SIZE_MAX) copy[c.editAt] ^= 1;
    NodeWire::TimeReply got;
    EXPECT_EQ(NodeSession::acceptTimeReply(copy, c.t0, c.count, *c.keys, cipher, &got), c.verdict) << c.what;
    if (c.verdict == V::accepted) {
      EXPECT_EQ(got.recvUs, 1000u);
      EXPECT_EQ(got.sendUs, 1010u);
      EXPECT_EQ(got.playoutUs, 40000u);
    }
  }
  // A plain reply to a keyed request is told apart (the stream remembers it), never taken.
  std::array<uint8_t, NodeSession::kTimrBytes> plain{};
  const std::size_t plainLen = NodeWire::writeTimr(plain, NodeWire::TimeReply{42, 1, 2, 3}, nullptr);
  EXPECT_EQ(NodeSession::acceptTimeReply(std::span(plain.data(), plainLen), 42, 7, keys, cipher, nullptr),
            NodeWire::ReplyVerdict::unsignedOnKeyedStream);
}

TEST(nodes_NodeSession, ReplayWindowTakesEachCountOnceWithoutForgetting) {
  using W = NodeSession::ReplayWindow;
  struct Step {
    uint64_t count;
    bool taken;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const uint64_t edge = W::kWindowBits;
  const Case cases[] = {
      {"zero is never a count", {{0, false}}},
      {"in order, then each again", {{1, true}, {2, true}, {3, true}, {1, false}, {2, false}, {3, false}}},
      {"reordered within the window", {{10, true}, {7, true}, {9, true}, {7, false}, {8, true}, {10, false}}},
      {"just inside and just outside the window",
       {{5000, true}, {5000 - edge + 1, true}, {5000 - edge, false}, {5000 - edge + 1, false}}},
      {"a jump past the whole window forgets nothing it must not",
       {{3, true}, {100000, true}, {3, false}, {99999, true}, {100000, false}}},
      {"a jump of one word clears only the words it passes",
       {{64, true}, {63, true}, {128, true}, {64, false}, {63, false}, {65, true}}},
  };
  for (const Case& c : cases) {
    W w;
    for (const Step& s : c.steps) EXPECT_EQ(w.take(s.count), s.taken) << c.what << ": count " << s.count;
  }
  // A long run with every count sent twice, the second copy 500 counts late: only the first
  // copies are taken.
  W w;
  int taken = 0;
  for (uint64_t n = 1; n <= 20000; ++n) {
    taken += w.take(n);
    if (n > 500) taken += w.take(n - 500);
  }
  EXPECT_EQ(taken, 20000);
}

TEST(nodes_NodeSession, TheTimeExchangeSealsAndOpensWithoutAllocating) {
  // The hub's time request and its reply, as the send pass makes and reads them with the
  // stream's cipher.
  const auto keys = sessionOf(2);
  NodeRecord::Cipher cipher;
  REQUIRE_ALLOCATION_PROBE();
  const uint64_t before = AllocationProbe::threadCount();
  NodeSession::ReplayWindow w;
  uint64_t sum = 0;
  for (int i = 1; i < 100; ++i) {
    const uint64_t count = NodeSession::nextCount();
    const auto t = NodeSession::tims(uint64_t(i), count, keys, cipher);
    std::array<uint8_t, NodeSession::kTimrBytes> reply{};
    NodeSession::writeTimr(reply, uint64_t(i), 1, 2, 3, count, keys, cipher);
    NodeWire::TimeReply got;
    if (NodeSession::acceptTimeReply(reply, uint64_t(i), count, keys, cipher, &got) == NodeWire::ReplyVerdict::accepted)
      sum += got.t0Us;
    w.take(NodeRecord::namesOf(t)->counter);
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_EQ(sum, 4950u);
}
