#include "nodeprog/NodeReceiver.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nodeprog/InterfaceMap.hpp"
#include "nodes/trust/Wire.hpp"

NodeReceiver::Kind NodeReceiver::classify(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return Kind::unknown;
  auto is = [&](const char* m) { return std::memcmp(bytes.data(), m, 4) == 0; };
  if (is("TWKN") || is("TWK2") || is("TWK3")) return Kind::audio;
  if (is("TIMQ") || is("TIMS")) return Kind::timeRequest;
  if (bytes.size() == 4 && is("STAT")) return Kind::status;
  if (bytes.size() == kStasBytes && is("STAS")) return Kind::status;
  if (NodeSession::kindOf(bytes) == NodeSession::Kind::init) return Kind::handshake;
  return Kind::unknown;
}

NodeReceiver::NodeReceiver(Config config, DeadlineBuffer& buffer, NodeStatus& status)
    : config_(std::move(config)), buffer_(buffer), status_(status) {
  if (config_.longTermKey) sessions_.emplace(*config_.longTermKey, config_.statics);
  publishReturnSeal();
}

void NodeReceiver::beginStream(int64_t ext, bool afterHole) {
  streamStart_ = ext;
  timeline_.reset();
  buffer_.publishTimeline(DeadlineBuffer::Timeline{});
  buffer_.startStream(ext, afterHole);
}

void NodeReceiver::noteArrival(double nowUs, bool sameStream) {
  // A hole's length says only what the node's buffer could not cover; the wait between arrivals
  // says how long the link held the audio back, whatever the buffer held at the time.
  if (sameStream && lastArrivalUs_ >= 0) {
    const double waitUs = nowUs - lastArrivalUs_;
    if (waitUs >= kHeldLeastUs && (waitUs >= heldUs_ || nowUs - heldEndUs_ > kHeldKeptUs)) {
      heldUs_ = waitUs;
      heldEndUs_ = nowUs;
      status_.heldMs.store(int64_t(std::lround(waitUs / 1000.0)), std::memory_order_relaxed);
    }
  }
  if (heldUs_ > 0 && nowUs - heldEndUs_ > kHeldKeptUs) {
    heldUs_ = 0;
    status_.heldMs.store(0, std::memory_order_relaxed);
  }
  lastArrivalUs_ = std::max(lastArrivalUs_, nowUs);
}

bool NodeReceiver::retimedAfterSilence(int64_t ext, double playoutUs, double nowUs) const {
  if (!timeline_.valid() || newest_ < streamStart_ || ext <= newest_) return false;
  // The packet just before it came too, after its frames played: the silence was the link's (a
  // stall), the stream ran on, and the later deadline is the margin stepping up.
  if (lateExt_ == ext - 1) return false;
  const double due = timeline_.timeOf(double(ext * DeadlineBuffer::kFrames));
  return playoutUs - due > PlayoutTimeline::kJumpUs && nowUs > timeline_.timeOf(double((newest_ + 1) * DeadlineBuffer::kFrames));
}

NodeReceiver::AudioVerdict NodeReceiver::onAudio(std::span<uint8_t> bytes, double nowUs) {
  AudioVerdict verdict = AudioVerdict::taken;
  const auto view = openAudio(bytes, nowUs, verdict);
  if (!view) return verdict;
  const int64_t startBefore = streamStart_;
  const auto ext = placeInStream(*view, nowUs, verdict);
  if (!ext) return verdict;
  noteArrival(nowUs, streamStart_ == startBefore);
  if (const auto refused = refuseHeldOrLate(*view, *ext, nowUs)) return *refused;
  if (keep(*view, *ext, *ext < newest_ && newest_ >= streamStart_))
    status_.received.fetch_add(1, std::memory_order_relaxed);
  advanceNewest(*view, *ext);
  return AudioVerdict::taken;
}

std::optional<NodeWire::AudioPacketView> NodeReceiver::openAudio(std::span<uint8_t> bytes, double nowUs,
                                                                  AudioVerdict& verdict) {
  std::size_t plainBytes = bytes.size();
  if (sessions_) {
    switch (sessions_->openRecord(bytes, &plainBytes)) {
      case NodeSessions::Check::taken: break;
      case NodeSessions::Check::replayed: verdict = AudioVerdict::duplicate; return std::nullopt;
      case NodeSessions::Check::badTag:
        status_.rejAuth.fetch_add(1, std::memory_order_relaxed);
        verdict = AudioVerdict::refusedAuth;
        return std::nullopt;
    }
  }
  auto view = NodeWire::parseAudioPacket(bytes.first(plainBytes));
  if (!view) {
    verdict = AudioVerdict::malformed;
    return std::nullopt;
  }
  if (sessions_ && view->timed() && std::fabs(double(view->playoutUs) - nowUs) > kStaleUs) {
    status_.rejStale.fetch_add(1, std::memory_order_relaxed);
    verdict = AudioVerdict::refusedStale;
    return std::nullopt;
  }
  return view;
}

