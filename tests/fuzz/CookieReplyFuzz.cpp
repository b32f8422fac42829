// fuzz-links: quillary_nodes
// A node's cookie reply ("QHC1") as the host reads it (NodeSession::Initiation::cookieFrom and
// withCookie, over openCookieReply): the host holds a fixed long-term key and the statics it
// derives, and has just sent its initiation.
// Properties: bytes from the input open as a cookie reply only when they are one of exactly
// kCookieReplyBytes with its magic (a fuzzer does not forge a seal); a reply the node made for
// this initiation opens, and the message it gives differs from the initiation only in mac2,
// under which the node takes it from that address; the same reply with any byte changed opens
// not at all, and so does it for another initiation.
//
// Input: one byte choosing the case (even: the input's bytes as the reply; odd: the node's own
// reply, with the rest of the input XORed over it), then the bytes.
#include <cstring>
#include <vector>

#include "FuzzNodeKey.hpp"
#include "FuzzSupport.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/SessionCookie.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const bool nodesOwn = in.byte() & 1;
  const auto rest = in.bytes(in.remaining());

  const auto longTerm = FuzzSupport::nodeKey().bytes();
  static const NodeSession::Statics host = *NodeSession::derivedStatics(longTerm, true);
  static const NodeSession::Statics node = *NodeSession::derivedStatics(longTerm, false);
  constexpr uint32_t kHostIp = 0x0a000002;
  constexpr uint64_t kNowNs = 1'000'000'000;

  NodeSession::Initiation initiation(longTerm, host, 1, 2);
  const auto message = initiation.message();
  if (!message) return 0;

  std::vector<uint8_t> reply(rest.begin(), rest.end());
  NodeSession::CookieMaker maker(node.own.publicKey);
  bool edited = false;
  if (nodesOwn) {
    std::array<uint8_t, NodeSession::kCookieReplyBytes> made{};
    FUZZ_CHECK(maker.reply(*message, kHostIp, kNowNs, made));
    reply.assign(made.begin(), made.end());
    for (std::size_t i = 0; i < rest.size() && i < reply.size(); ++i) {
      reply[i] ^= rest[i];
      edited = edited || rest[i] != 0;
    }
  }
  const auto again = initiation.withCookie(reply);
  if (!nodesOwn) {
    if (again) FUZZ_CHECK(reply.size() == NodeSession::kCookieReplyBytes && std::memcmp(reply.data(), "QHC1", 4) == 0);
    return 0;
  }
  FUZZ_CHECK(again.has_value() == !edited);
  if (!again) return 0;
  FUZZ_CHECK(std::memcmp(again->data(), message->data(), NodeSession::kMac2At) == 0);
  FUZZ_CHECK(maker.mac2Holds(*again, kHostIp, kNowNs));
  FUZZ_CHECK(!maker.mac2Holds(*again, kHostIp + 1, kNowNs));
  NodeSession::Initiation other(longTerm, host, 1, 3);
  if (other.message()) FUZZ_CHECK(!other.withCookie(reply));
  return 0;
}
