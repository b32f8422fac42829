// fuzz-links: quillary_nodes
// Node audio packets ("TWKN", "TWK2", "TWK3", whole or a wide packet's half) through the wire readers: the plain reader,
// NodeWire::parseAudioPacket, and the sealed record's opener, NodeRecord::Cipher::open, under the
// fuzz session's record key. A packet that parses must be rebuilt byte for byte by the writers
// from what the reader found (header fields and samples); the playout field of an untimed packet
// is the one field the reader does not carry, so it is compared as the writers fill it (zero).
// Every sample must read inside full scale. A record that opens must seal again, from its plain
// bytes and its counter, to the same record byte for byte; its plain packet goes through the
// same checks.
//
// Input: the datagram itself.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "FuzzNodeKey.hpp"
#include "FuzzSupport.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Wire.hpp"

namespace {

void checkPlain(std::span<const uint8_t> bytes) {
  const auto view = NodeWire::parseAudioPacket(bytes);
  if (!view) return;
  const std::size_t size = bytes.size();
  FUZZ_CHECK(view->lanes >= 1 && view->lanes <= NodeWire::kMaxLanes);
  FUZZ_CHECK(view->bytes.data() == bytes.data() && view->bytes.size() == size);
  FUZZ_CHECK(view->frames == NodeWire::kFramesPerPacket || view->kind == NodeWire::PacketKind::twk3);
  FUZZ_CHECK(view->firstFrame() + view->frames <= NodeWire::kFramesPerPacket);
  FUZZ_CHECK(size == NodeWire::packetBytes(view->kind, view->lanes, false, view->frames));

  const int lanes = view->lanes;
  std::vector<int16_t> pcm16;
  std::vector<int32_t> pcm32;
  for (int f = 0; f < view->frames; ++f) {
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
  header.frames = view->frames;
  header.part = view->part;
  std::array<uint8_t, NodeWire::kMaxPacketBytes> out{};
  const std::size_t written = view->kind == NodeWire::PacketKind::twk3
                                  ? NodeWire::writeAudioPacket32(out, header, pcm32, nullptr)
                                  : NodeWire::writeAudioPacket16(out, view->kind, header, pcm16, nullptr);
  FUZZ_CHECK(written == size);

  std::vector<uint8_t> expected(bytes.begin(), bytes.end());
  if (view->kind != NodeWire::PacketKind::twkn && !view->timed()) std::memset(expected.data() + 12, 0, 8);
  FUZZ_CHECK(std::memcmp(out.data(), expected.data(), size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  checkPlain(bytes);

  static NodeRecord::Cipher cipher;
  const NodeRecord::Key& key = FuzzSupport::recordKey();
  std::vector<uint8_t> record(bytes.begin(), bytes.end());
  const auto names = NodeRecord::namesOf(record);
  const auto plainBytes = cipher.open(record, key);
  if (!plainBytes) return 0;
  FUZZ_CHECK(names && names->sid == key.sid && *plainBytes + NodeRecord::kTrailerBytes == size);
  std::vector<uint8_t> again(record.begin(), record.begin() + std::ptrdiff_t(*plainBytes));
  again.resize(size);
  FUZZ_CHECK(cipher.seal(again, *plainBytes, key, names->counter) == size);
  FUZZ_CHECK(std::memcmp(again.data(), data, size) == 0);
  checkPlain(std::span<const uint8_t>(record.data(), *plainBytes));
  return 0;
}
