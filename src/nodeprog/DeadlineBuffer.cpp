/*
 * Moves packets and the playout timeline from the writing thread to the reading one by version
 * checks instead of locks. A packet lands in its slot whole through put or piece by piece through
 * putPart, and get hands it out only if the slot's stamp reads the same before and after the copy.
 * A failed read leaves the caller to discard its copy or try later.
 */
#include "nodeprog/DeadlineBuffer.hpp"

#include <cstring>

// −1 matches no packet, whereas the zeros of the initialiser would name packet 0.
DeadlineBuffer::DeadlineBuffer() { gathering_.fill(-1); }

void DeadlineBuffer::put(const Packet& packet) {
  // Ends any gathering in this slot, so parts counted earlier cannot complete over the whole
  // packet. ext must not be negative, here and in putPart: it indexes the ring directly.
  gathering_[std::size_t(packet.ext % kSlots)] = -1;
  Slot& slot = slots_[std::size_t(packet.ext % kSlots)];
  slot.stamp.store(-2, std::memory_order_relaxed);
  // Keeps the writes below from becoming visible ahead of the −2: a reader that copied any of them
  // finds the stamp changed.
  std::atomic_thread_fence(std::memory_order_release);
  // Copy field by field through a byte copy of the plain value: the reader checks the stamp
  // again after its own copy, so a copy that overlapped this write is thrown away.
  std::memcpy(static_cast<void*>(&slot.packet), &packet, sizeof(Packet));
  slot.stamp.store(packet.ext, std::memory_order_release);
}

bool DeadlineBuffer::putPart(const Packet& packet, int part, int parts, int firstFrame,
                             std::span<const float> samples) {
  const std::size_t at = std::size_t(packet.ext % kSlots);
  Slot& slot = slots_[at];
  // The first part of another packet takes the slot over: 1030 displaces 6, as both map to slot 6.
  if (gathering_[at] != packet.ext) {
    gathering_[at] = packet.ext;
    partsHeld_[at] = 0;
  }
  slot.stamp.store(-2, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  Packet& p = slot.packet;
  p.ext = packet.ext;
  p.lanes = packet.lanes;
  p.timed = packet.timed;
  // The first part overwrites the flag the slot's former packet left; after that one healed part
  // marks the whole packet.
  p.healed = partsHeld_[at] == 0 ? packet.healed : (p.healed || packet.healed);
  p.playoutUs = packet.playoutUs;
  const std::size_t from = std::size_t(firstFrame) * std::size_t(packet.lanes);
  if (from + samples.size() <= p.samples.size())
    std::memcpy(p.samples.data() + from, samples.data(), samples.size() * sizeof(float));
  partsHeld_[at] = uint8_t(partsHeld_[at] | (1u << part));
  // With 3 parts the full mask is 7; parts 0 and 2 alone give 5. The mask has 8 bits, so a packet
  // can have at most 8 parts.
  const bool whole = partsHeld_[at] == (1u << parts) - 1;
  // Until its last part is there the slot holds no packet the consumer could take.
  slot.stamp.store(whole ? packet.ext : -1, std::memory_order_release);
  return whole;
}

bool DeadlineBuffer::holdsPart(int64_t ext, int part) const {
  if (holds(ext)) return true;
  const std::size_t at = std::size_t(ext % kSlots);
  return ext >= 0 && gathering_[at] == ext && (partsHeld_[at] >> part & 1u);
}

bool DeadlineBuffer::holds(int64_t ext) const {
  return ext >= 0 && slots_[std::size_t(ext % kSlots)].stamp.load(std::memory_order_acquire) == ext;
}

void DeadlineBuffer::setNewest(int64_t ext, bool timed) {
  // The flag goes first: a reader that sees the new number through newest() then reads a flag at
  // least as recent.
  newestTimed_.store(timed, std::memory_order_release);
  newest_.store(ext, std::memory_order_release);
}

void DeadlineBuffer::startStream(int64_t ext, bool afterHole) {
  streamAfterHole_.store(afterHole, std::memory_order_release);
  streamStart_.store(ext, std::memory_order_release);
}

bool DeadlineBuffer::get(int64_t ext, Packet& out) const {
  if (ext < 0) return false;
  const Slot& slot = slots_[std::size_t(ext % kSlots)];
  if (slot.stamp.load(std::memory_order_acquire) != ext) return false;
  std::memcpy(static_cast<void*>(&out), &slot.packet, sizeof(Packet));
  // Keeps the copy ahead of the second stamp check, which could otherwise pass before a late
  // overwrite was copied.
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot.stamp.load(std::memory_order_relaxed) == ext;
}

void DeadlineBuffer::publishTimeline(const Timeline& t) {
  const uint32_t v = timelineVersion_.load(std::memory_order_relaxed);
  timelineVersion_.store(v + 1, std::memory_order_relaxed);  // odd: writing
  std::atomic_thread_fence(std::memory_order_release);
  tValid_.store(t.valid, std::memory_order_relaxed);
  tStream_.store(t.streamStart, std::memory_order_relaxed);
  tAnchorFrame_.store(t.anchorFrame, std::memory_order_relaxed);
  tAnchorUs_.store(t.anchorUs, std::memory_order_relaxed);
  tUsPerFrame_.store(t.usPerFrame, std::memory_order_relaxed);
  tJumpFrame_.store(t.jumpFrame, std::memory_order_relaxed);
  timelineVersion_.store(v + 2, std::memory_order_release);
}

bool DeadlineBuffer::readTimeline(Timeline& out) const {
  const uint32_t v1 = timelineVersion_.load(std::memory_order_acquire);
  // Odd means a write is under way; out stays untouched on either failure.
  if (v1 & 1) return false;
  Timeline t;
  t.valid = tValid_.load(std::memory_order_relaxed);
  t.streamStart = tStream_.load(std::memory_order_relaxed);
  t.anchorFrame = tAnchorFrame_.load(std::memory_order_relaxed);
  t.anchorUs = tAnchorUs_.load(std::memory_order_relaxed);
  t.usPerFrame = tUsPerFrame_.load(std::memory_order_relaxed);
  t.jumpFrame = tJumpFrame_.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (timelineVersion_.load(std::memory_order_relaxed) != v1) return false;
  out = t;
  return true;
}
