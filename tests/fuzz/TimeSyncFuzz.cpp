// fuzz-links: quillary_nodes
// The time-sync datagrams: requests ("TIMQ", "TIMS") as the node reads them
// (NodeWire::parseTimeRequest) and replies ("TIMR") as the host's sender accepts them
// (NodeWire::acceptTimeReply), each with and without the test key. A request that parses is
// rebuilt byte for byte by timq / tims (a "TIMS" when its tag verified); an accepted reply is
// rebuilt by writeTimr; a keyed acceptance needs the signed length and an unkeyed one the plain.
//
// Input: one option byte, then the datagram. Option bit 0 re-tags the datagram with the test
// key before it is read (the last 8 bytes become the tag of the rest), so the fuzzer also
// reaches what follows a valid tag; bit 1 makes the expected t0 of a reply differ from the one
// the reply carries.
#include <array>
#include <cstring>
#include <vector>

#include "FuzzNodeKey.hpp"
#include "FuzzSupport.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Wire.hpp"

namespace {

void checkRequest(std::span<const uint8_t> bytes, const NetNodeSign::Key* key) {
  const auto r = NodeWire::parseTimeRequest(bytes, key);
  if (!r) return;
  if (!r->isSigned) {
    FUZZ_CHECK(bytes.size() == NodeWire::kTimqBytes && !r->tagValid);
    const auto again = NodeWire::timq(r->t0Us);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
    return;
  }
  FUZZ_CHECK(bytes.size() == NodeWire::kTimsBytes);
  FUZZ_CHECK(r->tagValid == (key && NetNodeSign::verify(bytes, bytes.size(), *key)));
  if (r->tagValid) {
    const auto again = NetNodeSign::tims(r->t0Us, *key);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
  }
}

void checkReply(std::span<const uint8_t> bytes, uint64_t expectedT0, const NetNodeSign::Key* key) {
  NodeWire::TimeReply reply;
  const auto verdict = NodeWire::acceptTimeReply(bytes, expectedT0, key, &reply);
  if (verdict == NodeWire::ReplyVerdict::unsignedOnKeyedStream) {
    FUZZ_CHECK(key && bytes.size() == NodeWire::kTimrBytes);
    return;
  }
  if (verdict != NodeWire::ReplyVerdict::accepted) return;
  FUZZ_CHECK(reply.t0Us == expectedT0);
  FUZZ_CHECK(bytes.size() == (key ? NodeWire::kTimrSignedBytes : NodeWire::kTimrBytes));
  std::array<uint8_t, NodeWire::kTimrSignedBytes> out{};
  const std::size_t n = NodeWire::writeTimr(out, reply, key);
  FUZZ_CHECK(n == bytes.size() && std::equal(bytes.begin(), bytes.end(), out.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const uint8_t options = in.byte();
  const auto rest = in.rest();
  std::vector<uint8_t> bytes(rest.begin(), rest.end());
  if (options & 1) FuzzSupport::retag(bytes);
  // An exactly sized copy, so a read past the datagram is caught.
  const std::vector<uint8_t> datagram(bytes);

  checkRequest(datagram, nullptr);
  checkRequest(datagram, &FuzzSupport::nodeKey());

  uint64_t t0 = datagram.size() >= 12 ? TWKN2::getU64(datagram, 4) : 0;
  if (options & 2) t0 += 1;
  checkReply(datagram, t0, nullptr);
  checkReply(datagram, t0, &FuzzSupport::nodeKey());
  return 0;
}
