#pragma once
// The hub's one send a slot: every stream's datagrams of a slot are queued here by its passes
// and leave together at the end of the slot, in one system call through a send ring
// (UdpSendRing), each on its stream's own socket, so that one node's congested link still
// refuses only that node's datagrams. A stream that must send again within the slot (a pass
// whose batch filled, a repass) goes on in another of its batches; only when all of them wait is
// what is queued sent first. Without a ring (the system offers
// none) each pass sends its own batch as the per-node threads do. Where the ring can also sleep,
// the slot's send and the hub's sleep after it are one system call.
//
// Owned by the hub thread; queue() and flush() allocate nothing.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/UdpSendRing.hpp"

struct NetNodeSenderStream;

class NetSenderHubSend {
 public:
  // A ring when the system has one (normal thread).
  NetSenderHubSend();
  bool active() const { return ring_ != nullptr; }
  // Queues the batch the stream is filling for the end of the slot (a full ring is sent first).
  void queue(NetNodeSenderStream& s);
  // Makes the batch the stream fills next a free one: another of its batches when the one it
  // filled waits here, else (all wait) everything queued is sent first. True when it sent.
  bool freeBatch(NetNodeSenderStream& s);
  // Sends everything queued (and runs the reads queued) and settles each stream's results (its
  // refusals, its link's state); false when no send was queued.
  bool flush();
  // Whether the slot's send and the sleep after it can be one system call (flushAndSleep).
  bool canSleep() const { return ring_ && ring_->canSleep(); }
  // Whether a stream's reads of its time socket can ride that call (queueReceive): then they
  // cost no system call of their own.
  bool canReceive() const { return canSleep() && ring_->canReceive(); }
  // Queues a non-blocking read of fd into r for the slot's send (or the next flush): its result
  // is in r once that call has returned. False when it cannot be queued (read it now instead).
  bool queueReceive(UdpRingReceive& r, int fd, int flags) { return canReceive() && ring_->addReceive(r, fd, flags); }
  // flush() and the hub's sleep in one system call: sleeps until `deadline` (host ns) or, with a
  // word, until the word is woken or no longer holds `seen`. Answers whether anything was
  // queued; *timedOut: the deadline ended the sleep.
  bool flushAndSleep(uint64_t deadline, const std::atomic<uint32_t>* word, uint32_t seen, bool* timedOut);
  // System calls made by flushes since the counter was last taken.
  int64_t takeCalls() {
    const int64_t c = calls_;
    calls_ = 0;
    return c;
  }

 private:
  // Settles each queued stream's results after the ring sent them.
  void settle();

  std::unique_ptr<UdpSendRing> ring_;
  struct Queued {
    NetNodeSenderStream* stream = nullptr;
    int batch = 0;  // which of the stream's batches
  };
  std::array<Queued, UdpSendRing::kMaxBatches> queued_{};
  int count_ = 0;
  int64_t calls_ = 0;
};
