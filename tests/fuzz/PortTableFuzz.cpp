// fuzz-links: quillary_platform
// The kernel's tables of UDP sockets as the node's port watch reads them (UdpPortWatch::parseTable
// for IPv4, parseTable6 for IPv6), for the port the input's first two bytes name. Properties: every socket read is bound to that
// port; a line the reader cannot read is skipped, never read in part (at most one socket a line).
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "platform/UdpPortWatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const uint16_t port = in.u16();
  const std::string text = FuzzSupport::Reader::asText(in.rest());
  const auto found = UdpPortWatch::parseTable(text, port);
  for (const auto& l : found) FUZZ_CHECK(l.address.port == port);
  FUZZ_CHECK(found.size() <= std::size_t(std::count(text.begin(), text.end(), '\n')) + 1);
  const auto found6 = UdpPortWatch::parseTable6(text, port);
  for (const auto& l : found6) FUZZ_CHECK(l.address.port == port && l.ipv6);
  FUZZ_CHECK(found6.size() <= std::size_t(std::count(text.begin(), text.end(), '\n')) + 1);
  return 0;
}
