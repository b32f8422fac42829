// fuzz-links: quillary_nodes
// The return-routability check of a keyed node's move (NetNode::HelloCheck), as the node reads a
// "HELC" datagram on its audio port and the host reads the "HELR" answer. Input: a byte choosing
// the reader (bit 0: the host's), then the datagram. Properties: the node answers only a check
// this key made for its uid at the place it received it (so a check made for another place, or
// under another key, is never answered), and its answer is one the host takes for that
// challenge and place alone; the host takes an answer only as the node's key makes it.
#include <array>
#include <string_view>

#include "FuzzSupport.hpp"
#include "nodes/hello/HelloCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace NetNode::HelloCheck;
  FuzzSupport::Reader in(data, size);
  const bool host = (in.byte() & 1) != 0;
  const auto bytes = in.rest();
  const std::array<uint8_t, 32> keyBytes{1, 2, 3};
  const HmacSha256Key key(keyBytes);
  const std::array<uint8_t, 32> otherBytes{3, 2, 1};
  const HmacSha256Key other(otherBytes);
  constexpr std::string_view uid = "net:den", place = "10.0.0.8:41100", elsewhere = "10.0.0.9:41100";
  Challenge challenge{};
  if (bytes.size() >= 4 + kChallengeBytes) std::copy(bytes.begin() + 4, bytes.begin() + 4 + kChallengeBytes, challenge.begin());

  if (host) {
    FUZZ_CHECK(!answered(other, uid, place, challenge, bytes) || !answered(key, uid, place, challenge, bytes));
    FUZZ_CHECK(!answered(key, uid, place, challenge, bytes) || !answered(key, uid, elsewhere, challenge, bytes));
    return 0;
  }
  Datagram reply{};
  if (answer(key, uid, place, bytes, reply)) {
    Datagram made{};
    FUZZ_CHECK(ask(key, uid, place, challenge, made) && std::equal(made.begin(), made.end(), bytes.begin(), bytes.end()));
    FUZZ_CHECK(answered(key, uid, place, challenge, reply));
    FUZZ_CHECK(!answered(key, uid, elsewhere, challenge, reply));
    FUZZ_CHECK(!answer(key, uid, elsewhere, bytes, reply) && !answer(other, uid, place, bytes, reply));
  }
  // A check made here is answered at its place and nowhere else.
  Datagram made{};
  FUZZ_CHECK(ask(key, uid, place, challenge, made));
  FUZZ_CHECK(answer(key, uid, place, made, reply) && answered(key, uid, place, challenge, reply));
  FUZZ_CHECK(!answer(key, uid, elsewhere, made, reply));
  return 0;
}
