/*
 * Gathers the streams' filled batches into one ring submission, then hands each batch's refusal
 * count to its stream's owner. A batch stays marked queued from queue() until settle(), which
 * follows every submit that carried sends. queue() dereferences the ring unchecked, so callers
 * need active() first.
 */
#include "nodes/send/HubSend.hpp"

#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderStream.hpp"
#include "platform/Log.hpp"

NetSenderHubSend::NetSenderHubSend() {
  std::string why;
  ring_ = UdpSendRing::open(&why);
  if (!ring_) Log::once("sender-hub-ring", "sender hub", "no send ring (" + why + "); each stream sends its own batch");
}

void NetSenderHubSend::queue(NetNodeSenderStream& s) {
  NetNodeSenderStream::Batch& b = s.batches[std::size_t(s.current)];
  if (b.send.size() == 0 || b.queued) return;
  if (!ring_->add(b.send, s.socket.fd())) {
    flush();
    if (!ring_->add(b.send, s.socket.fd())) {
      // More sends than an empty ring holds: the batch goes on its own.
      const int refused = b.send.send(s.socket.fd());
      s.st.sendCalls += b.send.lastCalls();
      s.owner->settleBatch(s, b.send, refused);
      return;
    }
  }
  // This index must equal the batch's position in the ring, because settle() looks up refusals
  // with refusedOf(i).
  queued_[std::size_t(count_)] = Queued{&s, s.current};
  count_ += 1;
  b.queued = true;
}

bool NetSenderHubSend::freeBatch(NetNodeSenderStream& s) {
  if (!s.batches[std::size_t(s.current)].queued) return false;
  for (int i = 0; i < NetNodeSenderStream::kBatches; ++i) {
    if (!s.batches[std::size_t(i)].queued) {
      s.current = i;
      return false;
    }
  }
  // Every batch waits, so settling clears their marks and s.current becomes fillable again without
  // moving.
  flush();
  return true;
}

bool NetSenderHubSend::flush() {
  if (count_ == 0) {
    // Reads queued alone are still submitted, but the answer stays false because no send was
    // settled.
    if (ring_ && ring_->receivesQueued() > 0) calls_ += ring_->submit();
    return false;
  }
  calls_ += ring_->submit();
  settle();
  return true;
}

bool NetSenderHubSend::flushAndSleep(uint64_t deadline, const std::atomic<uint32_t>* word, uint32_t seen,
                                     bool* timedOut) {
  const int calls = ring_->submitAndSleep(deadline, word, seen, timedOut);
  // A sleep that carried no sends leaves calls_ unchanged.
  if (count_ == 0) return false;
  // The slot's calls are the ones that sent: the one that also slept counts once.
  calls_ += calls;
  settle();
  return true;
}

void NetSenderHubSend::settle() {
  for (int i = 0; i < count_; ++i) {
    const Queued q = queued_[std::size_t(i)];
    NetNodeSenderStream::Batch& b = q.stream->batches[std::size_t(q.batch)];
    b.queued = false;
    q.stream->owner->settleBatch(*q.stream, b.send, ring_->refusedOf(i));
  }
  count_ = 0;
}
