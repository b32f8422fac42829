// NetNodeSender's time exchange, a step of the real-time send pass: the time requests (when
// NodeTimeRequests says one is due) and their replies into the stream's clock fit, with the warm
// line's check and keeping. Requests and replies go by the stream's time socket, in the voice
// queue above the audio's (nodes/send/TrafficClass.hpp).
//
// A due request waits for the pass that sends audio and leaves just before it. A hop that ignores
// the mark (a repeater, a mesh backhaul, a switch) keeps one queue for everything, in order: a
// request sent a pass after a block's burst of audio waits there behind the whole burst (8 to 17
// datagrams, each its air time: milliseconds on a slow hop), its first leg that much longer and
// its offset half of that off, while one sent just before a burst has the block's whole gap behind the
// previous burst to find the queue empty. A request is held at most kRequestHoldUs (two blocks of
// 512 frames): a stream whose audio does not flow asks anyway, in the gap the audio leaves.
// Nothing here allocates.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "nodes/send/HubSend.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderStream.hpp"
#include "platform/UdpPacketInfo.hpp"

namespace {

constexpr double kWarmAgreeUs = 15'000;
constexpr double kWarmToleranceUs = 40'000;
constexpr double kWarmPlayoutToleranceUs = 3'000;
// The gaps between reads of the time socket while a reply is awaited: the first read in the
// pass that sent the request, then after 1, 2, 4 … ms, at most kReplyReadMaxGapUs apart. A pass
// runs a little less than a millisecond after the one before at times: kReplyReadSlackUs early
// counts as on time.
constexpr double kReplyReadFirstGapUs = 1'000;
constexpr double kReplyReadMaxGapUs = 32'000;
constexpr double kReplyReadSlackUs = 250;

constexpr double kStampReadSlackUs = 50;  // the clock reads' own uncertainty

// How long a due request waits for a pass that sends audio.
constexpr double kRequestHoldUs = 25'000;

// Takes a kernel send stamp (ns) as the pending time request's when it lies between the clock
// read before the send and `beforeUs` (the reply's arrival, or now).
void takeStampIfItsTheRequests(NetNodeSenderStream& s, std::optional<uint64_t> ns, double beforeUs) {
  if (!ns) return;
  const double us = double(*ns) / 1000.0;
  if (us >= double(s.pendingT0) - kStampReadSlackUs && us <= beforeUs) {
    s.pendingSentUs = us;
    s.sentStamped = true;
  }
}

// Takes the kernel's send stamp of the pending time request from the socket's error queue, when
// it has come.
void takeRequestStamp(NetNodeSenderStream& s, double beforeUs) {
  takeStampIfItsTheRequests(s, UdpPacketInfo::takeSendTime(s.timeSocket.fd(), s.wallLead), beforeUs);
}

}  // namespace

