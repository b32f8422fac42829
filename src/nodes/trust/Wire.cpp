/*
 * Builds and reads a network node's datagrams: audio packets, the delayed second copies of them,
 * and time-sync messages. Float samples go through convertInto straight to their final place in
 * the packet; writeHeader then fills the bytes in front and finish seals the result, so sealing
 * comes last. On the receiving side, the parsers check length and magic before they read fields
 * and return no value or a verdict instead of throwing. HealingRing shares one write position and
 * one read position between its calls: due looks without moving either, and each record or
 * recordBuilt advances the ring, so due must come first for a packet.
 */
#include "nodes/trust/Wire.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "nodes/trust/Session.hpp"
#include "platform/dsp/Float4.hpp"

namespace TWKN2 {

void putU64(std::span<uint8_t> bytes, std::size_t offset, uint64_t value) {
  assert(offset + 8 <= bytes.size());
  for (int i = 0; i < 8; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

uint64_t getU64(std::span<const uint8_t> bytes, std::size_t offset) {
  assert(offset + 8 <= bytes.size());
  uint64_t v = 0;
  // Starts at the highest byte, so each shift moves the earlier ones up and byte 0 ends lowest: 02
  // 01 followed by six zeros reads as 0x0102.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[offset + i];
  return v;
}

}  // namespace TWKN2

namespace NodeWire {
namespace {

void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t getU32(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putI16(uint8_t* p, int16_t v) {
  uint16_t u = uint16_t(v);
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
}
void putI32(uint8_t* p, int32_t v) { putU32(p, uint32_t(v)); }

bool hasMagic(std::span<const uint8_t> bytes, const char* m) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), m, 4) == 0;
}

// Header of every audio kind; returns the offset of the first sample.
std::size_t writeHeader(std::span<uint8_t> out, PacketKind kind, const AudioHeader& h) {
  std::memcpy(out.data(), magic(kind), 4);
  putU32(out.data() + 4, h.sequence);
  // The narrowing loses nothing within the ranges the callers assert: at most 60 frames, part 0 or
  // 1, 6 lanes.
  out[8] = uint8_t(h.frames);
  out[9] = uint8_t(h.part);
  out[10] = uint8_t(h.lanes);
  // The version 1 header ends at byte 12, where its samples begin, so a playout time written here
  // would overwrite the first of them.
  if (kind == PacketKind::twkn) {
    out[11] = h.restart ? kFlagRestart : 0;
    return kHeaderBytesV1;
  }
  out[11] = uint8_t((h.restart ? kFlagRestart : 0) | (h.timed ? kFlagTimed : 0));
  // An untimed packet still gets its eight bytes written, as zero, so nothing left in a reused
  // buffer goes out in the header.
  TWKN2::putU64(out, 12, h.timed ? h.playoutUs : 0);
  return kHeaderBytes;
}

// Returns the final length, or 0 when a seal lacks its cipher or key. That check comes before
// nextCount(), so such a call uses up no session counter. A "TWKN" packet passes through plain
// even when a seal is given.
std::size_t finish(std::span<uint8_t> out, PacketKind kind, std::size_t len, const Seal* seal) {
  if (seal && kind != PacketKind::twkn) {
    if (!seal->cipher || !seal->key) return 0;
    return seal->cipher->seal(out, len, *seal->key, NodeSession::nextCount());
  }
  return len;
}

}  // namespace

const char* magic(PacketKind kind) {
  switch (kind) {
    case PacketKind::twkn: return "TWKN";
    case PacketKind::twk2: return "TWK2";
    case PacketKind::twk3: return "TWK3";
  }
  return "TWK2";
}

// Old firmware decides first: wideOK has no effect when oldFirmware is set.
PacketKind choosePacketKind(bool oldFirmware, bool wideOK) {
  if (oldFirmware) return PacketKind::twkn;
  return wideOK ? PacketKind::twk3 : PacketKind::twk2;
}

namespace {

// toPcm32 on four samples and toPcm16 on eight: the same multiply, the same two comparisons in
// the same order (a NaN fails the first and takes full scale) and the same truncation toward
// zero, so the same bits as one by one, on every target. The clamped lanes lie within the
// integers' range, where the vector truncation is exact on both instruction sets, and where
// narrowing to 16 bits keeps every value (x86-64's saturating pack narrows eight lanes in one
// instruction; elsewhere the plain narrowing).
typedef int16_t Short8 __attribute__((vector_size(16)));

f4::Int4 toPcm32x4(const float* p) {
  const f4::Float4 v = f4::load(p) * f4::splat(kPcm32FullScale);
  return __builtin_convertvector(f4::clampNaNHigh(v, f4::splat(-kPcm32FullScale), f4::splat(kPcm32FullScale)),
                                 f4::Int4);
}
f4::Int4 toPcm16Wide(f4::Float4 x) {
  const f4::Float4 v = x * f4::splat(32767.0f);
  // The bounds are uneven because the integer range is: an input of -1.0 gives -32767, and only
  // inputs below that reach -32768. 0.5 becomes 16383.5 and truncates to 16383.
  return __builtin_convertvector(f4::clampNaNHigh(v, f4::splat(-32768.0f), f4::splat(32767.0f)), f4::Int4);
}
Short8 toPcm16x8(const float* p) {
  const f4::Int4 low = toPcm16Wide(f4::load(p));
  const f4::Int4 high = toPcm16Wide(f4::load(p + 4));
#if defined(__SSE2__)
  return __builtin_ia32_packssdw128(low, high);
#else
  typedef int32_t Int8 __attribute__((vector_size(32)));
  return __builtin_convertvector(Int8(__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7)), Short8);
#endif
}

// Converts samples into little-endian bytes at `at`: as many at a time as the vector form
// `convertMany` takes where memory is little-endian (the lanes are stored as they lie), the
// rest one by one.
template <typename Sample, void (*put)(uint8_t*, Sample), Sample (*convert)(float), auto convertMany>
uint8_t* convertInto(uint8_t* at, std::span<const float> samples) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The step is the vector's size over the sample's: 16 / 2 = 8 samples for 16-bit, 16 / 4 = 4
    // for 32-bit. A piece of 13 16-bit samples takes one vector and then five single conversions.
    constexpr std::size_t step = sizeof(convertMany(samples.data())) / sizeof(Sample);
    for (; i + step <= samples.size(); i += step) {
      const auto lanes = convertMany(samples.data() + i);
      // memcpy puts no alignment demand on `at`, which follows a header of 12 or 20 bytes and
      // possibly an odd-sized first piece.
      std::memcpy(at, &lanes, sizeof lanes);
      at += sizeof lanes;
    }
  }
  for (; i < samples.size(); ++i) {
    put(at, convert(samples[i]));
    at += sizeof(Sample);
  }
  return at;
}

}  // namespace

