#pragma once
// NodeWire: the datagrams between the host and a network node, encoded field by field in
// little-endian order. Audio packets ("TWKN" version 1, "TWK2" 16-bit, "TWK3" wide 32-bit),
// each carrying 60 frames of 48 kHz audio for 1 to 6 lanes; the healing ring that re-sends
// every wide packet once, 24 packets later; and the time-sync exchange ("TIMQ"/"TIMS" out,
// "TIMR" back). A keyed stream's audio packets are sealed records (NodeRecord): the plain packet
// with its body encrypted in place and the record's trailer after it. A wide packet that would
// not fit a datagram sealed (six lanes) goes as two halves of 30 frames, each a datagram of its
// own with the packet's sequence number and playout time: byte 8 holds the half's 30 frames and
// byte 9 which half it is (a whole packet has 60 and 0 there).
//
// Every function here is allocation-free and lock-free: the real-time sender pass, the node
// program and the calibration chirp writer all build with them. Any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Record.hpp"

// The two 64-bit field accessors of the wire. The 8 bytes must lie inside the buffer (callers
// size their buffers so that they do; anything else is a programming error).
namespace TWKN2 {
void putU64(std::span<uint8_t> bytes, std::size_t offset, uint64_t value);
uint64_t getU64(std::span<const uint8_t> bytes, std::size_t offset);
}  // namespace TWKN2

