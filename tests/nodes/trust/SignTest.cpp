// Node signing: HMAC-SHA256 against RFC 4231 and against OpenSSL's EVP_MAC, tags, session
// keys, and allocation-free signing.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "platform/HmacSha256.hpp"

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> repeat(uint8_t b, std::size_t n) { return std::vector<uint8_t>(n, b); }

// Computes the reference HMAC-SHA256 through OpenSSL's EVP_MAC, so the project's own code is
// compared with an independent implementation. The result is cut to the length that the final call
// reports.
std::vector<uint8_t> evpHmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array, because the parameter constructor takes a non-const char pointer. The size
  // of 0 passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(32);
  std::size_t len = 0;
  static const uint8_t none = 0;  // a null key pointer would mean "keep the previous key"
  // An empty vector's data() may be null, so a dummy byte stands in. The length passed is still 0,
  // so that byte never enters the key.
  EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(len);
  return out;
}

}  // namespace

TEST(node_sign, HmacSha256MatchesRfc4231) {
  struct Case { std::vector<uint8_t> key, data; std::string hex; };
  std::vector<uint8_t> key4;
  // Key bytes 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) key4.push_back(uint8_t(i));
  const Case cases[] = {
      {repeat(0x0b, 20), bytesOf("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0x0c, 20), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {repeat(0xaa, 131), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    auto mac = hmacSha256(c.key, c.data);
    // Only as many hex digits as the table gives are compared: the truncation case lists 32
    // digits, the first 16 bytes of the MAC, the others all 64.
    EXPECT_EQ(NetNode::hexLower(mac).substr(0, c.hex.size()), c.hex);
    // The prepared key signs the same, message after message.
    HmacSha256Key prepared(c.key);
    EXPECT_EQ(prepared.mac(c.data), mac);
    // The second call would differ if the first had left its message in the prepared key's state.
    EXPECT_EQ(prepared.mac(c.data), mac);
    // And so does a NetNodeSign key (keys beyond 64 bytes are reduced to their hash).
    EXPECT_EQ(NetNodeSign::Key(c.key).code(c.data), mac);
  }
}

TEST(node_sign, HmacSha256AgreesWithEvpMacAcrossLengths) {
  // The lengths straddle SHA-256's 64-byte block: HMAC zero-pads keys up to 64 bytes and hashes
  // longer ones first, so 64 and 65 take different paths.
  for (std::size_t keyLen : {0u, 1u, 16u, 32u, 63u, 64u, 65u, 200u}) {
    std::vector<uint8_t> key(keyLen);
    for (std::size_t i = 0; i < keyLen; ++i) key[i] = uint8_t(i * 7 + 3);
    HmacSha256Key prepared(key);
    // SHA-256 padding needs 9 bytes, so 55 bytes of data still fit in the block after the key
    // block, while 56 spill into another; 119 is the same edge one block later.
    for (std::size_t dataLen : {0u, 1u, 12u, 55u, 56u, 64u, 119u, 1460u}) {
      std::vector<uint8_t> data(dataLen);
      // Adding keyLen gives each key length different data.
      for (std::size_t i = 0; i < dataLen; ++i) data[i] = uint8_t(i * 13 + keyLen);
      auto ours = prepared.mac(data);
      EXPECT_EQ(std::vector<uint8_t>(ours.begin(), ours.end()), evpHmac(key, data)) << keyLen << "/" << dataLen;
    }
  }
}

TEST(node_sign, TagVerifyAndBounds) {
  NetNodeSign::Key key(repeat(0x11, 32));
  std::vector<uint8_t> msg = bytesOf("0123456789abcdefXXXXXXXX");
  // The tag covers the first 16 bytes only and must equal the start of their full HMAC; the eight
  // X bytes are room for it.
  auto t = NetNodeSign::tag(msg, 16, key);
  auto full = key.code(std::span<const uint8_t>(msg.data(), 16));
  EXPECT_TRUE(std::equal(t.begin(), t.end(), full.begin()));
  std::copy(t.begin(), t.end(), msg.begin() + 16);
  // The length given to verify includes the tag: 24 is 16 signed bytes plus 8 of tag.
  EXPECT_TRUE(NetNodeSign::verify(msg, 24, key));
  EXPECT_FALSE(NetNodeSign::verify(msg, 25, key));  // longer than the buffer
  EXPECT_FALSE(NetNodeSign::verify(msg, 8, key));   // nothing before the tag
  std::vector<uint8_t> eight(8, 0);
  EXPECT_FALSE(NetNodeSign::verify(eight, 8, key));
  // The tag over nothing but one byte.
  std::vector<uint8_t> nine = {0x42};
  // Without a length the whole buffer is tagged: 1 byte plus the 8-byte tag makes the 9 verified
  // below.
  auto t1 = NetNodeSign::tag(nine, key);
  nine.insert(nine.end(), t1.begin(), t1.end());
  EXPECT_TRUE(NetNodeSign::verify(nine, 9, key));
}

TEST(node_sign, SessionKeysAndTheKeyThatSigns) {
  NetNodeSign::Key longTerm(repeat(0x5a, 32));
  std::vector<uint8_t> nonceA = {1, 2, 3, 4, 5, 6, 7, 8};
  // Differs from nonceA in the last byte alone, which must be enough to change the session key.
  std::vector<uint8_t> nonceB = {1, 2, 3, 4, 5, 6, 7, 9};
  auto sa = NetNodeSign::sessionKey(longTerm, nonceA);
  auto sb = NetNodeSign::sessionKey(longTerm, nonceB);
  EXPECT_EQ(sa.size(), 32u);
  EXPECT_FALSE(sa == sb);
  EXPECT_FALSE(sa == longTerm);
  // The session key is the HMAC of "vqzh-iox8" followed by the nonce.
  std::vector<uint8_t> labelled = bytesOf("vqzh-iox8");
  labelled.insert(labelled.end(), nonceA.begin(), nonceA.end());
  auto expected = hmacSha256(repeat(0x5a, 32), labelled);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sa.bytes().begin()));

  // The session key is chosen for 2 with a nonce present; with 1, no number or no nonce, the
  // long-term key signs.
  EXPECT_EQ(NetNodeSign::signingKey(longTerm, 2, nonceA), sa);
  EXPECT_EQ(NetNodeSign::signingKey(longTerm, 1, nonceA), longTerm);
  EXPECT_EQ(NetNodeSign::signingKey(longTerm, std::nullopt, nonceA), longTerm);
  EXPECT_EQ(NetNodeSign::signingKey(longTerm, 2, std::nullopt), longTerm);
}

TEST(node_sign, SigningAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  std::vector<uint8_t> keyBytes = repeat(0x33, 32);
  std::vector<uint8_t> nonce = {9, 8, 7, 6, 5, 4, 3, 2};
  std::vector<uint8_t> packet(NodeWire::kMaxPacketBytes, 0x10);
  // Counting starts once the vectors exist, so their own allocations stay out, while building the
  // key and deriving the session key are measured.
  const auto before = AllocationProbe::threadCount();
  NetNodeSign::Key key(keyBytes);
  auto session = NetNodeSign::sessionKey(key, nonce);
  // Results are gathered in a flag and checked after the count is read, which keeps test
  // assertions out of the measured stretch.
  bool ok = true;
  for (int i = 0; i < 800; ++i) {
    // Signs all but the last 8 bytes, which hold the tag; verify then takes the full packet
    // length.
    NetNodeSign::sign(packet, NodeWire::kMaxPacketBytes - 8, session);
    ok = ok && NetNodeSign::verify(packet, NodeWire::kMaxPacketBytes, session);
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_TRUE(ok);
}