bool NodeReceiver::simulatedLoss(uint32_t sequence) const {
  return config_.dropEvery > 0 && sequence % uint32_t(config_.dropEvery) == uint32_t(config_.dropEvery - 1);
}

std::optional<int64_t> NodeReceiver::placeInStream(const NodeWire::AudioPacketView& view, double nowUs,
                                                   AudioVerdict& verdict) {
  if (view.restart() || newest_ < 0) {
    // A new stream starts in a fresh range, clear of every slot the old one used.
    const int64_t ext = newest_ < 0 ? int64_t(view.sequence) : newest_ + 2 * DeadlineBuffer::kSlots + 1;
    if (simulatedLoss(view.sequence)) {
      verdict = AudioVerdict::dropped;
      return std::nullopt;
    }
    if (view.restart()) status_.resets.fetch_add(1, std::memory_order_relaxed);
    beginStream(ext);
    return ext;
  }
  const int32_t delta = int32_t(view.sequence - newestSeq_);
  int64_t ext = newest_ + delta;
  if (delta < -DeadlineBuffer::kSlots) {
    // Far behind anything that could still play: a new stream whose restart packet was lost
    // (or a stale packet arrived and was taken for a jump ahead). Start afresh here, or the
    // node would refuse the new stream for ever.
    ext = newest_ + 2 * DeadlineBuffer::kSlots + 1;
    beginStream(ext);
  } else if (ext < streamStart_) {
    verdict = AudioVerdict::late;  // from before this stream began
    return std::nullopt;
  }
  if (delta > 0 && simulatedLoss(view.sequence)) {
    verdict = AudioVerdict::dropped;  // the simulated loss takes the first arrival only
    return std::nullopt;
  }
  if (delta > DeadlineBuffer::kSlots) {
    // Far ahead of anything held: a long stretch was lost; start afresh there, after a hole.
    status_.gaps.fetch_add(delta - 1, std::memory_order_relaxed);
    beginStream(ext, true);
  } else if (view.timed() && retimedAfterSilence(ext, double(view.playoutUs), nowUs)) {
    // The frames between the old stream's last packet and this one were never sent: playing on
    // from the old packets would bring them back. Start afresh, in a fresh range (clear of the
    // frames the output passed while idle), after a hole.
    ext = newest_ + 2 * DeadlineBuffer::kSlots + 1;
    beginStream(ext, true);
  }
  return ext;
}

std::optional<NodeReceiver::AudioVerdict> NodeReceiver::refuseHeldOrLate(const NodeWire::AudioPacketView& view,
                                                                         int64_t ext, double nowUs) {
  if (view.half() ? buffer_.holdsPart(ext, view.part) : buffer_.holds(ext)) {
    status_.dups.fetch_add(1, std::memory_order_relaxed);
    return AudioVerdict::duplicate;
  }
  if (newest_ >= streamStart_ && ext < newest_ - (DeadlineBuffer::kSlots - 64)) {
    status_.late.fetch_add(1, std::memory_order_relaxed);
    return AudioVerdict::late;
  }
  // Passed by the output, and (when timed) due already: one due later is a margin that stepped
  // up while the link held the audio, and the output comes back to it.
  const int64_t played = buffer_.playedFrame();
  if (played >= 0 && ext >= streamStart_ && (ext + 1) * DeadlineBuffer::kFrames <= played &&
      buffer_.streamStart() == streamStart_ && !(view.timed() && double(view.playoutUs) > nowUs)) {
    status_.late.fetch_add(1, std::memory_order_relaxed);
    // Kept all the same, outside the stream's bookkeeping: a margin that steps up takes the
    // output back over frames it already passed, and what a stall held back is then there to
    // play instead of the hole heard a second time.
    keep(view, ext, false);
    lateExt_ = std::max(lateExt_, ext);
    return AudioVerdict::late;
  }
  return std::nullopt;
}

void NodeReceiver::advanceNewest(const NodeWire::AudioPacketView& view, int64_t ext) {
  if (ext <= newest_ && newest_ >= streamStart_) return;
  if (newest_ >= streamStart_ && ext > newest_ + 1) status_.gaps.fetch_add(ext - newest_ - 1, std::memory_order_relaxed);
  if (view.timed() && timeline_.update(ext * DeadlineBuffer::kFrames, double(view.playoutUs))) {
    DeadlineBuffer::Timeline t;
    t.valid = true;
    t.streamStart = streamStart_;
    t.anchorFrame = timeline_.anchorFrame();
    t.anchorUs = timeline_.anchorUs();
    t.usPerFrame = timeline_.usPerFrame();
    t.jumpFrame = timeline_.jumpFrame();
    buffer_.publishTimeline(t);
  }
  newest_ = ext;
  newestSeq_ = view.sequence;
  buffer_.setNewest(ext, view.timed());
}

