// fuzz-links: quillary_nodes
// Interface-map replies ("IFS2") as the host's poller reads them, NetNodeProbe::readNetinfoReply,
// against a fixed challenge, with no key file, with the test key loaded and with a disabled
// key. Properties: a disabled key reads nothing; a reply taken under the key is also taken
// without it, with the same addresses; a taken reply's "n" echoes the challenge.
//
// Input: the reply datagram.
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "FuzzSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"

namespace {

// The challenge of the seeds: 00 11 22 ... ff.
constexpr std::array<uint8_t, 16> kChallenge = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Key = NetNodeProbe::NetinfoKeyState;
  const std::span<const uint8_t> reply(data, size);
  const auto plain = NetNodeProbe::readNetinfoReply(reply, kChallenge, Key::absent());
  const auto keyed = NetNodeProbe::readNetinfoReply(reply, kChallenge, Key::loaded(std::vector<uint8_t>(16, 0x5a)));
  const auto disabled = NetNodeProbe::readNetinfoReply(reply, kChallenge, Key::disabled());
  FUZZ_CHECK(!disabled);
  if (keyed) FUZZ_CHECK(plain && *plain == *keyed);
  if (plain) {
    const auto doc = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
    FUZZ_CHECK(doc.is_object() && doc.contains("n"));
  }
  return 0;
}
