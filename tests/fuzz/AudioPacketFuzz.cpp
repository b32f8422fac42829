// fuzz-links: quillary_nodes
// Node audio packets ("TWKN", "TWK2", "TWK3") through the wire reader, NodeWire::parseAudioPacket.
// A packet that parses must be rebuilt byte for byte by the writers from what the reader
// found (header fields and samples); the playout field of an untimed packet is the one field
// the reader does not carry, so it is compared as the writers fill it (zero). A signed packet
// is rebuilt with the test key: its body must match, and its tag exactly when the tag verifies.
// Every sample must read inside full scale.
//
// Input: the datagram itself.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "FuzzNodeKey.hpp"
#include "FuzzSupport.hpp"
#include "nodes/NetNodeSign.hpp"
#include "nodes/NodeWire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto view = NodeWire::parseAudioPacket(bytes);
  if (!view) return 0;

  FUZZ_CHECK(view->lanes >= 1 && view->lanes <= NodeWire::kMaxLanes);
  FUZZ_CHECK(view->bytes.data() == data && view->bytes.size() == size);
  const bool keyed = view->isSigned();
  FUZZ_CHECK(size == NodeWire::packetBytes(view->kind, view->lanes, keyed));
  FUZZ_CHECK(!(keyed && view->kind == NodeWire::PacketKind::twkn));

  const int lanes = view->lanes;
  std::vector<int16_t> pcm16;
  std::vector<int32_t> pcm32;
  for (int f = 0; f < NodeWire::kFramesPerPacket; ++f) {
    for (int l = 0; l < lanes; ++l) {
      const int32_t s = view->sample(f, l);
      const float x = view->sampleAsFloat(f, l);
      FUZZ_CHECK(std::isfinite(x) && std::fabs(x) <= 1.0001f);
      if (view->kind == NodeWire::PacketKind::twk3) pcm32.push_back(s);
      else pcm16.push_back(int16_t(s));
    }
  }

  NodeWire::AudioHeader header;
  header.sequence = view->sequence;
  header.lanes = lanes;
  header.restart = view->restart();
  header.timed = view->timed();
  header.playoutUs = view->playoutUs;
  const NetNodeSign::Key* key = keyed ? &FuzzSupport::nodeKey() : nullptr;
  std::array<uint8_t, NodeWire::kMaxPacketBytes> out{};
  const std::size_t written = view->kind == NodeWire::PacketKind::twk3
                                  ? NodeWire::writeAudioPacket32(out, header, pcm32, key)
                                  : NodeWire::writeAudioPacket16(out, view->kind, header, pcm16, key);
  FUZZ_CHECK(written == size);

  std::vector<uint8_t> expected(bytes.begin(), bytes.end());
  if (view->kind != NodeWire::PacketKind::twkn && !view->timed()) std::memset(expected.data() + 12, 0, 8);
  const std::size_t body = keyed ? size - NodeWire::kTagBytes : size;
  FUZZ_CHECK(std::memcmp(out.data(), expected.data(), body) == 0);
  if (keyed) {
    // Rebuilt over the same body, the tag is the packet's exactly when the packet verifies.
    const bool sameTag = std::memcmp(out.data() + body, data + body, NodeWire::kTagBytes) == 0;
    if (std::memcmp(out.data(), data, body) == 0)
      FUZZ_CHECK(sameTag == NetNodeSign::verify(bytes, size, FuzzSupport::nodeKey()));
  }
  return 0;
}