bool NodeReceiver::keep(const NodeWire::AudioPacketView& view, int64_t ext, bool healed) {
  scratch_.ext = ext;
  scratch_.lanes = view.lanes;
  scratch_.timed = view.timed();
  scratch_.healed = healed;
  scratch_.playoutUs = view.playoutUs;
  for (int f = 0; f < view.frames; ++f)
    for (int l = 0; l < view.lanes; ++l) scratch_.samples[std::size_t(f * view.lanes + l)] = view.sampleAsFloat(f, l);
  if (!view.half()) {
    buffer_.put(scratch_);
    return true;
  }
  const std::size_t n = std::size_t(view.frames) * std::size_t(view.lanes);
  return buffer_.putPart(scratch_, view.part, NodeWire::kFramesPerPacket / view.frames, view.firstFrame(),
                         std::span<const float>(scratch_.samples.data(), n));
}

std::optional<NodeReceiver::TimeAsk> NodeReceiver::timeRequest(std::span<const uint8_t> bytes) {
  if (!sessions_) {
    auto r = NodeWire::parseTimeRequest(bytes, nullptr);
    if (!r) return std::nullopt;
    return TimeAsk{r->t0Us, false, 0, nullptr};
  }
  // A keyed node answers only a session's "TIMS", and each of its counts once.
  // (An unsigned "TIMQ", or a "TIMS" of the long-term key or another form, is a bad tag.)
  if (classify(bytes) != Kind::timeRequest) return std::nullopt;
  NodeSessions::Taken taken;
  if (!tookRequest(sessions_->takeTims(bytes, &taken))) return std::nullopt;
  return TimeAsk{taken.request.t0, true, taken.request.count, taken.keys};
}

std::optional<NodeReceiver::StatusAsk> NodeReceiver::statusRequest(std::span<const uint8_t> bytes) {
  if (classify(bytes) != Kind::status) return std::nullopt;
  if (bytes.size() == 4 || !sessions_) return StatusAsk{};
  NodeSessions::Taken taken;
  if (!tookRequest(sessions_->takeStas(bytes, &taken))) return std::nullopt;
  return StatusAsk{true, taken.request.count, taken.keys};
}

bool NodeReceiver::tookRequest(NodeSessions::Check check) {
  // A bad tag is a forgery (or another key): counted apart from the audio's rej_auth. A replay
  // is refused silently: its tag was the host's.
  if (check == NodeSessions::Check::badTag) status_.rejReq.fetch_add(1, std::memory_order_relaxed);
  return check == NodeSessions::Check::taken;
}

std::string NodeReceiver::statusAnswer(const StatusAsk& ask) const {
  std::string line = status_.line();
  if (!ask.tagged || !ask.session) return line;
  // The sealed answer stays within the status line's 512 bytes.
  constexpr std::size_t kSealing = NodeRecord::sealedBytes(NodeRecord::kKindBytes);
  if (line.size() > NodeStatus::kMaxLineBytes - kSealing) line.resize(NodeStatus::kMaxLineBytes - kSealing);
  return NodeSession::statusAnswer(line, ask.count, *ask.session);
}

std::optional<NodeReceiver::InterfaceAsk> NodeReceiver::interfaceRequest(std::span<const uint8_t> bytes) {
  if (auto challenge = InterfaceMap::parseRequest(bytes)) return InterfaceAsk{*challenge, false, 0, nullptr};
  if (!sessions_ || bytes.size() != NodeSession::kIfs3Bytes) return std::nullopt;
  NodeSessions::Taken taken;
  if (!tookRequest(sessions_->takeIfs3(bytes, &taken))) return std::nullopt;
  return InterfaceAsk{taken.request.challenge, true, taken.request.count, taken.keys};
}

std::size_t NodeReceiver::answerTime(const TimeAsk& ask, double recvUs, double sendUs, std::span<uint8_t> out) {
  NodeWire::TimeReply reply;
  reply.t0Us = ask.t0Us;
  reply.recvUs = recvUs <= 0 ? 0 : uint64_t(recvUs);
  reply.sendUs = sendUs <= 0 ? 0 : uint64_t(sendUs);
  if (reply.sendUs < reply.recvUs) reply.sendUs = reply.recvUs;
  reply.playoutUs = config_.playoutDelayUs;
  if (!ask.session) return NodeWire::writeTimr(out, reply, nullptr);
  // Sealed after the send time was read, as the tag was: the seal moves no time stamp.
  const std::size_t len = NodeWire::writeTimr(out, reply, nullptr);
  return sessions_->sealAnswer(out, len, ask.count, *ask.session);
}