// Only the sum of the two pieces must be whole frames; the split may fall inside one. With 2
// lanes, 51 samples in head and 69 in tail make 60 frames, and tail continues at the byte where
// head ended. The header bytes are left untouched.
void writeAudioSamples(std::span<uint8_t> out, PacketKind kind, int lanes, std::span<const float> head,
                       std::span<const float> tail) {
  assert(lanes >= 1 && lanes <= kMaxLanes);
  assert((head.size() + tail.size()) % std::size_t(lanes) == 0);
  assert(out.size() >= unsignedPacketBytes(kind, lanes, int((head.size() + tail.size()) / std::size_t(lanes))));
  uint8_t* at = out.data() + headerBytes(kind);
  if (kind == PacketKind::twk3) {
    at = convertInto<int32_t, putI32, toPcm32, toPcm32x4>(at, head);
    convertInto<int32_t, putI32, toPcm32, toPcm32x4>(at, tail);
  } else {
    at = convertInto<int16_t, putI16, toPcm16, toPcm16x8>(at, head);
    convertInto<int16_t, putI16, toPcm16, toPcm16x8>(at, tail);
  }
}

std::size_t finishAudioPacket(std::span<uint8_t> out, PacketKind kind, const AudioHeader& header,
                              const Seal* seal) {
  assert(out.size() >= packetBytes(kind, header.lanes, seal != nullptr, header.frames));
  // Keeps the datagram inside its packet: 30 frames with part 1 end at frame 60, while 60 frames
  // with part 1 or 30 with part 2 would run past it.
  assert(header.frames * (header.part + 1) <= kFramesPerPacket && kFramesPerPacket % header.frames == 0);
  // The header has to be complete before finish, since sealing works on the packet as it lies in
  // out.
  writeHeader(out, kind, header);
  return finish(out, kind, unsignedPacketBytes(kind, header.lanes, header.frames), seal);
}