namespace NodeWire {

constexpr int kFramesPerPacket = 60;
// A packet sent in halves: 30 frames in each of two datagrams.
constexpr int kMaxParts = 2;
constexpr int kMaxLanes = 6;
constexpr int kSampleRate = 48000;
constexpr uint16_t kDefaultPort = 41100;

constexpr std::size_t kHeaderBytesV1 = 12;  // "TWKN"
constexpr std::size_t kHeaderBytes = 20;    // "TWK2", "TWK3"
constexpr std::size_t kTagBytes = NetNodeSign::kTagBytes;
// What sealing adds to a keyed "TWK2"/"TWK3" packet: the record's trailer (sid, counter, tag).
constexpr std::size_t kSealBytes = NodeRecord::kTrailerBytes;
// The largest datagram that crosses a 1500-byte Ethernet link unfragmented (IPv4 and UDP headers
// take 28 bytes).
constexpr std::size_t kMaxDatagramBytes = 1472;

constexpr uint8_t kFlagRestart = 0x01;
constexpr uint8_t kFlagTimed = 0x02;
// The flag of the old tagged audio form (NetNodeSign::sign); the reader refuses it.
constexpr uint8_t kFlagSigned = 0x04;

// Full scale of the wide samples: the largest float below 2^31.
constexpr float kPcm32FullScale = 2147483520.0f;

enum class PacketKind { twkn, twk2, twk3 };

// The four magic bytes of a kind ("TWKN", "TWK2", "TWK3").
const char* magic(PacketKind kind);

constexpr std::size_t bytesPerSample(PacketKind kind) { return kind == PacketKind::twk3 ? 4 : 2; }
constexpr std::size_t headerBytes(PacketKind kind) {
  return kind == PacketKind::twkn ? kHeaderBytesV1 : kHeaderBytes;
}
// Length without the seal, of a datagram carrying `frames` of the packet's frames.
constexpr std::size_t unsignedPacketBytes(PacketKind kind, int lanes, int frames = kFramesPerPacket) {
  return headerBytes(kind) + bytesPerSample(kind) * std::size_t(frames) * std::size_t(lanes);
}
// Length on the wire: a keyed "TWK2"/"TWK3" is sealed ("TWKN" is never keyed).
constexpr std::size_t packetBytes(PacketKind kind, int lanes, bool keyed, int frames = kFramesPerPacket) {
  return unsignedPacketBytes(kind, lanes, frames) + (keyed && kind != PacketKind::twkn ? kSealBytes : 0);
}
// Whether a whole packet fits a datagram that crosses the link unfragmented.
constexpr bool fitsDatagram(PacketKind kind, int lanes, bool keyed) {
  return packetBytes(kind, lanes, keyed) <= kMaxDatagramBytes;
}
// How many datagrams carry one packet: two halves of 30 frames for a wide packet that would not
// fit whole (a sealed one of six lanes), else one.
constexpr int partsPerPacket(PacketKind kind, int lanes, bool keyed) {
  return fitsDatagram(kind, lanes, keyed) ? 1 : kMaxParts;
}
constexpr int framesPerPart(int parts) { return kFramesPerPacket / parts; }
// The largest datagram a stream builds: a plain wide packet of six lanes.
constexpr std::size_t kMaxPacketBytes = unsignedPacketBytes(PacketKind::twk3, kMaxLanes);  // 1460
static_assert(kMaxPacketBytes <= kMaxDatagramBytes);
static_assert(!fitsDatagram(PacketKind::twk3, kMaxLanes, true) && fitsDatagram(PacketKind::twk3, kMaxLanes - 1, true) &&
              packetBytes(PacketKind::twk3, kMaxLanes - 1, true) <= kMaxPacketBytes &&
              fitsDatagram(PacketKind::twk2, kMaxLanes, true) &&
              packetBytes(PacketKind::twk3, kMaxLanes, true, framesPerPart(kMaxParts)) <= kMaxPacketBytes);

// Which packet a stream builds: old firmware (no "mode=" in its status) gets "TWKN", a node
// that allows wide samples "TWK3" (in halves where a whole one would not fit), else "TWK2".
PacketKind choosePacketKind(bool oldFirmware, bool wideOK);

// What seals a keyed stream's packets: the sending thread's cipher and the session's host-to-node
// record key. Each packet takes the next of the host's session counters (NodeSession::nextCount).
struct Seal {
  NodeRecord::Cipher* cipher = nullptr;
  const NodeRecord::Key* key = nullptr;
};

// Sample conversions (single precision, saturating, truncated toward zero; NaN → +full scale).
// Inline: the sender converts 800 packets of up to 360 samples a second per node with them.
inline int16_t toPcm16(float x) {
  const float v = x * 32767.0f;
  const float r = v < 32767.0f ? (v < -32768.0f ? -32768.0f : v) : 32767.0f;
  return int16_t(r);
}
inline int32_t toPcm32(float x) {
  const float v = x * kPcm32FullScale;
  const float r = v < kPcm32FullScale ? (v < -kPcm32FullScale ? -kPcm32FullScale : v) : kPcm32FullScale;
  return int32_t(r);
}

// The per-packet header of an audio packet.
struct AudioHeader {
  uint32_t sequence = 0;
  int lanes = 1;          // 1 to 6
  bool restart = false;   // first packet after a start or a destination move
  bool timed = false;     // playoutUs is valid ("TWK2"/"TWK3" only)
  uint64_t playoutUs = 0; // node time of the packet's first frame
  int frames = kFramesPerPacket;  // carried by this datagram: 60, or 30 for a half
  int part = 0;                   // which half (0 or 1) of a packet sent in halves
};

// Builds a whole audio packet (or a half: header.frames 30) into out from frames × lanes
// interleaved float samples (frame by frame): header, converted samples and, for "TWK2"/"TWK3"
// with a seal, sealed in place. "TWKN" ignores timed/playout and the seal. Returns the length
// written (0 when sealing failed); out must hold packetBytes(kind, lanes, seal != nullptr,
// header.frames). Real-time safe.
std::size_t writeAudioPacket(std::span<uint8_t> out, PacketKind kind, const AudioHeader& header,
                             std::span<const float> frames, const Seal* seal);
// The same in two steps, for a sender that converts before it knows the header (the sequence
// number is taken after the conversion): writeAudioSamples converts frames × lanes float samples
// (60 for a whole packet, 30 for a half), given as up to two pieces (a ring's end and its start), into out's sample bytes after the
// header; finishAudioPacket then writes the header and, for "TWK2"/"TWK3" with a seal, seals
// the packet in place, and returns the length. The bytes equal writeAudioPacket's.
void writeAudioSamples(std::span<uint8_t> out, PacketKind kind, int lanes, std::span<const float> head,
                       std::span<const float> tail);
std::size_t finishAudioPacket(std::span<uint8_t> out, PacketKind kind, const AudioHeader& header,
                              const Seal* seal);
// The same from samples already converted (60 × lanes each): "TWKN"/"TWK2" from 16-bit,
// "TWK3" from 32-bit.
std::size_t writeAudioPacket16(std::span<uint8_t> out, PacketKind kind, const AudioHeader& header,
                               std::span<const int16_t> pcm, const Seal* seal);
std::size_t writeAudioPacket32(std::span<uint8_t> out, const AudioHeader& header,
                               std::span<const int32_t> pcm, const Seal* seal);

// A received plain audio packet (a sealed one once opened), checked for shape only (magic, 60
// frames and byte 9 zero, or for "TWK3" a half: 30 frames and half 0 or 1; lanes 1-6, unused
// flag bits clear (the signed flag of the old tagged form among them), exact length). The view
// borrows bytes.
struct AudioPacketView {
  PacketKind kind = PacketKind::twk2;
  uint32_t sequence = 0;
  int lanes = 0;
  uint8_t flags = 0;
  uint64_t playoutUs = 0;
  int frames = kFramesPerPacket;  // in this datagram
  int part = 0;
  std::span<const uint8_t> bytes;  // the whole datagram

