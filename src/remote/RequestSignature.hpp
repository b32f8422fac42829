#pragma once
// RequestSignature: how a request of the web remote proves the pairing token without carrying
// it. The client signs each request with HMAC-SHA256 keyed by the token's text and sends the
// signature, never the token:
//
//   message = "QSIG1\n" + method + "\n" + target + "\n" + body digest + "\n" + page + "\n"
//             + count + "\n" + time
//
// target is the request target as sent (path and query) without the signature parameter; the
// body digest is the body's SHA-256 in lower-case hex; page names one signer (a page load, a
// script run: 8 to 64 of A-Z a-z 0-9 _ -); count is that signer's request number (1, 2, ...,
// each used once); time is the host's clock as the signer reckons it, in Unix milliseconds.
//
// Two places carry it:
//  - the header  Authorization: QSIG1 page=<page>,n=<count>,ts=<time>,body=<digest>,sig=<mac>
//  - for URLs a browser opens itself (an event stream, an image, a download), the target's last
//    query parameter  sig=<page>.<count>.<time>.<mac>  with the empty body's digest.
// mac is 64 lower-case hex digits. Anything else is not a signature.
//
// Pure functions (parsing, the message, the check); any thread. The freshness of page, count and
// time is SignatureReplay's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace RequestSignature {

// The scheme word of the header and the first line of the message.
inline constexpr std::string_view kScheme = "QSIG1";

struct Proof {
  std::string page;
  uint64_t count = 0;
  int64_t time = 0;        // Unix milliseconds
  std::string bodyDigest;  // 64 lower-case hex digits
  std::string mac;         // 64 lower-case hex digits
  std::string target;      // what was signed: the target, without a sig parameter
};

// The proof of a request: its Authorization header when that names the scheme, else a sig
// parameter at the end of its target; none when neither is well formed. target is the raw
// request target; authorization the header's value (none: no header).
std::optional<Proof> read(std::string_view target, const std::optional<std::string>& authorization);

// The message a proof signs for method.
std::string message(std::string_view method, const Proof& proof);
// The 64 hex digits of HMAC-SHA256(token, message).
std::string macHex(std::string_view token, std::string_view message);
// Whether proof's mac is the token's for method; compared in constant time. Never for an empty
// token.
bool verifies(std::string_view token, std::string_view method, const Proof& proof);
// SHA-256 of bytes as 64 lower-case hex digits.
std::string digestHex(std::string_view bytes);

// The TV face's own credential: the first 32 hex digits of HMAC-SHA256(token, "quillary face
// credential 1").
// It signs like the token but opens only the face's reading routes (RouteTable::faceReads), and
// nothing it gives away leads back to the token. Empty for an empty token.
std::string faceCredential(std::string_view token);

}  // namespace RequestSignature
