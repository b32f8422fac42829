// NetNodeSender's real-time side: stage (the render IO thread), the send pass and the per-node
// sender thread (time-constraint threads). Nothing here allocates, logs or throws once a
// stream is streaming; the sender's lock is held only around counter reads and writes, and
// sample copying and conversion happen outside it (wr advances only after the copy, rd only
// after the conversion).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "nodes/link/JitterMarginMove.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/send/HealingReach.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderLinks.hpp"
#include "nodes/send/SenderStream.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/send/HubSend.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/HostClock.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "platform/Text.hpp"

std::atomic<int>& senderThreadCount() {
  static std::atomic<int> count{0};
  return count;
}

namespace {

constexpr double kSyncIntervalUnlockedUs = 200'000;
constexpr double kSyncIntervalUs = 1'000'000;
constexpr double kFreshUs = 30'000'000;
constexpr int kLateFrames = 480;  // 10 ms

// A batch points into the healing ring (each packet and its copy) until it is sent: the ring
// must not write those slots again before the batch has gone out. A stream's batches hold up to
// kCapacity packets each (where healing was off, or its copies invalid, a packet comes without a
// copy), and all of them may wait unsent, so the slots stay untouched for that many records.
static_assert(NodeWire::HealingRing::kSpareSlots >= NetNodeSenderStream::kBatches * UdpSendBatch::kCapacity);

void sleepUntilHostNanos(uint64_t deadline) {
  timespec ts{};
  ts.tv_sec = time_t(deadline / HostClock::kNanosPerSecond);
  ts.tv_nsec = long(deadline % HostClock::kNanosPerSecond);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

double NetNodeSender::hostNowUs() { return double(HostClock::now()) / 1000.0; }

double NetNodeSender::continuousNowUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// ---------------------------------------------------------------------------------------------
// Staging (render IO thread)

void NetNodeSender::stage(const float* samples, int frames, uint64_t hostTime) {
  if (!samples || frames <= 0) return;
  lock_.lock();
  const int64_t wr = wr_;
  const int64_t rd = rd_;
  const int lanes = lanes_;
  if ((wr - rd) + frames > kRingFrames) rd_ = wr + frames - kRingFrames / 2;
  lock_.unlock();

  // Frames that would be overwritten within this same block are not copied.
  const int first = frames > kRingFrames ? frames - kRingFrames : 0;
  float* ring = ring_.get();
  for (int i = first; i < frames; ++i) {
    const std::size_t at = std::size_t((wr + i) % kRingFrames) * std::size_t(lanes);
    std::memcpy(ring + at, samples + std::size_t(i) * std::size_t(lanes), sizeof(float) * std::size_t(lanes));
  }

  lock_.lock();
  wr_ += frames;
  stagedWr_.store(wr_, std::memory_order_release);
  blockFrames_ = frames;
  if (hostTime != 0) {
    anchorFrame_ = wr;
    anchorUs_ = double(hostTime) / 1000.0;
  }
  lock_.unlock();
  if (multiplexLatched()) NetSenderHub::staged();
}

// ---------------------------------------------------------------------------------------------
// The era check (keyed streams, at a time-sync interval)

void NetNodeSender::eraCheck(Stream& s) {
  // The probe makes a session's keys on its own thread; this side only copies them (no key file,
  // no derivation, no allocation here).
  const auto telemetry = NetNodeSenderLinks::links().telemetry(s.uid);
  if (telemetry) adoptSession(s, telemetry->session);
}

void NetNodeSender::adoptSession(Stream& s, const std::optional<NodeSession::Keys>& session) {
  // A session the probe lost (its request went unanswered) keeps the keys the stream has until a
  // new one comes: the node keeps the session before its newest, so nothing is lost meanwhile.
  if (!session || (s.sessionId && *s.sessionId == session->id)) return;
  s.sessionId = session->id;
  s.session = *session;
  s.sealKey = session->sealToNode;
  s.sealer = NodeWire::Seal{&s.cipher, &*s.sealKey};
}

// ---------------------------------------------------------------------------------------------
// The send pass, in the order its steps run: beginStreaming (the first pass that finds a
// destination), syncInterval (destination refresh, era check, statistics window), requestTime
// and takeTimeReplies (the time exchange on the stream's time socket, nodes/send/SenderTimeSync.cpp),
// readBacklog and passBudget (how many packets this pass sends), requestTime again (a request held
// for the audio goes just before it), sendPackets (build, sign and send them).

namespace {

void takeAddress(NetNodeSenderStream& s, uint64_t word) {
  s.addr = sockaddr_in{};
  s.addr.sin_family = AF_INET;
  s.addr.sin_addr.s_addr = uint32_t(word & 0xffffffffu);
  s.addr.sin_port = uint16_t((word >> 32) & 0xffffu);
}

void takeFlags(NetNodeSenderStream& s, uint64_t word) {
  s.wideOK = word & NetNodeSender::kDestWide;
  s.dupOK = word & NetNodeSender::kDestDup;
  s.oldFirmware = word & NetNodeSender::kDestOldFirmware;
}

}  // namespace

void NetNodeSender::sendBatch(Stream& s) {
  UdpSendBatch& batch = s.batch();
  if (batch.size() == 0) return;
  if (s.hubSend) {
    s.hubSend->queue(s);
    return;
  }
  const int refused = batch.send(s.socket.fd());
  s.st.sendCalls += batch.lastCalls();
  settleBatch(s, batch, refused);
}

void NetNodeSender::noteRefusal(Stream& s, double now) {
  if (s.refusedSinceUs < 0 || now - s.lastRefusedUs > kCalmUs) s.refusedSinceUs = now;
  s.lastRefusedUs = now;
  if (!(s.lw & kLoopCongested) && now - s.refusedSinceUs > s.jitterUs) {
    s.lw |= kLoopCongested;
    loopWord_.store(s.lw, std::memory_order_release);
  }
}

bool NetNodeSender::dropPackets(Stream& s, int64_t from, int64_t count, double now, bool congested) {
  if (count <= 0) return true;
  lock_.lock();
  if (generation_ != s.gen) {
    lock_.unlock();
    return false;
  }
  rd_ = std::max(rd_, from + count * kPacketFrames);
  seq_ += uint32_t(count);
  lock_.unlock();
  s.st.sendsDropped += count;
  if (congested) noteRefusal(s, now);
  return true;
}

bool NetNodeSender::beginStreaming(Stream& s, RTState rt, double now) {
  const uint64_t word = ctlWord_.load(std::memory_order_acquire);
  if (!(word & kDestValid)) return false;
  takeAddress(s, word);
  takeFlags(s, word);
  s.moveSeq = uint8_t(word >> 56);
  s.lw = rt.loopWordBits();
  loopWord_.store(s.lw, std::memory_order_release);
  s.st = Stats{};
  s.st.rt = rt;
  lock_.lock();
  if (generation_ == s.gen) stats_ = s.st;
  lock_.unlock();
  s.hist.reset();
  s.lastPassUs = now;
  s.streaming = true;
  s.allocBase = AllocationProbe::threadCount();
  return true;
}

void NetNodeSender::syncInterval(Stream& s, double now) {
  s.lastWindowUs = now;
  refreshDestination(s);
  if (s.keyed()) eraCheck(s);
  publishWindow(s);
}

void NetNodeSender::refreshDestination(Stream& s) {
  const uint64_t word = ctlWord_.load(std::memory_order_acquire);
  if (word & kDestValid) takeAddress(s, word);
  takeFlags(s, word);
  const uint8_t moved = uint8_t(word >> 56);
  if (moved != s.moveSeq) {
    s.moveSeq = moved;
    lock_.lock();
    if (generation_ == s.gen) restartPending_ = true;
    lock_.unlock();
  }
}

void NetNodeSender::publishWindow(Stream& s) {
  s.st.lateP99Ms = s.hist.p99Us() / 1000.0;
  s.st.lateMaxMs = s.hist.maxUs / 1000.0;
  s.st.windowWakes = s.hist.count;
  s.st.windows += 1;
  s.hist.reset();
  lock_.lock();
  if (generation_ == s.gen) stats_ = s.st;
  lock_.unlock();
  loopWord_.store(s.lw, std::memory_order_release);
}

NetNodeSender::Backlog NetNodeSender::readBacklog() {
  Backlog b;
  lock_.lock();
  b.wr = wr_;
  b.rd = rd_;
  b.anchorFrame = anchorFrame_;
  b.anchorUs = anchorUs_;
  b.blockFrames = blockFrames_;
  lock_.unlock();
  return b;
}

int64_t NetNodeSender::passBudget(Stream& s, const Backlog& b, double now) {
  const int64_t avail = b.wr - b.rd;
  const int64_t due = std::min<int64_t>(avail / kPacketFrames, kMaxDuePackets);
  const double elapsed = now - s.lastPassUs;
  s.lastPassUs = now;
  const int64_t keep = int64_t(std::max(b.blockFrames, kPacketFrames)) + kPacketFrames;
  const int64_t steady = (keep + kPacketFrames - 1) / kPacketFrames;
  const double ms = std::ceil(std::max(elapsed, 0.0) / 1000.0);
  const int64_t burst = 16 * int64_t(std::min(std::max(ms, 1.0), 4.0));
  const int64_t budget = std::min(due, std::max(steady, burst));
  if (budget > steady) s.st.catchUps += 1;
  s.st.maxBurst = std::max(s.st.maxBurst, int(budget));
  const int64_t excess = avail - (keep - 1) - kLateFrames;
  if (excess >= 0) s.st.sendsLate += std::min(excess / kPacketFrames + 1, budget);
  return budget;
}

NetNodeSender::PacketTiming NetNodeSender::packetTiming(const Stream& s, double now) {
  PacketTiming t;
  const double contNow = continuousNowUs();
  const bool fresh = s.lastIngestContUs > 0 && contNow - s.lastIngestContUs < kFreshUs;
  // Locked: eight samples, four of them younger than a minute; or, while the fit relocks after
  // a new floor, the line it held before it.
  t.fit = fresh && s.localFit.playoutUs() > 0 && s.localFit.locked(now);
  t.warm = !s.warmDead && s.warmConfirmed && contNow - s.wStamp < kFreshUs;
  t.lagged = s.zoneLagUs + s.jitterUs > 0;
  return t;
}

std::optional<uint64_t> NetNodeSender::playoutOf(const Stream& s, const PacketTiming& t, const Backlog& b,
                                                 int64_t frame) {
  if (b.anchorFrame < 0) return std::nullopt;
  const double m = b.anchorUs + double(frame - b.anchorFrame) / double(NodeWire::kSampleRate) * 1'000'000.0;
  // The node's clock is read at the moment the frame is to be heard, not at its host time: a
  // node whose clock runs r fast would otherwise hear it r × the delays early (6 µs for 100 ppm
  // and a 60 ms playout delay), and two nodes on different clocks would disagree.
  if (t.fit) {
    const auto v = s.localFit.nodeTimeToHear(m, s.zoneLagUs + s.localFit.playoutUs() + s.jitterUs);
    if (v && *v > 0) return uint64_t(std::llround(*v));
  } else if (t.warm) {
    const double heard = m + s.zoneLagUs + s.wPlay + s.jitterUs;
    const double v = heard + s.wA + s.wB * (heard - s.wX0);
    if (v > 0) return uint64_t(std::llround(v));
  }
  return std::nullopt;
}

void NetNodeSender::endCalmSpell(Stream& s, double now) {
  // A congested link costs its own stream one poll a pass, and no other stream anything: while
  // its send buffer has not drained, the packets due are dropped unbuilt (the node heals or
  // conceals the hole), and its spell ends once no refusal came for kCalmUs.
  if (s.refusedSinceUs < 0 || now - s.lastRefusedUs <= kCalmUs) return;
  s.refusedSinceUs = -1;
  if (s.lw & kLoopCongested) {
    s.lw &= ~kLoopCongested;
    loopWord_.store(s.lw, std::memory_order_release);
  }
}

NetNodeSender::PacketShape NetNodeSender::packetShape(const Stream& s) {
  PacketShape p;
  p.kind = NodeWire::choosePacketKind(s.oldFirmware, s.wideOK);
  p.lanes = s.lanes;
  p.parts = NodeWire::partsPerPacket(p.kind, p.lanes, s.keyed());
  p.frames = NodeWire::framesPerPart(p.parts);
  p.wide = p.kind == NodeWire::PacketKind::twk3;
  // A keyed stream sends nothing before its session ("TWKN", never signed, nothing at all).
  p.v1Withheld = p.kind == NodeWire::PacketKind::twkn && s.keyed();
  p.withheld = p.v1Withheld || s.awaitingSession();
  return p;
}

std::span<uint8_t> NetNodeSender::partSlot(Stream& s, const PacketShape& p, int part) {
  // A wide packet is built in the healing ring's next slots, which keep it as the copy sent the
  // ring's reach later (nodes/send/HealingReach.hpp); the others in the batch's own slot.
  return p.wide ? s.dup.slot(part) : std::span<uint8_t>(s.outSlot());
}

void NetNodeSender::convertPacket(Stream& s, const PacketShape& p, int64_t k) {
  // The samples go straight from the ring into the packet (or its halves); the header, with the
  // sequence number taken after, and the seal follow.
  const float* ring = ring_.get();
  for (int part = 0; part < p.parts; ++part) {
    const int64_t first = (k + int64_t(part) * p.frames) % kRingFrames;
    const int64_t headFrames = std::min<int64_t>(p.frames, kRingFrames - first);
    const std::span<const float> head(ring + std::size_t(first) * std::size_t(p.lanes),
                                      std::size_t(headFrames) * std::size_t(p.lanes));
    const std::span<const float> tail(ring, std::size_t(p.frames - headFrames) * std::size_t(p.lanes));
    NodeWire::writeAudioSamples(partSlot(s, p, part), p.kind, p.lanes, head, tail);
  }
}

void NetNodeSender::queuePacket(Stream& s, const PacketShape& p, NodeWire::AudioHeader header) {
  // Each datagram is sealed in place where it was built ("TWKN" is never keyed) and goes into
  // the batch together with the healing copy due after it. Only a packet's first half carries
  // the restart bit.
  const NodeWire::Seal* seal = p.kind == NodeWire::PacketKind::twkn ? nullptr : s.seal();
  const bool restart = header.restart;
  header.frames = p.frames;
  for (int part = 0; part < p.parts; ++part) {
    header.part = part;
    header.restart = restart && part == 0;
    // The ring's next slot is this part's: the earlier part was recorded.
    const std::span<uint8_t> slot = partSlot(s, p, 0);
    // The cipher failed: the datagram is lost, as a dropped one is.
    const std::size_t len = NodeWire::finishAudioPacket(slot, p.kind, header, seal);
    std::span<const uint8_t> datagram(slot.data(), len);
    if (len > 0 && p.wide && header.restart && !seal) {
      // The ring's plain copy loses the restart bit when recorded: the packet goes out as built,
      // from the batch's own slot.
      auto& own = s.outSlot();
      std::memcpy(own.data(), slot.data(), len);
      datagram = std::span<const uint8_t>(own.data(), len);
    }
    if (len > 0) s.batch().add(s.addr, datagram);
    if (!p.wide) continue;
    const auto copy = s.dup.due(s.dupOK);
    if (!copy.empty()) s.batch().add(s.addr, copy);
    s.dup.recordBuilt(len, s.dupOK, seal != nullptr, header.restart);
  }
}

bool NetNodeSender::skipUntimed(Stream& s, int64_t k) {
  // A lagged stream cannot play untimed: these frames are skipped without a number.
  lock_.lock();
  if (generation_ != s.gen) {
    lock_.unlock();
    return false;
  }
  rd_ = std::max(rd_, k + kPacketFrames);
  clockLocked_ = false;
  lock_.unlock();
  return true;
}

bool NetNodeSender::sendPackets(Stream& s, const Backlog& b, int64_t budget, double now) {
  endCalmSpell(s, now);
  // A batch queued by an earlier pass in this slot waits: the pass fills a free one.
  if (s.hubSend) s.hubSend->freeBatch(s);
  if (s.choked) {
    if (!UdpFd::canSend(s.socket.fd())) return dropPackets(s, b.rd, budget, now);
    s.choked = false;
  }
  if (!linkLetsSend(s, now)) return dropPackets(s, b.rd, budget, now, false);
  const PacketTiming timing = packetTiming(s, now);
  const PacketShape shape = packetShape(s);
  // A down link's probe is one packet; the pass's others are dropped unbuilt.
  const int64_t sent = s.linkDownSinceUs >= 0 ? std::min<int64_t>(budget, 1) : budget;

  int64_t k = b.rd;
  for (int64_t i = 0; i < sent; ++i, k += kPacketFrames) {
    const std::optional<uint64_t> playout = playoutOf(s, timing, b, k);
    if (!playout && timing.lagged) {
      if (skipUntimed(s, k)) continue;
      sendBatch(s);
      return false;
    }
    // Each datagram of a packet and its healing copy go into one batch.
    if (s.batch().size() + 2 * shape.parts > UdpSendBatch::kCapacity) {
      sendBatch(s);
      // On the hub the pass goes on in another of the stream's batches: the slot's queue is sent
      // first only when all of them wait, and only a send tells of a full buffer or a link down.
      const bool sent = !s.hubSend || s.hubSend->freeBatch(s);
      if (sent && (s.choked || s.linkDownSinceUs >= 0)) return dropPackets(s, k, budget - i, now, s.choked);
    }
    if (!shape.withheld) convertPacket(s, shape, k);

    NodeWire::AudioHeader header;
    header.lanes = shape.lanes;
    header.timed = playout.has_value();
    header.playoutUs = playout.value_or(0);
    const PacketBuiltHook hook = packetBuiltHook_.load(std::memory_order_relaxed);
    if (hook) hook(*this, k);
    const SequenceVerdict verdict = takeSequence(s, k, header);
    if (verdict != SequenceVerdict::taken) {
      // Frames the writer dropped while the packet was built are not sent: the batch goes out
      // as it is and the next pass begins at the new read position.
      sendBatch(s);
      return verdict == SequenceVerdict::dropped;
    }
    if (shape.withheld) {
      if (shape.v1Withheld) s.lw |= kLoopV1Withheld;
      continue;
    }
    queuePacket(s, shape, header);
  }
  sendBatch(s);
  return dropPackets(s, k, budget - sent, now, false);
}

NetNodeSender::SequenceVerdict NetNodeSender::takeSequence(Stream& s, int64_t frame, NodeWire::AudioHeader& header) {
  lock_.lock();
  if (generation_ != s.gen) {
    lock_.unlock();
    return SequenceVerdict::ended;
  }
  // stage() moves rd past the frames it is about to overwrite, under this lock, before it
  // writes any of them. So rd still at or before `frame` here, after the packet was copied,
  // means no copied frame was being overwritten; rd past it means the writer dropped them.
  if (rd_ > frame) {
    lock_.unlock();
    return SequenceVerdict::dropped;
  }
  rd_ = frame + kPacketFrames;
  header.sequence = seq_;
  seq_ += 1;
  header.restart = restartPending_;
  restartPending_ = false;
  clockLocked_ = header.timed;
  lock_.unlock();
  return SequenceVerdict::taken;
}

NetNodeSender::PassVerdict NetNodeSender::pass(Stream& s, RTState rt) {
  const double now = hostNowUs();
  if (liveGeneration_.load(std::memory_order_acquire) != s.gen) return PassVerdict::stop;
  if (!s.streaming && !beginStreaming(s, rt, now)) return PassVerdict::wait;

  const double interval = s.lastIngestContUs < 0 ? kSyncIntervalUnlockedUs : kSyncIntervalUs;
  if (now - s.lastWindowUs > interval) syncInterval(s, now);
  requestTime(s, now, false);
  takeTimeReplies(s, now);

  // Nothing that makes a packet was staged since the last look (most passes of the hub): the
  // lock is not needed to know it. rd only grows, so this can only miss nothing.
  if (stagedWr_.load(std::memory_order_acquire) - s.rdSeen < kPacketFrames) {
    rtAllocations_.store(AllocationProbe::threadCount() - s.allocBase, std::memory_order_relaxed);
    return PassVerdict::wait;
  }
  const Backlog backlog = readBacklog();
  s.rdSeen = backlog.rd;
  const int64_t avail = backlog.wr - backlog.rd;
  if (avail < kPacketFrames) {
    rtAllocations_.store(AllocationProbe::threadCount() - s.allocBase, std::memory_order_relaxed);
    return PassVerdict::wait;
  }
  const int64_t due = std::min<int64_t>(avail / kPacketFrames, kMaxDuePackets);
  const int64_t budget = passBudget(s, backlog, now);
  // A margin moved while the stream plays lands here, between two packets (a smaller one glides).
  s.jitterUs = NetNode::nextMarginUs(s.jitterUs, marginUs_.load(std::memory_order_relaxed),
                                     s.lastMarginUs > 0 ? now - s.lastMarginUs : 0);
  s.lastMarginUs = now;
  s.dup.setReach(NetNode::healingReachPackets(s.jitterUs), packetShape(s).parts);
  // A time request held for the audio leaves now, just before it.
  if (budget > 0) requestTime(s, now, true);
  if (!sendPackets(s, backlog, budget, now)) return PassVerdict::stop;

  rtAllocations_.store(AllocationProbe::threadCount() - s.allocBase, std::memory_order_relaxed);
  return budget < due ? PassVerdict::wait : PassVerdict::drained;
}

// ---------------------------------------------------------------------------------------------
// The per-node sender thread

void NetNodeSender::senderThread(std::shared_ptr<NetNodeSender> self, std::shared_ptr<Stream> stream) {
  senderThreadCount().fetch_add(1);
  setCurrentThreadName(threadNameFor(self->uid_));
  Stream& s = *stream;
  RTState rt = RTState::unknown();
  bool asked = false;
  while (true) {
    if (!asked) {
      if (!self->generationIs(s.gen)) break;
      if (!(self->ctlWord_.load(std::memory_order_acquire) & kDestValid)) {
        sleepUntilHostNanos(HostClock::now() + 20'000'000);
        continue;
      }
      rt = enterRealTime(kPeriodUs, kComputationUs, kConstraintUs);
      asked = true;
    }
    const PassVerdict verdict = self->pass(s, rt);
    if (verdict == PassVerdict::drained) continue;
    if (verdict == PassVerdict::stop) break;
    const uint64_t deadline = HostClock::now() + 1'000'000;
    sleepUntilHostNanos(deadline);
    const uint64_t woke = HostClock::now();
    const double lateUs = woke >= deadline ? double(woke - deadline) / 1000.0 : 0.0;
    s.hist.add(lateUs);
    s.st.lateMaxEverMs = std::max(s.st.lateMaxEverMs, lateUs / 1000.0);
  }
  s.socket.close();
  s.timeSocket.close();
  stream.reset();
  senderThreadCount().fetch_sub(1);
}

NetNodeSender::RTState NetNodeSender::enterRealTime(int periodUs, int computationUs, int constraintUs) {
  // The policy's times in host ticks must fit in 32 bits.
  for (int us : {periodUs, computationUs, constraintUs}) {
    const uint64_t ticks = uint64_t(std::max(us, 0)) * 1000u;
    if (ticks > 0xffffffffu) return RTState::refused(-1);
  }
  sched_param wanted{};
  wanted.sched_priority = kRealTimePriority;
  const int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &wanted);
  if (rc != 0) return RTState::refused(rc);
  int policy = 0;
  sched_param back{};
  const int rb = ::pthread_getschedparam(::pthread_self(), &policy, &back);
  if (rb != 0) return RTState::refused(rb);
  if (policy != SCHED_FIFO || back.sched_priority != wanted.sched_priority) return RTState::refused(-1);
  return RTState::granted();
}