  bool restart() const { return flags & kFlagRestart; }
  bool timed() const { return flags & kFlagTimed; }
  bool half() const { return frames != kFramesPerPacket; }
  // The packet's frame this datagram's first frame is.
  int firstFrame() const { return part * frames; }
  // Sample of lane at frame (0..frames − 1 of this datagram), as a float in −1 … +1 of its full
  // scale.
  int32_t sample(int frame, int lane) const;
  float sampleAsFloat(int frame, int lane) const;
};
std::optional<AudioPacketView> parseAudioPacket(std::span<const uint8_t> bytes);

// The healing ring of a wide stream: copies of the last wide packets. After sending wide packet
// N, send due(dupOK) (packet N − reach(), when there is one) and then record packet N. The reach
// starts at kPackets (30 ms) and may be set up to kMaxReach: a copy that follows its packet
// further escapes a longer burst of losses. When the reach grows the copies pause until the
// distance has grown to it, and when it shrinks the copies of the packets in between are left
// out, so no packet is copied twice. A packet may also be built where its copy is kept (slot(),
// then recordBuilt()), so neither the packet nor its copy is copied. A slot that due() or slot()
// handed out is not written again for kSpareSlots records, so send batches of up to that many
// datagrams not yet sent may still point at it: they hold at most that many packets, with or
// without their copies, whichever of them were due (a sender's four batches of 32). Fixed
// storage; real-time safe. Owned by one thread. A stream that sends its packets in halves
// records each half: its reach counts records, its packets' reach times their parts.
class HealingRing {
 public:
  static constexpr int kPackets = 24;
  static constexpr int kMaxReach = 128;  // 160 ms, in packets
  static constexpr int kSpareSlots = 128;

