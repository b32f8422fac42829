// fuzz-links: quillary_nodes
// The bytes of a node's first pairing as each side reads them (NetNodePairing): the host's desk
// reading an opening and then a third message, and the node reading the host's second message
// and a sealed answer. The token is fixed; the host's static key lives in a key folder of the
// target's own.
// Properties: the desk answers an opening only of the right length, with a message 2 of its
// length; a third message the fuzzer makes never finishes a pairing (it cannot prove the token)
// and the pending pairing is gone after one try; the node's initiator never takes a message 2
// that does not read, and no sealed answer opens under a handshake that never finished.
//
// Input: one byte choosing the reader (0: desk, 1: node), then records of a 16-bit length and
// the bytes.
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace Pairing = NetNode::Pairing;
  static const bool folder = [] {
    char pattern[] = "/tmp/quillary-pairing-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made) NetNode::setKeysDirOverride(std::string(made));
    return made != nullptr;
  }();
  FUZZ_CHECK(folder);
  FuzzSupport::Reader in(data, size);
  const int reader = in.byte() & 1;
  const auto first = in.record(4096);
  const auto second = in.record(4096);
  const auto now = Pairing::Desk::Clock::now();
  const std::array<NoiseProto::Key, 1> psks = {Pairing::tokenPsk("fuzz-token")};
  if (reader == 0) {
    Pairing::Desk desk;
    const auto opened = desk.open("10.0.0.5", first, now);
    FUZZ_CHECK(!opened || (first.size() == Pairing::kMessage1Bytes && opened->message.size() == 96 && desk.pending() == 1));
    if (!opened) return 0;
    FUZZ_CHECK(!desk.finish("10.0.0.5", opened->id, second, psks, now));
    FUZZ_CHECK(desk.pending() == 0);
  } else {
    Pairing::Initiator node(std::nullopt, psks[0]);
    FUZZ_CHECK(node.first().has_value());
    const auto third = node.third(Pairing::hex(first), "{}");
    FUZZ_CHECK(!third);  // the fuzzer cannot make the host's message 2 for this ephemeral
    FUZZ_CHECK(!Pairing::openAnswer(*node.handshake(), Pairing::hex(second)));
  }
  return 0;
}
