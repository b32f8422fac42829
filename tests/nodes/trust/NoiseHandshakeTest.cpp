// The Noise handshakes host and node run: the published vectors for each pattern byte for byte
// (both roles, the handshake hash and the transport records after it), and the faults a peer or
// the path can bring (a wrong pre-shared key, a wrong static, an edited byte, a low-order key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodes/trust/NoiseHandshake.hpp"
#include "nodes/NoiseVectors.hpp"

namespace {

std::vector<uint8_t> fromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

NoiseProto::Key key(std::string_view h) {
  NoiseProto::Key k{};
  const auto bytes = fromHex(h);
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

NoiseProto::Pattern patternOf(std::string_view name) {
  if (name.find("XXpsk3") != std::string_view::npos) return NoiseProto::Pattern::XXpsk3;
  if (name.find("KKpsk2") != std::string_view::npos) return NoiseProto::Pattern::KKpsk2;
  return NoiseProto::Pattern::IKpsk2;
}

NoiseProto::KeyPair pair(std::string_view privateHex) { return *NoiseCrypto::fromPrivate(key(privateHex)); }

std::pair<NoiseProto::Config, NoiseProto::Config> configs(NoiseProto::Pattern pattern, const NoiseProto::KeyPair& is,
                                               const NoiseProto::KeyPair& rs, const NoiseProto::Key& psk) {
  NoiseProto::Config i{pattern, true, {}, is, std::nullopt, psk};
  NoiseProto::Config r{pattern, false, {}, rs, std::nullopt, psk};
  if (pattern != NoiseProto::Pattern::XXpsk3) i.remoteStatic = rs.publicKey;
  if (pattern == NoiseProto::Pattern::KKpsk2) r.remoteStatic = is.publicKey;
  return {i, r};
}

// Runs a whole handshake; whether both sides finished.
bool run(NoiseProto::Handshake& i, NoiseProto::Handshake& r, std::size_t messages) {
  std::vector<uint8_t> wire, payload;
  for (std::size_t m = 0; m < messages; ++m) {
    NoiseProto::Handshake& from = m % 2 == 0 ? i : r;
    NoiseProto::Handshake& to = m % 2 == 0 ? r : i;
    if (!from.write({}, wire) || !to.read(wire, payload)) return false;
  }
  return i.finished() && r.finished();
}

}  // namespace

TEST(nodes_NoiseHandshake, PublishedVectorsPassInBothRoles) {
  ASSERT_EQ(NoiseVectors::all().size(), 3u);
  for (const auto& v : NoiseVectors::all()) {
    SCOPED_TRACE(std::string(v.protocol));
    const NoiseProto::Pattern pattern = patternOf(v.protocol);
    ASSERT_EQ(NoiseProto::protocolName(pattern), v.protocol);
    const auto prologue = fromHex(v.prologue);
    NoiseProto::Config ic{pattern, true, prologue, pair(v.initStatic), std::nullopt, key(v.psk), pair(v.initEphemeral)};
    NoiseProto::Config rc{pattern, false, prologue, pair(v.respStatic), std::nullopt, key(v.psk), pair(v.respEphemeral)};
    if (!v.initRemoteStatic.empty()) ic.remoteStatic = key(v.initRemoteStatic);
    if (!v.respRemoteStatic.empty()) rc.remoteStatic = key(v.respRemoteStatic);
    NoiseProto::Handshake initiator(ic), responder(rc);
    const std::size_t handshakeMessages = pattern == NoiseProto::Pattern::XXpsk3 ? 3 : 2;
    std::pair<NoiseProto::CipherState, NoiseProto::CipherState> ici, rci;
    std::vector<uint8_t> wire, payload;
    for (std::size_t m = 0; m < v.messages.size(); ++m) {
      SCOPED_TRACE("message " + std::to_string(m));
      const bool fromInitiator = m % 2 == 0;
      const auto plain = fromHex(v.messages[m].payload);
      if (m < handshakeMessages) {
        ASSERT_TRUE((fromInitiator ? initiator : responder).write(plain, wire));
        EXPECT_EQ(wire, fromHex(v.messages[m].ciphertext));
        ASSERT_TRUE((fromInitiator ? responder : initiator).read(wire, payload));
        EXPECT_EQ(payload, plain);
        if (m + 1 == handshakeMessages) {
          ASSERT_TRUE(initiator.finished() && responder.finished());
          EXPECT_EQ(std::vector<uint8_t>(initiator.hash().begin(), initiator.hash().end()), fromHex(v.handshakeHash));
          EXPECT_EQ(initiator.hash(), responder.hash());
          EXPECT_EQ(*initiator.remoteStatic(), pair(v.respStatic).publicKey);
          EXPECT_EQ(*responder.remoteStatic(), pair(v.initStatic).publicKey);
          ici = initiator.split();
          rci = responder.split();
        }
        continue;
      }
      // Transport: the initiator sends under the first key, the responder under the second.
      NoiseProto::CipherState& send = fromInitiator ? ici.first : rci.second;
      NoiseProto::CipherState& receive = fromInitiator ? rci.first : ici.second;
      ASSERT_TRUE(send.encrypt({}, plain, wire));
      EXPECT_EQ(wire, fromHex(v.messages[m].ciphertext));
      ASSERT_TRUE(receive.decrypt({}, wire, payload));
      EXPECT_EQ(payload, plain);
    }
  }
}

TEST(nodes_NoiseHandshake, WrongSecretsAndEditedBytesNeverFinish) {
  const auto a = *NoiseCrypto::generate(), b = *NoiseCrypto::generate(), stranger = *NoiseCrypto::generate();
  NoiseProto::Key psk{}, otherPsk{};
  psk.fill(7);
  otherPsk.fill(8);
  for (NoiseProto::Pattern pattern : {NoiseProto::Pattern::XXpsk3, NoiseProto::Pattern::KKpsk2, NoiseProto::Pattern::IKpsk2}) {
    SCOPED_TRACE(std::string(NoiseProto::protocolName(pattern)));
    const std::size_t messages = pattern == NoiseProto::Pattern::XXpsk3 ? 3 : 2;
    {
      auto [ic, rc] = configs(pattern, a, b, psk);
      NoiseProto::Handshake i(ic), r(rc);
      ASSERT_TRUE(run(i, r, messages));
      EXPECT_EQ(i.split().first.key, r.split().first.key);
      EXPECT_EQ(i.split().second.key, r.split().second.key);
      EXPECT_NE(i.split().first.key, i.split().second.key);
    }
    {  // another pre-shared key on one side (the token not known)
      auto [ic, rc] = configs(pattern, a, b, psk);
      rc.psk = otherPsk;
      NoiseProto::Handshake i(ic), r(rc);
      EXPECT_FALSE(run(i, r, messages));
    }
    if (pattern != NoiseProto::Pattern::XXpsk3) {  // the initiator expects another responder
      auto [ic, rc] = configs(pattern, a, b, psk);
      ic.remoteStatic = stranger.publicKey;
      NoiseProto::Handshake i(ic), r(rc);
      EXPECT_FALSE(run(i, r, messages));
    }
    // Every byte of every message, edited once, fails the side that reads it.
    for (std::size_t m = 0; m < messages; ++m) {
      auto [ic, rc] = configs(pattern, a, b, psk);
      std::vector<uint8_t> wire, payload;
      for (std::size_t at = 0;; ++at) {
        NoiseProto::Handshake i(ic), r(rc);
        bool edited = false;
        for (std::size_t k = 0; k <= m; ++k) {
          NoiseProto::Handshake& from = k % 2 == 0 ? i : r;
          NoiseProto::Handshake& to = k % 2 == 0 ? r : i;
          ASSERT_TRUE(from.write({}, wire));
          if (k == m) {
            if (at >= wire.size()) break;
            wire[at] ^= 0x01;
            edited = true;
            // Every message of a psk pattern carries a tag keyed by all before it, the
            // ephemeral included.
            EXPECT_FALSE(to.read(wire, payload)) << "byte " << at;
          } else {
            ASSERT_TRUE(to.read(wire, payload));
          }
        }
        if (!edited) break;
      }
    }
  }
}

TEST(nodes_NoiseHandshake, LowOrderKeysAndTurnsAreRefused) {
  // An all-zero public key makes an all-zero shared secret: refused.
  const auto a = *NoiseCrypto::generate();
  EXPECT_FALSE(NoiseCrypto::dh(a.privateKey, NoiseProto::Key{}).has_value());
  auto [ic, rc] = configs(NoiseProto::Pattern::XXpsk3, a, *NoiseCrypto::generate(), NoiseProto::Key{});
  std::vector<uint8_t> payload, wire;
  // Out of turn: a responder never writes first, an initiator never reads first; a message too
  // short for its ephemeral and tag is refused, and the state is dead after it.
  NoiseProto::Handshake i(ic), r(rc);
  EXPECT_FALSE(r.write({}, wire));
  EXPECT_FALSE(i.read(std::vector<uint8_t>(48, 1), payload));
  EXPECT_FALSE(r.read(std::vector<uint8_t>(47, 1), payload));
  EXPECT_TRUE(r.failed());
  ASSERT_TRUE(i.write({}, wire));
  EXPECT_FALSE(r.read(wire, payload));  // dead
  // A finished handshake writes and reads no more.
  NoiseProto::Handshake i2(ic), r2(rc);
  ASSERT_TRUE(run(i2, r2, 3));
  EXPECT_FALSE(i2.write({}, wire));
  EXPECT_FALSE(r2.read(wire, payload));
}
