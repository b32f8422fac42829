/*
 * Derives session keys from a long-term key and two nonces, and builds and checks the fixed-length
 * messages that depend on them. Handshake messages are made by message and read by open; session
 * requests are finished by sealRequest and read through tagged, so the byte offsets in each pair
 * must change together. Opening a request only authenticates it: its count still has to go through
 * a ReplayWindow to refuse repeats. Apart from the counter in nextCount and each window's own
 * fields, nothing keeps state between calls.
 */
#include "nodes/NodeSession.hpp"

#include <atomic>
#include <cstring>
#include <string_view>

#include "nodes/NodeWire.hpp"
#include "platform/Hkdf.hpp"

namespace NodeSession {

namespace {

constexpr std::string_view kHandshakeInfo = "quillary node handshake 1";
constexpr std::string_view kSessionInfo = "quillary node session 1";

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Looks at all n bytes whatever it finds, so the time taken does not show where the first mismatch
// lies.
bool equalConstantTime(const uint8_t* a, const uint8_t* b, std::size_t n) {
  uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

const char* magicOf(Kind kind) {
  switch (kind) {
    case Kind::init: return "QHI1";
    case Kind::response: return "QHR1";
    case Kind::confirm: return "QHC1";
    case Kind::ack: return "QHA1";
    case Kind::none: break;
  }
  return "";
}

// The mac fills the last 16 bytes and covers all before it. In 36 bytes nh sits at 4..19 and the
// mac at 20..35; in 52 bytes nn takes 20..35 and the mac 36..51, so nn belongs only with the
// longer size.
template <std::size_t N>
std::array<uint8_t, N> message(Kind kind, const Nonce& nh, const Nonce* nn, const NetNodeSign::Key& key) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), magicOf(kind), 4);
  std::memcpy(out.data() + 4, nh.data(), kNonceBytes);
  if (nn) std::memcpy(out.data() + 4 + kNonceBytes, nn->data(), kNonceBytes);
  const auto mac = key.code(std::span<const uint8_t>(out.data(), N - kMacBytes));
  std::memcpy(out.data() + N - kMacBytes, mac.data(), kMacBytes);
  return out;
}

char hexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// A request of fixed length: magic, the tag8 over everything before it.
bool tagged(std::span<const uint8_t> bytes, const char* magic, std::size_t length, const NetNodeSign::Key& key) {
  return bytes.size() == length && std::memcmp(bytes.data(), magic, 4) == 0 &&
         NetNodeSign::verify(bytes, length, key);
}

// Call this last: a field written after the tag would no longer match it.
template <std::size_t N>
void sealRequest(std::array<uint8_t, N>& out, const NetNodeSign::Key& key) {
  const auto t = NetNodeSign::tag(out, N - NetNodeSign::kTagBytes, key);
  std::memcpy(out.data() + N - NetNodeSign::kTagBytes, t.data(), t.size());
}

}  // namespace

uint64_t nextCount() {
  static std::atomic<uint64_t> last{0};
  // fetch_add returns the old value, so the first count is 1, and 0 is left for ReplayWindow to
  // refuse. Relaxed order is enough, since atomicity alone makes the numbers distinct.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<NetNodeSign::Key> handshakeKey(std::span<const uint8_t> longTerm) {
  std::array<uint8_t, 32> out{};
  if (!hkdfSha256(longTerm, {}, bytesOf(kHandshakeInfo), out)) return std::nullopt;
  return NetNodeSign::Key(out);
}

// Both ends must join the nonces in this order, nh first, or their keys differ. The 72 output
// bytes split into toNode at 0..31, toHost at 32..63 and id at 64..71.
std::optional<Keys> deriveKeys(std::span<const uint8_t> longTerm, const Nonce& nh, const Nonce& nn) {
  std::array<uint8_t, 2 * kNonceBytes> salt{};
  std::memcpy(salt.data(), nh.data(), kNonceBytes);
  std::memcpy(salt.data() + kNonceBytes, nn.data(), kNonceBytes);
  std::array<uint8_t, 32 + 32 + kIdBytes> out{};
  if (!hkdfSha256(longTerm, salt, bytesOf(kSessionInfo), out)) return std::nullopt;
  Keys k;
  k.toNode = NetNodeSign::Key(std::span<const uint8_t>(out.data(), 32));
  k.toHost = NetNodeSign::Key(std::span<const uint8_t>(out.data() + 32, 32));
  std::memcpy(k.id.data(), out.data() + 64, kIdBytes);
  return k;
}

