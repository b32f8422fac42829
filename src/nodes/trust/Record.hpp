#pragma once
// NodeRecord: the sealed form of a datagram inside a host/node session. A record is the plain
// datagram with everything after its four-byte kind encrypted in place, then a trailer:
//
//   kind (4) | ChaCha20-Poly1305(body) | sid (4) | counter (8, little-endian) | tag (16)
//
// under the session's key for its direction, with the nonce 0^32 | counter (the Noise form). The
// fields a receiver needs before it can open a record — its kind, the session it names (sid: the
// first 4 bytes of the session id) and its counter — are the associated data, so an edit of any
// byte is refused. The plain datagram is bytes 0..size-28 once opened, so the readers of the plain
// forms read it unchanged. A counter is used once per key (the sender's process-wide counters);
// the receiver takes a record into its replay window only after it opens.
//
// A Cipher keeps its libcrypto contexts (ChaCha20 and Poly1305, fetched once for the process)
// made on a normal thread; seal and open set their key and nonce per record (a record under the
// key the context already holds sets only the nonce) and neither allocates nor looks anything up
// by name, so the hub's send pass and the node's receive thread use it. Owned by one thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace NodeRecord {

constexpr std::size_t kKindBytes = 4;
constexpr std::size_t kSidBytes = 4;
constexpr std::size_t kCounterBytes = 8;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kTrailerBytes = kSidBytes + kCounterBytes + kTagBytes;  // 28

using Sid = std::array<uint8_t, kSidBytes>;

// One direction of a session: its 32-byte key and the session's sid. Fixed size; no heap.
struct Key {
  std::array<uint8_t, 32> bytes{};
  Sid sid{};
  bool operator==(const Key&) const = default;
};

// The kind of a window-stream record: the stream's bytes follow it.
constexpr char kWindowStreamKind[] = "QWS1";

// The length a plain datagram of len bytes has sealed.
constexpr std::size_t sealedBytes(std::size_t len) { return len + kTrailerBytes; }

// The sid and counter a record names (before it is opened); none when it is too short to be one.
struct Names {
  Sid sid{};
  uint64_t counter = 0;
};
std::optional<Names> namesOf(std::span<const uint8_t> record);

class Cipher;
// A datagram of the given four-byte kind carrying payload, sealed under key with counter into out
// (resized to fit); empty when the seal failed. Normal threads (out may grow).
std::span<const uint8_t> sealPayload(const char* kind, std::span<const uint8_t> payload, const Key& key,
                                     uint64_t counter, Cipher& cipher, std::vector<uint8_t>& out);

class Cipher {
 public:
  Cipher();  // allocates (a normal thread)
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  Cipher(Cipher&& other) noexcept;
  Cipher& operator=(Cipher&& other) noexcept;

  bool ready() const { return ctx_ != nullptr; }

  // Seals the len-byte plain datagram at the start of buf in place (buf must hold
  // sealedBytes(len)); returns the record's length, 0 when len < 4 or libcrypto failed.
  std::size_t seal(std::span<uint8_t> buf, std::size_t len, const Key& key, uint64_t counter);
  // Opens a record in place under key (whose sid it must name); returns the plain datagram's
  // length, none when it does not open (its bytes are then left as they came).
  std::optional<std::size_t> open(std::span<uint8_t> record, const Key& key);

 private:
  // Keys the stream for the record's counter, derives its one-time Poly1305 key and takes the
  // associated data (16 bytes) into the tag.
  bool begin(const Key& key, uint64_t counter, const uint8_t* ad);
  // The tag over the enciphered body, after the associated data begin took.
  bool tagOf(const uint8_t* body, std::size_t bodyLen, std::array<uint8_t, kTagBytes>& tag);

  void* ctx_ = nullptr;  // EVP_CIPHER_CTX (ChaCha20)
  void* mac_ = nullptr;  // EVP_MAC_CTX (Poly1305)
  // The key the ChaCha20 context holds, valid while keySet_ (cleared by a failed key setting).
  std::array<uint8_t, 32> key_{};
  bool keySet_ = false;
};

}  // namespace NodeRecord