std::size_t writeAudioPacket(std::span<uint8_t> out, PacketKind kind, const AudioHeader& header,
                             std::span<const float> frames, const Seal* seal) {
  const std::size_t n = std::size_t(header.frames) * std::size_t(header.lanes);
  assert(header.lanes >= 1 && header.lanes <= kMaxLanes && frames.size() >= n);
  // Samples beyond frames × lanes are ignored, and the whole input goes in as one piece with an
  // empty tail.
  writeAudioSamples(out, kind, header.lanes, frames.first(n), {});
  return finishAudioPacket(out, kind, header, seal);
}

std::size_t writeAudioPacket16(std::span<uint8_t> out, PacketKind kind, const AudioHeader& header,
                               std::span<const int16_t> pcm, const Seal* seal) {
  const std::size_t n = std::size_t(header.frames) * std::size_t(header.lanes);
  assert(kind != PacketKind::twk3 && pcm.size() >= n);
  assert(out.size() >= packetBytes(kind, header.lanes, seal != nullptr, header.frames));
  std::size_t at = writeHeader(out, kind, header);
  // `at` starts at the header's length and ends at the packet's, so it serves as the length to
  // finish: "TWK2" with 2 lanes and 60 frames gives 20 + 240 = 260.
  for (std::size_t i = 0; i < n; ++i, at += 2) putI16(out.data() + at, pcm[i]);
  return finish(out, kind, at, seal);
}

std::size_t writeAudioPacket32(std::span<uint8_t> out, const AudioHeader& header,
                               std::span<const int32_t> pcm, const Seal* seal) {
  const std::size_t n = std::size_t(header.frames) * std::size_t(header.lanes);
  assert(pcm.size() >= n);
  assert(out.size() >= packetBytes(PacketKind::twk3, header.lanes, seal != nullptr, header.frames));
  std::size_t at = writeHeader(out, PacketKind::twk3, header);
  // The integers go out unchanged, without the clamp to kPcm32FullScale that the float path
  // applies.
  for (std::size_t i = 0; i < n; ++i, at += 4) putI32(out.data() + at, pcm[i]);
  return finish(out, PacketKind::twk3, at, seal);
}

// Does no range check of its own; it relies on the exact length parseAudioPacket enforced and on
// frame and lane lying within the view. In a 2-lane "TWK3" packet, frame 3 of lane 1 is index 7,
// at byte 20 + 28 = 48.
int32_t AudioPacketView::sample(int frame, int lane) const {
  const std::size_t index = std::size_t(frame) * std::size_t(lanes) + std::size_t(lane);
  const uint8_t* p = bytes.data() + headerBytes(kind) + index * bytesPerSample(kind);
  if (kind == PacketKind::twk3) return int32_t(getU32(p));
  // The cast through int16_t restores the sign: bytes FF FF make 65535, which becomes -1.
  return int16_t(uint16_t(p[0] | p[1] << 8));
}

float AudioPacketView::sampleAsFloat(int frame, int lane) const {
  const int32_t s = sample(frame, lane);
  return kind == PacketKind::twk3 ? float(s) / kPcm32FullScale : float(s) / 32767.0f;
}