void NetNodeSender::requestTime(Stream& s, double nowUs, bool audioFollows) {
  takeRingReads(s);
  if (s.requests.settle(nowUs, s.localFit)) afterSample(s);
  // Nothing before a keyed stream's session: no key here signs for the node's run yet. The
  // request stays due and goes out on the first pass that has the session's keys.
  if (s.awaitingSession() || !s.requests.due(nowUs, s.localFit)) {
    s.requestHeldSinceUs = -1;
    return;
  }
  // A down link pauses the requests with its audio: one every kTimeProbeDownUs. The fit keeps
  // its line meanwhile and takes the replies again once the link is back.
  if (s.linkDownSinceUs >= 0 && nowUs - s.requests.lastSentUs() < kTimeProbeDownUs) return;
  if (s.requestHeldSinceUs < 0) s.requestHeldSinceUs = nowUs;
  if (!audioFollows && nowUs - s.requestHeldSinceUs < kRequestHoldUs) return;
  s.requestHeldSinceUs = -1;
  s.st.timeRequests += 1;
  // A reply still unread is taken before the new request takes its place (it would no longer
  // match the request awaited).
  if (s.awaitingReply) readTimeReplies(s);
  s.requests.sent(nowUs, s.localFit);
  // The request's send time is read as late as it can be: the era check may have copied a new
  // session's keys, and a pass that begins right after the thread wakes runs slower, so a time read at the
  // start of the pass would put that work into the round trip's first leg and shift the fitted
  // offset by it. The kernel's own send stamp, when it comes, replaces it: it holds none of the
  // time between this read and the datagram's departure. Stamps of earlier requests still
  // waiting are dropped first, so the one taken is this request's: only when the last request's
  // was not taken (its reply never came), since a taken stamp leaves the queue empty. Left there,
  // the stamps of unanswered requests would fill the socket's receive room, replies and all.
  const int fd = s.timeSocket.fd();
  if (s.sendTimes && !s.sentStamped) UdpPacketInfo::takeSendTime(fd, s.wallLead);
  s.pendingT0 = uint64_t(hostNowUs());
  s.pendingSentUs = double(s.pendingT0);
  s.sentStamped = false;
  bool sent;
  if (s.keyed()) {
    sent = sendSessionTims(s);
  } else {
    TWKN2::putU64(s.timq, 4, s.pendingT0);
    sent = s.sendTimes ? UdpPacketInfo::sendStamped(fd, s.addr, s.timq) : UdpFd::sendTo(fd, s.addr, s.timq);
  }
  if (!sent) s.st.sendErrs += 1;
  s.awaitingReply = sent;
  s.nextReplyReadUs = 0;
  s.replyReadGapUs = 0;
  // The stamp is taken with the reply (readTimeReplies): a request whose reply never comes needs
  // none, and a read now would be a system call more for every request.
}

// A keyed stream's time request: the session's sealed "TIMS" with the next count of the host's
// request counter, on the time socket (sealed with the stream's own cipher: no allocation). True
// when it was sent.
bool NetNodeSender::sendSessionTims(Stream& s) {
  const int fd = s.timeSocket.fd();
  s.pendingCount = NodeSession::nextCount();
  const auto tims = NodeSession::tims(s.pendingT0, s.pendingCount, *s.session, s.cipher);
  return s.sendTimes ? UdpPacketInfo::sendStamped(fd, s.addr, tims) : UdpFd::sendTo(fd, s.addr, tims);
}

void NetNodeSender::takeTimeReplies(Stream& s, double nowUs) {
  // Only a request sent brings a reply, so the socket is read only while one is awaited (a pass
  // with nothing to send then makes no system call). A reply carries the kernel's arrival stamp,
  // so reading it some passes late costs its sample nothing: the socket is read at passes further
  // and further apart, and a reply lost, or a node that stopped answering, costs a few system
  // calls a request instead of one every pass (a thousand a second on the hub, for each such
  // node). Where the system gives no arrival stamp the pass's own clock stands in for it, and
  // the socket is read at every pass.
  if (!s.awaitingReply) return;
  if (s.repliesStamped && nowUs + kReplyReadSlackUs < s.nextReplyReadUs) return;
  if (s.readsQueued() || s.replyRead.done) return;  // a read is under way: its result first
  s.replyReadGapUs = std::clamp(s.replyReadGapUs * 2, kReplyReadFirstGapUs, kReplyReadMaxGapUs);
  s.nextReplyReadUs = nowUs + s.replyReadGapUs;
  // With arrival stamps a read late by a slot costs the sample nothing: on the hub the read then
  // rides the slot's one call, and its result is taken at the next pass.
  if (s.repliesStamped && s.hubSend && s.hubSend->canReceive()) {
    queueTimeReads(s);
    return;
  }
  readTimeReplies(s);
}

void NetNodeSender::queueTimeReads(Stream& s) {
  const int fd = s.timeSocket.fd();
  s.replyRead.prepare(s.rbuf);
  if (!s.hubSend->queueReceive(s.replyRead, fd, 0)) {
    readTimeReplies(s);
    return;
  }
  s.st.timeReads += 1;
  // The request's send stamp with it, until one was taken.
  if (s.sendTimes && !s.sentStamped) {
    s.stampRead.prepare(s.stampBytes);
    s.hubSend->queueReceive(s.stampRead, fd, MSG_ERRQUEUE);
  }
}