Kind kindOf(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return Kind::none;
  for (Kind k : {Kind::init, Kind::response, Kind::confirm, Kind::ack}) {
    if (std::memcmp(bytes.data(), magicOf(k), 4) != 0) continue;
    // A known magic with the wrong length is none, which lets open slice off the mac without
    // checking the size again.
    return bytes.size() == (k == Kind::init ? kInitBytes : kPairBytes) ? k : Kind::none;
  }
  return Kind::none;
}

std::array<uint8_t, kInitBytes> init(const Nonce& nh, const NetNodeSign::Key& hk) {
  return message<kInitBytes>(Kind::init, nh, nullptr, hk);
}
std::array<uint8_t, kPairBytes> response(const Nonce& nh, const Nonce& nn, const NetNodeSign::Key& hk) {
  return message<kPairBytes>(Kind::response, nh, &nn, hk);
}
std::array<uint8_t, kPairBytes> confirm(const Nonce& nh, const Nonce& nn, const NetNodeSign::Key& hk) {
  return message<kPairBytes>(Kind::confirm, nh, &nn, hk);
}
std::array<uint8_t, kPairBytes> ack(const Nonce& nh, const Nonce& nn, const NetNodeSign::Key& toHost) {
  return message<kPairBytes>(Kind::ack, nh, &nn, toHost);
}

// Nonces are returned only after the mac verifies, but they are not compared with expected ones;
// the caller has to match them to its own handshake.
std::optional<Nonces> open(std::span<const uint8_t> bytes, Kind kind, const NetNodeSign::Key& key) {
  if (kind == Kind::none || kindOf(bytes) != kind) return std::nullopt;
  const std::size_t n = bytes.size();
  const auto mac = key.code(bytes.first(n - kMacBytes));
  if (!equalConstantTime(mac.data(), bytes.data() + n - kMacBytes, kMacBytes)) return std::nullopt;
  Nonces out;
  std::memcpy(out.nh.data(), bytes.data() + 4, kNonceBytes);
  if (kind != Kind::init) std::memcpy(out.nn.data(), bytes.data() + 4 + kNonceBytes, kNonceBytes);
  return out;
}

std::array<uint8_t, kTimsBytes> tims(uint64_t t0, uint64_t count, const NetNodeSign::Key& toNode) {
  std::array<uint8_t, kTimsBytes> out{};
  std::memcpy(out.data(), "TIMS", 4);
  TWKN2::putU64(out, 4, t0);
  TWKN2::putU64(out, 12, count);
  sealRequest(out, toNode);
  return out;
}

std::array<uint8_t, kStasBytes> stas(uint64_t count, const NetNodeSign::Key& toNode) {
  std::array<uint8_t, kStasBytes> out{};
  std::memcpy(out.data(), "STAS", 4);
  TWKN2::putU64(out, 4, count);
  sealRequest(out, toNode);
  return out;
}

std::array<uint8_t, kIfs3Bytes> ifs3(std::span<const uint8_t, 16> challenge, uint64_t count,
                                     const NetNodeSign::Key& toNode) {
  std::array<uint8_t, kIfs3Bytes> out{};
  std::memcpy(out.data(), "IFS3", 4);
  std::memcpy(out.data() + 4, challenge.data(), 16);
  TWKN2::putU64(out, 20, count);
  sealRequest(out, toNode);
  return out;
}

std::optional<Request> openTims(std::span<const uint8_t> bytes, const NetNodeSign::Key& toNode) {
  if (!tagged(bytes, "TIMS", kTimsBytes, toNode)) return std::nullopt;
  Request r;
  r.t0 = TWKN2::getU64(bytes, 4);
  r.count = TWKN2::getU64(bytes, 12);
  return r;
}

std::optional<Request> openStas(std::span<const uint8_t> bytes, const NetNodeSign::Key& toNode) {
  if (!tagged(bytes, "STAS", kStasBytes, toNode)) return std::nullopt;
  Request r;
  r.count = TWKN2::getU64(bytes, 4);
  return r;
}