std::optional<AudioPacketView> parseAudioPacket(std::span<const uint8_t> bytes) {
  // Twelve bytes cover every field read before the length check below, up to the flags in byte 11.
  if (bytes.size() < kHeaderBytesV1) return std::nullopt;
  AudioPacketView v;
  if (hasMagic(bytes, "TWKN")) v.kind = PacketKind::twkn;
  else if (hasMagic(bytes, "TWK2")) v.kind = PacketKind::twk2;
  else if (hasMagic(bytes, "TWK3")) v.kind = PacketKind::twk3;
  else return std::nullopt;
  v.frames = bytes[8];
  v.part = bytes[9];
  const bool whole = v.frames == kFramesPerPacket && v.part == 0;
  // Halves exist for "TWK3" alone; a 30-frame packet of another kind is refused.
  const bool half = v.kind == PacketKind::twk3 && v.frames == framesPerPart(kMaxParts) && v.part < kMaxParts;
  if (!whole && !half) return std::nullopt;
  v.lanes = bytes[10];
  if (v.lanes < 1 || v.lanes > kMaxLanes) return std::nullopt;
  v.flags = bytes[11];
  const uint8_t allowed = v.kind == PacketKind::twkn ? kFlagRestart : (kFlagRestart | kFlagTimed);
  if (v.flags & ~allowed) return std::nullopt;
  // Lanes and frames are already bounded here, so the length is too: a six-lane "TWK3" half must
  // be exactly 20 + 4 × 30 × 6 = 740 bytes. The match also guarantees the 20 header bytes that the
  // playout read needs.
  const std::size_t expected = unsignedPacketBytes(v.kind, v.lanes, v.frames);
  if (bytes.size() != expected) return std::nullopt;
  v.sequence = getU32(bytes.data() + 4);
  // Taken whether or not the timed flag is set, so callers must ask timed() before using it.
  v.playoutUs = v.kind == PacketKind::twkn ? 0 : TWKN2::getU64(bytes, 12);
  v.bytes = bytes;
  return v;
}

HealingRing::HealingRing() = default;

// A fresh ring has read_ at slot 360 of 384, already 24 behind write_, so only the valid flags
// keep the first 24 calls empty. From the 25th packet on, slot 0 onwards comes due.
std::span<const uint8_t> HealingRing::due(bool dupOK) const {
  const int at = read_;
  if (!dupOK || behind() < reach_ || !valid_[std::size_t(at)]) return {};
  return {copies_[std::size_t(at)].data(), lengths_[std::size_t(at)]};
}

void HealingRing::record(std::span<const uint8_t> packet, bool dupOK, bool sealed, bool restart) {
  // A packet that fails any of these tests still takes up a slot through keep, because the reach
  // is counted in records and skipping one would shift every later copy.
  const bool kept = dupOK && !(sealed && restart) && packet.size() > kHeaderBytes && packet.size() <= kMaxPacketBytes;
  if (kept) std::memcpy(copies_[std::size_t(write_)].data(), packet.data(), packet.size());
  keep(packet.size(), kept, sealed);
}

// Must follow the building of the packet in slot(0), since keep marks that very slot and then
// moves write_ past it.
void HealingRing::recordBuilt(std::size_t len, bool dupOK, bool sealed, bool restart) {
  keep(len, dupOK && !(sealed && restart) && len > kHeaderBytes && len <= kMaxPacketBytes, sealed);
}