  HealingRing();
  // The copy recorded reach() records ago when healing is allowed and the copy is valid; empty
  // otherwise (and while the copies pause for a longer reach). Valid for the next kSpareSlots
  // records.
  std::span<const uint8_t> due(bool dupOK) const;
  // Stores packet in the next slot with the restart bit cleared when dupOK, else marks the slot
  // invalid; then advances. packet is the whole packet as sent. A sealed packet (sealed) is kept
  // byte for byte: its copy is the same record, which the node takes only where the packet was
  // lost (its replay window refuses the second); one with the restart bit (restart) cannot lose
  // it without a new seal, so it is not kept.
  void record(std::span<const uint8_t> packet, bool dupOK, bool sealed = false, bool restart = false);
  // The slot the next record fills (or the one `ahead` records after it), to build a packet in.
  std::span<uint8_t> slot(int ahead = 0) { return copies_[std::size_t((write_ + ahead) % kSlots)]; }
  // record() of the len-byte packet built in slot(): the same copy, without copying it. A plain
  // packet whose restart bit is set has it cleared in the slot, so it must have been sent, or
  // copied for sending, first (a sealed one is left as it is).
  void recordBuilt(std::size_t len, bool dupOK, bool sealed = false, bool restart = false);
  // How many packets after its packet a copy goes out, held to kPackets … kMaxReach, for packets
  // of `parts` records each.
  void setReach(int packets, int parts = 1) {
    reach_ = (packets < kPackets ? kPackets : packets > kMaxReach ? kMaxReach : packets) * parts;
  }
  // The reach in records.
  int reach() const { return reach_; }
  // Records made so far, modulo 24.
  int index() const { return index_; }

 private:
  static constexpr int kSlots = kMaxReach * kMaxParts + kSpareSlots;
  void keep(std::size_t len, bool kept, bool sealed);
  // Records made since the slot of the next copy.
  int behind() const { return (write_ - read_ + kSlots) % kSlots; }

  std::array<std::array<uint8_t, kMaxPacketBytes>, kSlots> copies_;
  std::array<uint16_t, kSlots> lengths_{};
  std::array<bool, kSlots> valid_{};
  int write_ = 0;                   // the slot the next record fills
  int read_ = kSlots - kPackets;    // the slot of the next copy
  int reach_ = kPackets;
  int index_ = 0;
};

// Time sync.
constexpr std::size_t kTimqBytes = 12;
constexpr std::size_t kTimsBytes = 20;
constexpr std::size_t kTimrBytes = 36;
constexpr std::size_t kTimrSignedBytes = 44;

// The unsigned request "TIMQ" for host time t0 (µs). (The signed one is NetNodeSign::tims.)
std::array<uint8_t, kTimqBytes> timq(uint64_t t0);

// A request as the node reads it: its t0, whether it was "TIMS", and (for "TIMS" with a key
// given) whether its tag verified. (A session's "TIMS" is a sealed record: nodes/trust/Session.hpp.)
struct TimeRequest {
  uint64_t t0Us = 0;
  bool isSigned = false;
  bool tagValid = false;
};
// "TIMQ" of exactly 12 bytes or "TIMS" of exactly 20; none for anything else.
std::optional<TimeRequest> parseTimeRequest(std::span<const uint8_t> bytes, const NetNodeSign::Key* key);

// The reply "TIMR": t0 echoed, node receive and send times, the node's playout delay (µs).
struct TimeReply {
  uint64_t t0Us = 0;
  uint64_t recvUs = 0;
  uint64_t sendUs = 0;
  uint64_t playoutUs = 0;
};
// Writes the reply: 36 bytes, or 44 signed when key is given. out must hold them.
std::size_t writeTimr(std::span<uint8_t> out, const TimeReply& reply, const NetNodeSign::Key* key);

enum class ReplyVerdict {
  accepted,
  ignored,                // wrong length, magic, t0 or tag
  unsignedOnKeyedStream,  // a well-formed 36-byte reply to a keyed stream: ignored, remembered
};
// Acceptance of a reply to the request with expectedT0: a keyed stream (key given) takes only
// a 44-byte reply whose tag verifies, an unkeyed one only a 36-byte reply. reply is filled
// when accepted.
ReplyVerdict acceptTimeReply(std::span<const uint8_t> bytes, uint64_t expectedT0,
                             const NetNodeSign::Key* key, TimeReply* reply);

}  // namespace NodeWire
