#pragma once
// NodeSessionCookie: the cookie a node under load asks a host to echo before it spends any
// Diffie-Hellman on the host's initiation (nodes/trust/Session.hpp has the wire).
//
//   cookie     = the first 16 bytes of HMAC-SHA256(secret, ipv4 (4)) of the address the
//                initiation came from; the secret is drawn by the node and drawn anew every two
//                minutes, so a cookie is worth something only from that address, for a while. The
//                port is left out: a host keeps its cookie for its next handshakes, which leave
//                from new sockets.
//   "QHC1" | nonce (16) | ChaCha20-Poly1305(HMAC-SHA256(SHA-256("quillary cookie" | the node's
//            static public key), nonce), counter 0, ad = the initiation's mac1, cookie)
//   mac2       = the first 16 bytes of HMAC-SHA256(cookie, the initiation's bytes 0..83)
//
// The seal keeps the cookie from anyone who does not hold the node's static public key (it is
// never on the wire in the clear), so replayed initiations captured earlier never earn a mac2,
// and its ad binds the reply to one initiation, so a reply made for another is refused. Each
// reply seals under a key of its own (the nonce: 8 random bytes drawn with each secret, and a
// count), so no key and nonce pair is ever used twice.
//
// The node's side is owned by its receive thread; making a cookie or a reply takes a few HMACs
// and one seal (libcrypto's EVP, which allocates: not for a real-time thread).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nodes/trust/NoiseHandshake.hpp"
#include "platform/HmacSha256.hpp"

namespace NodeSession {

constexpr std::size_t kCookieBytes = 16;
using Cookie = std::array<uint8_t, kCookieBytes>;
// How long a secret lasts before the node draws a new one.
constexpr uint64_t kCookieSecretNs = 120'000'000'000;

// The node's side: its cookies and its replies.
class CookieMaker {
 public:
  explicit CookieMaker(const NoiseProto::Key& nodePublic);

  // Whether an initiation's mac2 holds for ipv4, the address it came from, at nowNs (a monotonic
  // clock).
  bool mac2Holds(std::span<const uint8_t> init, uint32_t ipv4, uint64_t nowNs);
  // The cookie reply to an initiation from ipv4, written into out (kCookieReplyBytes); false
  // when out is short or a primitive failed.
  bool reply(std::span<const uint8_t> init, uint32_t ipv4, uint64_t nowNs, std::span<uint8_t> out);

  // The cookie of ipv4 under the secret of nowNs; none while no secret could be drawn.
  std::optional<Cookie> cookieFor(uint32_t ipv4, uint64_t nowNs);

 private:
  // Draws a new secret when there is none or it is two minutes old.
  void freshen(uint64_t nowNs);

  HmacSha256Key sealBase_;
  HmacSha256Key secret_;
  bool drawn_ = false;
  uint64_t bornNs_ = 0;
  std::array<uint8_t, 8> noncePrefix_{};
  uint64_t nonceCount_ = 0;
};

// The host's side: the cookie in a node's reply to the initiation init, opened with the node's
// static public key; none when the reply is not a cookie reply to init.
std::optional<Cookie> openCookieReply(std::span<const uint8_t> reply, std::span<const uint8_t> init,
                                      const NoiseProto::Key& nodePublic);
// Writes init's mac2 under cookie (init: an initiation of kInitBytes).
void putMac2(std::span<uint8_t> init, const Cookie& cookie);

}  // namespace NodeSession
