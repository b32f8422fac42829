#pragma once
// DeadlineBuffer: the audio a node holds between the network and its output, keyed by packet.
//
// Packets are numbered along the stream ("extended sequence": the 32-bit wire sequence
// unwrapped, moved to a fresh range at every restart) and kept in a ring of kSlots slots, slot
// ext mod kSlots; stream frame f lives in packet f ÷ 60. Next to the audio the buffer carries
// the stream facts the output needs: where the current stream starts, the newest packet held,
// whether the newest packets were timed, and the playout timeline (PlayoutTimeline) that maps
// stream frames to node-clock deadlines.
//
// One producer (the receive thread) and one consumer (the output's real-time thread). Every
// slot is a seqlock: the producer marks it busy, writes, then publishes the slot's packet
// number with release order; the consumer copies and checks the number again, so it never
// sees a torn packet and never waits. The timeline is published the same way. No allocation
// after construction, no locks, no system calls.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "nodes/trust/Wire.hpp"

class DeadlineBuffer {
 public:
  static constexpr int kSlots = 1024;  // 1.28 s of packets, beyond the 650 ms playout budget
  static constexpr int kFrames = NodeWire::kFramesPerPacket;
  static constexpr int kMaxLanes = NodeWire::kMaxLanes;

  struct Packet {
    int64_t ext = -1;
    int lanes = 0;
    bool timed = false;
    bool healed = false;  // arrived after later packets: a duplicate (or a late original) filled a hole
    uint64_t playoutUs = 0;
    std::array<float, kFrames * kMaxLanes> samples{};  // frame by frame, lanes interleaved
  };

  struct Timeline {
    bool valid = false;
    int64_t streamStart = -1;  // the stream it belongs to (first packet's ext)
    int64_t anchorFrame = 0;
    double anchorUs = 0;
    double usPerFrame = 0;
    int64_t jumpFrame = -1;  // where the stream was last re-timed (PlayoutTimeline::jumpFrame)
  };

  DeadlineBuffer();

  // Producer (receive thread).
  void put(const Packet& packet);
  // One of the `parts` datagrams of a packet sent in parts: its frames (from firstFrame, lanes
  // interleaved) go into the packet's slot, with packet's other fields; the consumer finds the
  // packet once all its parts are there. Returns whether it now is.
  bool putPart(const Packet& packet, int part, int parts, int firstFrame, std::span<const float> samples);
  bool holds(int64_t ext) const;
  // Whether part `part` of packet ext is held (the whole packet, or that part of it).
  bool holdsPart(int64_t ext, int part) const;
  void setNewest(int64_t ext, bool timed);
  // A new stream from packet ext. afterHole: the host never said the old one stopped (it went
  // quiet, or was re-timed after a silence), so the silence between them is a delivery hole.
  void startStream(int64_t ext, bool afterHole = false);
  void publishTimeline(const Timeline& t);

  // Consumer (output thread). get copies the packet when the slot holds ext.
  bool get(int64_t ext, Packet& out) const;
  // The timeline, or false when a write was under way (keep the previous copy).
  bool readTimeline(Timeline& out) const;
  void setPlayedFrame(int64_t frame) { playedFrame_.store(frame, std::memory_order_release); }

  // Either side.
  int64_t newest() const { return newest_.load(std::memory_order_acquire); }
  bool newestTimed() const { return newestTimed_.load(std::memory_order_acquire); }
  int64_t streamStart() const { return streamStart_.load(std::memory_order_acquire); }
  // Whether the stream streamStart() returned began after a hole (read after streamStart()).
  bool streamAfterHole() const { return streamAfterHole_.load(std::memory_order_acquire); }
  // The stream frame the output will play next (−1 before it played anything).
  int64_t playedFrame() const { return playedFrame_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::atomic<int64_t> stamp{-1};  // ext held, −1 empty, −2 being written
    Packet packet;
  };
  std::array<Slot, kSlots> slots_;
  // The producer's record of a packet gathered in parts: which packet each slot gathers and the
  // parts it has.
  std::array<int64_t, kSlots> gathering_{};
  std::array<uint8_t, kSlots> partsHeld_{};
  std::atomic<int64_t> newest_{-1};
  std::atomic<bool> newestTimed_{false};
  std::atomic<int64_t> streamStart_{-1};
  std::atomic<bool> streamAfterHole_{false};
  std::atomic<int64_t> playedFrame_{-1};

  std::atomic<uint32_t> timelineVersion_{0};
  std::atomic<bool> tValid_{false};
  std::atomic<int64_t> tStream_{-1};
  std::atomic<int64_t> tAnchorFrame_{0};
  std::atomic<double> tAnchorUs_{0};
  std::atomic<double> tUsPerFrame_{0};
  std::atomic<int64_t> tJumpFrame_{-1};
};
static_assert(std::atomic<double>::is_always_lock_free);
