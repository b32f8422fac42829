// fuzz-links: quillary_nodes
// A keyed node's answers as the host reads them in its session (nodes/trust/Session.hpp): the run
// handshake's answer (NodeSession::Initiation::finish), the tagged status line
// (NodeSession::openStatusLine) and the session's interface map (NetNodeProbe::readNetinfoReply
// and sessionMapHolds). The host holds a fixed long-term key and the statics it derives, and a
// fixed session for the status line and the map.
// Properties: an answer that finishes the handshake finishes it once (the same bytes again
// finish nothing); a status line is taken only when its tag holds for the request's count, and
// is the answer without its " stag=" (so the same answer never holds for another count); a map
// is taken in the session only with the smac its fields give.
//
// Input: one byte choosing the reader (0 and 1: the handshake's answer, 2: status line, 3: map),
// then 8 bytes of the request count, then the datagram.
#include <cstring>
#include <vector>

#include "FuzzNodeKey.hpp"
#include "FuzzSupport.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const int reader = in.byte() & 3;
  const uint64_t count = in.u64();
  const auto datagram = in.bytes(in.remaining());

  const auto longTerm = FuzzSupport::nodeKey().bytes();
  static const NodeSession::Keys session = [] {
    NodeSession::Keys k;
    k.toNode = NetNodeSign::Key(std::vector<uint8_t>(32, 0x01));
    k.toHost = NetNodeSign::Key(std::vector<uint8_t>(32, 0x02));
    return k;
  }();

  switch (reader) {
    case 0:
    case 1: {
      NodeSession::Initiation initiation(longTerm, *NodeSession::derivedStatics(longTerm, true), 1, count);
      if (!initiation.message()) break;
      if (!initiation.finish(datagram)) break;
      FUZZ_CHECK(!initiation.finish(datagram));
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