void NetNodeSender::takeRingReads(Stream& s) {
  if (s.stampRead.take() && s.stampRead.result >= 0 && !s.sentStamped)
    takeStampIfItsTheRequests(s, UdpPacketInfo::sendTimeOf(s.stampRead.msg, s.wallLead), hostNowUs());
  if (!s.replyRead.take() || s.replyRead.result < 0 || !s.awaitingReply) return;
  const auto got = UdpPacketInfo::received(s.replyRead.msg, std::size_t(s.replyRead.result), s.wallLead);
  // A datagram that was not the reply: the next is read at once, as a read of its own would go on.
  if (!takeTimeReply(s, got)) readTimeReplies(s);
}

void NetNodeSender::readTimeReplies(Stream& s) {
  while (s.awaitingReply) {
    s.st.timeReads += 1;
    const auto got = UdpPacketInfo::receiveNow(s.timeSocket.fd(), s.rbuf, s.wallLead);
    if (!got) break;
    takeTimeReply(s, *got);
  }
}

bool NetNodeSender::takeTimeReply(Stream& s, const UdpPacketInfo::Received& got) {
  NodeWire::TimeReply reply;
  const auto bytes = std::span<uint8_t>(s.rbuf.data(), std::min(got.length, s.rbuf.size()));
  const auto verdict = s.session ? NodeSession::acceptTimeReply(bytes, s.pendingT0, s.pendingCount, *s.session,
                                                                s.cipher, &reply)
                                 : NodeWire::acceptTimeReply(bytes, s.pendingT0, nullptr, &reply);
  if (verdict == NodeWire::ReplyVerdict::unsignedOnKeyedStream) {
    s.lw |= kLoopUnsignedReply;
    return false;
  }
  if (verdict != NodeWire::ReplyVerdict::accepted) return false;
  // The reply's arrival, not the moment this pass looked at it (a late pass would shift the
  // node's offset by half its lateness).
  s.repliesStamped = got.arrivalHostNs != 0;
  const double t3 = got.arrivalHostNs ? double(got.arrivalHostNs) / 1000.0 : hostNowUs();
  if (s.sendTimes && !s.sentStamped) takeRequestStamp(s, t3);
  s.awaitingReply = false;
  if (s.requests.replied(s.localFit, s.pendingSentUs, t3, double(reply.recvUs), double(reply.sendUs),
                         double(reply.playoutUs)))
    afterSample(s);
  return true;
}

void NetNodeSender::afterSample(Stream& s) {
  s.lastIngestContUs = continuousNowUs();
  s.lw |= kLoopReplied;
  lock_.lock();
  if (generation_ == s.gen) fitSnapshot_ = s.localFit;  // a fixed-size copy, no allocation
  lock_.unlock();
  checkWarmLine(s);
  keepWarmLine(s);
}

void NetNodeSender::checkWarmLine(Stream& s) {
  if (s.warmDead) return;
  const NodeClockFit::Sample& newest = s.localFit.samples().back();
  const double d = std::fabs(newest.offsetUs - (s.wA + s.wB * (newest.hostUs - s.wX0)));
  const double p = std::fabs(s.localFit.playoutUs() - s.wPlay);
  bool dies = false;
  if (d <= kWarmToleranceUs && p <= kWarmPlayoutToleranceUs) {
    if (d <= kWarmAgreeUs) {
      s.warmMissStreak = 0;
      s.warmConfirmed = true;
    } else if (++s.warmMissStreak >= 2) {
      dies = true;
    }
  } else {
    dies = true;
  }
  if (dies) {
    s.warmDead = true;
    lock_.lock();
    if (generation_ == s.gen) warmStampContUs_ = -1;
    lock_.unlock();
  }
}

void NetNodeSender::keepWarmLine(Stream& s) {
  if (s.localFit.samples().size() < std::size_t(NodeClockFit::kMinLockedSamples)) return;
  auto line = s.localFit.coeffs();
  if (!line) return;
  lock_.lock();
  if (generation_ == s.gen) {
    warmA_ = line->a;
    warmB_ = line->b;
    warmX0_ = line->x0;
    warmPlayoutUs_ = s.localFit.playoutUs();
    warmStampContUs_ = s.lastIngestContUs;
  }
  lock_.unlock();
}
