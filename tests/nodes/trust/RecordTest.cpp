// Sealed records: the composed ChaCha20 and Poly1305 are libcrypto's ChaCha20-Poly1305 (RFC 8439)
// bit for bit, both ways, at every body length a block boundary can cut, under a key the
// context holds and a new one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "nodes/trust/Record.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"

namespace {

NodeRecord::Key keyOf(uint8_t seed) {
  NodeRecord::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = uint8_t(seed * 31 + i);
  k.sid = {seed, 2, 3, 4};
  return k;
}

// The record as libcrypto's own AEAD seals it: kind, enciphered body, sid, counter, tag.
std::vector<uint8_t> referenceSeal(std::vector<uint8_t> plain, const NodeRecord::Key& key, uint64_t counter) {
  std::vector<uint8_t> trailer(NodeRecord::kTrailerBytes);
  std::memcpy(trailer.data(), key.sid.data(), 4);
  for (int i = 0; i < 8; ++i) trailer[std::size_t(4 + i)] = uint8_t(counter >> (8 * i));
  uint8_t ad[16];
  std::memcpy(ad, plain.data(), 4);
  std::memcpy(ad + 4, trailer.data(), 12);
  uint8_t nonce[12] = {};
  std::memcpy(nonce + 4, trailer.data() + 4, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.bytes.data(), nonce), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, ad, 16), 1);
  if (plain.size() > 4) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, plain.data() + 4, &n, plain.data() + 4, int(plain.size() - 4)), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, trailer.data() + 12, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, trailer.data() + 12), 1);
  EVP_CIPHER_CTX_free(ctx);
  plain.insert(plain.end(), trailer.begin(), trailer.end());
  return plain;
}

}  // namespace

TEST(nodes_NodeRecord, RecordsAreChaCha20Poly1305BitForBitAndOpenOnlyUntouched) {
  NodeRecord::Cipher sealer, opener;
  const NodeRecord::Key keys[] = {keyOf(1), keyOf(2)};
  uint64_t counter = 0xfffffff0ull;
  for (const std::size_t len : {4u, 5u, 19u, 20u, 21u, 35u, 36u, 37u, 68u, 100u, 767u, 1460u}) {
    for (int round = 0; round < 3; ++round) {
      // Two records under one key, then one under the other: the held key and a new one.
      const NodeRecord::Key& key = keys[round == 2 ? 1 : 0];
      SCOPED_TRACE(::testing::Message() << "length " << len << " round " << round);
      std::vector<uint8_t> plain(len);
      std::memcpy(plain.data(), "TWK3", 4);
      for (std::size_t i = 4; i < len; ++i) plain[i] = uint8_t(i * 7 + round);
      std::vector<uint8_t> record(plain);
      record.resize(NodeRecord::sealedBytes(len));
      ASSERT_EQ(sealer.seal(record, len, key, ++counter), record.size());
      EXPECT_EQ(record, referenceSeal(plain, key, counter));

      auto forged = record;
      forged[forged.size() / 2] ^= 0x20;
      const auto kept = forged;
      EXPECT_FALSE(opener.open(forged, key));
      EXPECT_EQ(forged, kept);  // a forgery is left as it came
      EXPECT_FALSE(opener.open(record, keys[round == 2 ? 0 : 1]));
      const auto opened = opener.open(record, key);
      ASSERT_TRUE(opened);
      ASSERT_EQ(*opened, len);
      record.resize(len);
      EXPECT_EQ(record, plain);
    }
  }
}

TEST(nodes_NodeRecord, SealAndOpenAllocateNothing) {
  NodeRecord::Cipher sealer, opener;
  const NodeRecord::Key a = keyOf(3), b = keyOf(4);
  std::vector<uint8_t> buf(NodeRecord::sealedBytes(1460));
  std::memcpy(buf.data(), "TWK3", 4);
  REQUIRE_ALLOCATION_PROBE();
  const auto before = AllocationProbe::threadCount();
  bool ok = true;
  for (uint64_t c = 1; c < 200; ++c) {
    const NodeRecord::Key& key = c % 50 == 0 ? b : a;
    ok = ok && sealer.seal(buf, 1460, key, c) == buf.size();
    ok = ok && opener.open(buf, key) == std::optional<std::size_t>(1460);
  }
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  EXPECT_TRUE(ok);
}
