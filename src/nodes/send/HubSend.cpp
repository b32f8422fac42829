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
  if (s.batch.size() == 0 || s.batchQueued) return;
  if (!ring_->add(s.batch, s.socket.fd())) {
    flush();
    if (!ring_->add(s.batch, s.socket.fd())) {
      // More sends than an empty ring holds: the batch goes on its own.
      const int refused = s.batch.send(s.socket.fd());
      s.st.sendCalls += s.batch.lastCalls();
      s.owner->settleBatch(s, refused);
      return;
    }
  }
  queued_[std::size_t(count_)] = &s;
  count_ += 1;
  s.batchQueued = true;
}

bool NetSenderHubSend::flush() {
  if (count_ == 0) return false;
  calls_ += ring_->submit();
  settle();
  return true;
}

bool NetSenderHubSend::flushAndSleep(uint64_t deadline, const std::atomic<uint32_t>* word, uint32_t seen,
                                     bool* timedOut) {
  const int calls = ring_->submitAndSleep(deadline, word, seen, timedOut);
  if (count_ == 0) return false;
  // The slot's calls are the ones that sent: the one that also slept counts once.
  calls_ += calls;
  settle();
  return true;
}

void NetSenderHubSend::settle() {
  for (int i = 0; i < count_; ++i) {
    NetNodeSenderStream& s = *queued_[std::size_t(i)];
    s.batchQueued = false;
    s.owner->settleBatch(s, ring_->refusedOf(i));
  }
  count_ = 0;
}