std::optional<Request> openIfs3(std::span<const uint8_t> bytes, const NetNodeSign::Key& toNode) {
  if (!tagged(bytes, "IFS3", kIfs3Bytes, toNode)) return std::nullopt;
  Request r;
  std::memcpy(r.challenge.data(), bytes.data() + 4, 16);
  r.count = TWKN2::getU64(bytes, 20);
  return r;
}

// Covers the magic, the count and the line, then writes the first 8 mac bytes as hex, high nibble
// first: 0xa5 becomes a5. Including the count ties the status line to one request.
std::array<char, 16> statusTag(uint64_t count, std::span<const uint8_t> line, const NetNodeSign::Key& toHost) {
  std::array<uint8_t, 12> head{};
  std::memcpy(head.data(), "STAR", 4);
  TWKN2::putU64(head, 4, count);
  const auto code = toHost.hmac().mac(head, line);
  std::array<char, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = hexDigit(code[i] >> 4);
    out[2 * i + 1] = hexDigit(code[i]);
  }
  return out;
}

// A 100-byte reply has its line at 0..77, the tag key at 78..83 and the digits at 84..99. The
// result is a view into reply, valid no longer than that buffer.
std::optional<std::span<const uint8_t>> openStatusLine(std::span<const uint8_t> reply, uint64_t count,
                                                       const NetNodeSign::Key& toHost) {
  if (reply.size() < kStatusTagChars) return std::nullopt;
  const std::size_t at = reply.size() - kStatusTagChars;
  if (std::memcmp(reply.data() + at, kStatusTagKey, 6) != 0) return std::nullopt;
  const auto line = reply.first(at);
  const auto want = statusTag(count, line, toHost);
  if (!equalConstantTime(reinterpret_cast<const uint8_t*>(want.data()), reply.data() + at + 6, 16))
    return std::nullopt;
  return line;
}

std::array<char, 64> mapMac(uint64_t count, std::span<const uint8_t, 16> challenge, std::span<const uint8_t> eth,
                            std::span<const uint8_t> wlan, const NetNodeSign::Key& toHost) {
  // The fields go through one bounded buffer: the map's addresses are short.
  std::array<uint8_t, 4 + 8 + 16 + 2 * 64 + 1> buffer{};
  std::size_t n = 0;
  std::memcpy(buffer.data(), "IFR3", 4);
  TWKN2::putU64(buffer, 4, count);
  std::memcpy(buffer.data() + 12, challenge.data(), 16);
  n = 28;
  auto put = [&](std::span<const uint8_t> field) {
    const std::size_t take = std::min<std::size_t>(field.size(), 64);
    std::memcpy(buffer.data() + n, field.data(), take);
    n += take;
  };
  put(eth);
  // The separator marks where eth ends, so ab with c and a with bc give different input.
  buffer[n++] = '|';
  put(wlan);
  const auto code = toHost.code(std::span<const uint8_t>(buffer.data(), n));
  std::array<char, 64> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = hexDigit(code[i] >> 4);
    out[2 * i + 1] = hexDigit(code[i]);
  }
  return out;
}

// ---- ReplayWindow ----

bool ReplayWindow::fresh(uint64_t count) const {
  if (count == 0) return false;
  if (count > newest_) return true;
  // The window is one word shorter than the ring, so a count inside it never shares a word with a
  // newer block of 64. With newest 2000, count 17 is 1983 behind and still tested, while 16 is
  // 1984 behind and refused.
  if (newest_ - count >= kWindowBits) return false;
  const std::size_t word = std::size_t(count / 64) % kWords;
  return !(bits_[word] & (uint64_t(1) << (count % 64)));
}

bool ReplayWindow::take(uint64_t count) {
  if (!fresh(count)) return false;
  if (count > newest_) {
    // Clear the words the window moves over (at most all of them), then the new newest's bit.
    const uint64_t fromWord = newest_ / 64, toWord = count / 64;
    // From newest 100 to count 200 the word goes from 1 to 3, so words 2 and 3 are cleared. Within
    // one word steps is 0 and the earlier bits remain. Stale bits left here would make new counts
    // look taken.
    const uint64_t steps = std::min<uint64_t>(toWord - fromWord, kWords);
    for (uint64_t i = 1; i <= steps; ++i) bits_[std::size_t((fromWord + i) % kWords)] = 0;
    newest_ = count;
  }
  bits_[std::size_t(count / 64) % kWords] |= uint64_t(1) << (count % 64);
  return true;
}

}  // namespace NodeSession
