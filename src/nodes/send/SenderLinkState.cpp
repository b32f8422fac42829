// NetNodeSender's view of a node's link from what the system does with its datagrams (real
// time): a full send buffer chokes the stream (its link is congested), a network unreachable or
// down takes the link down (the stream sends only a probe of one packet every kLinkProbeUs and a
// time request every kTimeProbeDownUs, and the loop word tells the control side while it
// lasts), and a batch that goes out again brings it back up.
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderStream.hpp"

void NetNodeSender::settleBatch(Stream& s, const UdpSendBatch& batch, int refused) {
  s.st.sendErrs += refused;
  const double now = hostNowUs();
  const int unreachable = batch.lastUnreachable();
  s.st.sendsUnreachable += unreachable;
  if (unreachable > 0) {
    if (s.linkDownSinceUs < 0) s.linkDownSinceUs = now;
    s.nextLinkProbeUs = now + kLinkProbeUs;
    if (!(s.lw & kLoopLinkDown)) {
      s.lw |= kLoopLinkDown;
      loopWord_.store(s.lw, std::memory_order_release);
    }
  } else if (s.linkDownSinceUs >= 0 && refused == 0) {
    s.linkDownSinceUs = -1;
    if (s.lw & kLoopLinkDown) {
      s.lw &= ~kLoopLinkDown;
      loopWord_.store(s.lw, std::memory_order_release);
    }
  }
  const int blocked = batch.lastBlocked();
  if (blocked == 0) return;
  s.st.sendsRefused += blocked;
  s.choked = true;
  noteRefusal(s, now);
}

bool NetNodeSender::linkLetsSend(Stream& s, double now) {
  if (s.linkDownSinceUs < 0) return true;
  if (now < s.nextLinkProbeUs) return false;
  // The probe is due: the next one after its interval, even before this one's batch has settled
  // (on the hub it goes out with the slot).
  s.nextLinkProbeUs = now + kLinkProbeUs;
  return true;
}
