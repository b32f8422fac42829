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
  static const NodeSession::Keys session =
      NodeSession::keysFrom(std::vector<uint8_t>(32, 0x01), std::vector<uint8_t>(32, 0x02), NodeSession::Id{});

  switch (reader) {
    case 1: {
      std::vector<uint8_t> reply(datagram.begin(), datagram.end());
      NodeWire::TimeReply answer;
      if (NodeSession::acceptTimeReply(reply, 1, count, session, &answer) != NodeWire::ReplyVerdict::accepted) break;
      FUZZ_CHECK(datagram.size() == NodeSession::kTimrBytes && answer.t0Us == 1);
      reply.assign(datagram.begin(), datagram.end());
      FUZZ_CHECK(NodeSession::acceptTimeReply(reply, 1, count + 1, session, nullptr) != NodeWire::ReplyVerdict::accepted);
      break;
    }
    case 0: {
      NodeSession::Initiation initiation(longTerm, *NodeSession::derivedStatics(longTerm, true), 1, count);
      if (!initiation.message()) break;
      if (!initiation.finish(datagram)) break;
      FUZZ_CHECK(!initiation.finish(datagram));
      break;
    }
    case 2: {
      const auto line = NodeSession::openStatusAnswer(datagram, count, session);
      if (!line) break;
      FUZZ_CHECK(NodeRecord::sealedBytes(4 + line->size()) == datagram.size());
      FUZZ_CHECK(!NodeSession::openStatusAnswer(datagram, count + 1, session));
      break;
    }
    default: {
      std::array<uint8_t, 16> challenge{};
      challenge.fill(0x33);
      const auto absent = NetNodeProbe::NetinfoKeyState::absent();
      const auto map = NetNodeProbe::readSessionMap(datagram, challenge, count, session, absent);
      if (!map) break;
      FUZZ_CHECK(!NetNodeProbe::readSessionMap(datagram, challenge, count + 1, session, absent));
      break;
    }
  }
  return 0;
}
