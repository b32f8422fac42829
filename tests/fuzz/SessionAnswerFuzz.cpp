// fuzz-links: quillary_nodes
// A keyed node's answers as the host reads them in its session (NodeSession.hpp): the
// handshake's response and acknowledgement (NodeSession::open), the tagged status line
// (NodeSession::openStatusLine) and the session's interface map (NetNodeProbe::readNetinfoReply
// and sessionMapHolds). The host holds a fixed long-term key, a fixed Nh and the session made
// from it with a fixed Nn.
// Properties: a response is taken only for the host's Nh and rebuilds byte for byte under the
// handshake key; an acknowledgement only for the session's (Nh, Nn); a status line is taken only
// when its tag holds for the request's count, and is the answer without its " stag=" (so the
// same answer never holds for another count); a map is taken in the session only with the smac
// its fields give.
//
// Input: one byte choosing the reader (0: response, 1: acknowledgement, 2: status line, 3: map),
// then 8 bytes of the request count, then the datagram.
#include <cstring>
#include <vector>

#include "FuzzNodeKey.hpp"
#include "FuzzSupport.hpp"
#include "nodes/NetNodeProbe.hpp"
#include "nodes/NodeSession.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const int reader = in.byte() & 3;
  const uint64_t count = in.u64();
  const auto datagram = in.bytes(in.remaining());

  const auto longTerm = FuzzSupport::nodeKey().bytes();
  static const NetNodeSign::Key hk = *NodeSession::handshakeKey(longTerm);
  NodeSession::Nonce nh{}, nn{};
  nh.fill(0x01);
  nn.fill(0x02);
  static const NodeSession::Keys session = *NodeSession::deriveKeys(longTerm, nh, nn);

  switch (reader) {
    case 0: {
      const auto opened = NodeSession::open(datagram, NodeSession::Kind::response, hk);
      if (!opened) break;
      const auto again = NodeSession::response(opened->nh, opened->nn, hk);
      FUZZ_CHECK(datagram.size() == again.size() && std::memcmp(datagram.data(), again.data(), again.size()) == 0);
      break;
    }
    case 1: {
      const auto opened = NodeSession::open(datagram, NodeSession::Kind::ack, session.toHost);
      if (!opened) break;
      FUZZ_CHECK(!NodeSession::open(datagram, NodeSession::Kind::ack, hk));
      break;
    }
    case 2: {
      const auto line = NodeSession::openStatusLine(datagram, count, session.toHost);
      if (!line) break;
      FUZZ_CHECK(line->size() + NodeSession::kStatusTagChars == datagram.size());
      FUZZ_CHECK(!NodeSession::openStatusLine(datagram, count + 1, session.toHost));
      break;
    }
    default: {
      std::array<uint8_t, 16> challenge{};
      challenge.fill(0x33);
      const auto map = NetNodeProbe::readNetinfoReply(datagram, challenge, NetNodeProbe::NetinfoKeyState::absent());
      if (!map || !NetNodeProbe::sessionMapHolds(datagram, *map, challenge, count, session)) break;
      FUZZ_CHECK(!NetNodeProbe::sessionMapHolds(datagram, *map, challenge, count + 1, session));
      break;
    }
  }
  return 0;
}