// Closes the slot at write_ and advances both positions. If the reach goes from 24 to 48 with
// write_ at 100, read_ waits at 76 until write_ is 124. If it goes from 48 to 24 there, the next
// record moves read_ from 52 to 77, leaving out the slots between.
void HealingRing::keep(std::size_t len, bool kept, bool sealed) {
  const std::size_t at = std::size_t(write_);
  if (kept) {
    auto& copy = copies_[at];
    // A plain copy loses its restart bit; a sealed one is the record as sent (one with the
    // restart bit was not kept).
    if (!sealed) copy[11] &= uint8_t(~kFlagRestart);
    lengths_[at] = uint16_t(len);
  }
  // Written for refused packets as well; otherwise a copy from the ring's previous round would
  // still count as valid.
  valid_[at] = kept;
  write_ = (write_ + 1) % kSlots;
  index_ = (index_ + 1) % kPackets;
  // The next copy is the packet reach_ records back; while the reach grows it stays where it is.
  if (behind() > reach_) read_ = (write_ - reach_ + kSlots) % kSlots;
}

std::array<uint8_t, kTimqBytes> timq(uint64_t t0) {
  std::array<uint8_t, kTimqBytes> out{};
  std::memcpy(out.data(), "TIMQ", 4);
  TWKN2::putU64(out, 4, t0);
  return out;
}

// A "TIMS" whose tag fails, or that comes without a key, is still returned with tagValid false, so
// the caller must test that field before acting on it.
std::optional<TimeRequest> parseTimeRequest(std::span<const uint8_t> bytes, const NetNodeSign::Key* key) {
  TimeRequest r;
  if (bytes.size() == kTimqBytes && hasMagic(bytes, "TIMQ")) {
    r.t0Us = TWKN2::getU64(bytes, 4);
    return r;
  }
  if (bytes.size() == kTimsBytes && hasMagic(bytes, "TIMS")) {
    r.t0Us = TWKN2::getU64(bytes, 4);
    r.isSigned = true;
    r.tagValid = key && NetNodeSign::verify(bytes, kTimsBytes, *key);
    return r;
  }
  return std::nullopt;
}

std::size_t writeTimr(std::span<uint8_t> out, const TimeReply& reply, const NetNodeSign::Key* key) {
  assert(out.size() >= (key ? kTimrSignedBytes : kTimrBytes));
  std::memcpy(out.data(), "TIMR", 4);
  TWKN2::putU64(out, 4, reply.t0Us);
  TWKN2::putU64(out, 12, reply.recvUs);
  TWKN2::putU64(out, 20, reply.sendUs);
  TWKN2::putU64(out, 28, reply.playoutUs);
  if (!key) return kTimrBytes;
  // The tag is computed after all fields are in place, over the first 36 bytes, and appended
  // behind them.
  auto t = NetNodeSign::tag(out, kTimrBytes, *key);
  std::memcpy(out.data() + kTimrBytes, t.data(), kTagBytes);
  return kTimrSignedBytes;
}

ReplyVerdict acceptTimeReply(std::span<const uint8_t> bytes, uint64_t expectedT0,
                             const NetNodeSign::Key* key, TimeReply* reply) {
  if (bytes.size() < kTimrBytes || !hasMagic(bytes, "TIMR")) return ReplyVerdict::ignored;
  // Compared before the key is considered, so an unsigned reply to some other request is merely
  // ignored and does not yield unsignedOnKeyedStream.
  if (TWKN2::getU64(bytes, 4) != expectedT0) return ReplyVerdict::ignored;
  if (key) {
    if (bytes.size() == kTimrBytes) return ReplyVerdict::unsignedOnKeyedStream;
    if (bytes.size() != kTimrSignedBytes || !NetNodeSign::verify(bytes, kTimrSignedBytes, *key))
      return ReplyVerdict::ignored;
  } else if (bytes.size() != kTimrBytes) {
    return ReplyVerdict::ignored;
  }
  // reply may be null when only the verdict matters; on any other verdict it is left unchanged.
  if (reply) {
    reply->t0Us = expectedT0;
    reply->recvUs = TWKN2::getU64(bytes, 12);
    reply->sendUs = TWKN2::getU64(bytes, 20);
    reply->playoutUs = TWKN2::getU64(bytes, 28);
  }
  return ReplyVerdict::accepted;
}

}  // namespace NodeWire
