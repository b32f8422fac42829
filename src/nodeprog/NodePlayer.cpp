#include "nodeprog/NodePlayer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr int kFrames = DeadlineBuffer::kFrames;
}

NodePlayer::NodePlayer(Config config, DeadlineBuffer& buffer, NodeStatus& status, NodeClock clock)
    : config_(config), buffer_(buffer), status_(status), clock_(clock) {
  silent_.packet.lanes = 1;
}

const NodePlayer::Cached* NodePlayer::cached(int64_t ext) const {
  for (const Cached& c : cache_)
    if (c.ext == ext) return &c;
  return nullptr;
}

const NodePlayer::Cached& NodePlayer::fetch(int64_t ext) {
  for (const Cached& c : cache_)
    if (c.ext == ext) return c;
  const int64_t start = buffer_.streamStart();
  if (ext < start) return silent_;
  Cached& c = cache_[std::size_t(nextCache_)];
  nextCache_ = (nextCache_ + 1) % int(cache_.size());
  c.ext = ext;
  if (buffer_.get(ext, c.packet)) {
    c.concealed = false;
    if (c.packet.healed) {
      status_.healed.fetch_add(kFrames, std::memory_order_relaxed);
      status_.concealed.fetch_add(kFrames, std::memory_order_relaxed);
    }
    endMissingRun();
    if (concealed_ > 0 && haveLastGood_) fadeIn(c.packet);
    std::memcpy(static_cast<void*>(&lastGood_), &c.packet, sizeof lastGood_);
    haveLastGood_ = true;
    concealGain_ = 1.0f;
    concealed_ = 0;
    return c;
  }
  c.concealed = true;
  missingRun_ += kFrames;
  conceal(c.packet, ext);
  concealed_ += 1;
  concealGain_ *= 0.5f;
  return c;
}

void NodePlayer::conceal(DeadlineBuffer::Packet& into, int64_t ext) {
  into.ext = ext;
  into.timed = false;
  into.healed = false;
  if (!haveLastGood_ || concealGain_ < 1.0f / 256) {
    into.lanes = lastGood_.lanes > 0 ? lastGood_.lanes : 1;
    into.samples.fill(0.0f);
    silentPacket_ = true;
    return;
  }
  const int lanes = lastGood_.lanes;
  into.lanes = lanes;
  const bool backwards = concealed_ % 2 == 0;
  const float g0 = concealGain_, g1 = concealGain_ * 0.5f;
  for (int f = 0; f < kFrames; ++f) {
    const float g = g0 + (g1 - g0) * float(f + 1) / float(kFrames);
    const int from = backwards ? kFrames - 1 - f : f;
    for (int l = 0; l < lanes; ++l)
      into.samples[std::size_t(f * lanes + l)] = lastGood_.samples[std::size_t(from * lanes + l)] * g;
  }
}

void NodePlayer::fadeIn(DeadlineBuffer::Packet& packet) {
  if (packet.lanes != lastGood_.lanes) return;
  DeadlineBuffer::Packet& next = fadeScratch_;
  conceal(next, packet.ext);
  const int lanes = packet.lanes;
  for (int f = 0; f < kFrames; ++f) {
    const float w = float(f + 1) / float(kFrames);
    for (int l = 0; l < lanes; ++l) {
      float& s = packet.samples[std::size_t(f * lanes + l)];
      s = next.samples[std::size_t(f * lanes + l)] + (s - next.samples[std::size_t(f * lanes + l)]) * w;
    }
  }
}

void NodePlayer::resumeAt(double nodeUs) {
  if (idleAtUs_ >= 0 && nodeUs > idleAtUs_) missingRun_ += std::llround((nodeUs - idleAtUs_) * NodeWire::kSampleRate / 1e6);
  if (idleAtUs_ >= 0) fadeInLeft_ = kFrames;
  idleAtUs_ = -1;
}

void NodePlayer::endMissingRun() {
  if (missingRun_ <= 0) return;
  if (missingRun_ >= kHoleFrames) status_.drops.fetch_add(missingRun_, std::memory_order_relaxed);
  else status_.concealed.fetch_add(missingRun_, std::memory_order_relaxed);
  missingRun_ = 0;
}

float NodePlayer::sampleAt(int64_t frame, int channel) {
  if (frame < 0) return 0.0f;
  const Cached& c = fetch(frame / kFrames);
  if (channel >= c.packet.lanes) return 0.0f;
  return c.packet.samples[std::size_t((frame % kFrames) * c.packet.lanes + channel)];
}

void NodePlayer::idle(float* out, int frames, double nodeUs) {
  std::fill(out, out + std::size_t(frames) * std::size_t(config_.channels), 0.0f);
  if (playing_ && buffer_.streamStart() >= 0) idleAtUs_ = nodeUs;
  playing_ = false;
  status_.mode.store(1, std::memory_order_relaxed);
}

void NodePlayer::render(float* out, int frames, uint64_t heardHostNs, double hostNsPerFrame) {
  if (frames <= 0) return;
  const Block b{out, frames, clock_.fromHostNs(heardHostNs),
                clock_.fromHostNs(heardHostNs + uint64_t(std::llround(double(frames) * hostNsPerFrame)))};
  const int64_t start = buffer_.streamStart();
  followStream(start, b.t0);
  if (start < 0) return idle(out, frames, b.t0);
  const DeadlineBuffer::Timeline previous = timeline_;
  if (DeadlineBuffer::Timeline t; buffer_.readTimeline(t)) timeline_ = t;
  const Reach r = reach(start);
  Course c;
  if (!(r.timed ? steerTimed(b, r, previous, c) : steerUntimed(b, r, c))) return waitForStart(b);
  if (pos_ > r.newestEnd + kIdleUs / 1e6 * NodeWire::kSampleRate) return idle(out, frames, b.t0);
  const Played played = play(b, c);
  if (timedMode_ && played.held == 0) tellDeadlines(b, c, played.endPos);
  finish(r, c, played.endPos);
}

void NodePlayer::followStream(int64_t start, double nodeUs) {
  if (start == seenStream_) return;
  if (start >= 0 && seenStream_ >= 0 && buffer_.streamAfterHole()) {
    // The host never said the old stream stopped: the silence until the new one plays is a
    // hole, joined to the run missing at the old one's end.
    if (playing_) idleAtUs_ = nodeUs;
  } else {
    missingRun_ = 0;  // a run at a stream's end is its end, not a hole
    idleAtUs_ = -1;
  }
  seenStream_ = start;
  playing_ = false;
  for (Cached& c : cache_) c.ext = -1;
  haveLastGood_ = false;
  concealed_ = 0;
  concealGain_ = 1.0f;
  fadeInLeft_ = 0;
  timeline_ = DeadlineBuffer::Timeline{};
  heardEnd_ = -1;
  gliding_ = holding_ = holdPending_ = false;
  fadeOutLeft_ = 0;
  lastErrorUs_ = 0;
}

NodePlayer::Reach NodePlayer::reach(int64_t start) const {
  return {double(start * kFrames), double((buffer_.newest() + 1) * kFrames),
          buffer_.newestTimed() && timeline_.valid && timeline_.streamStart == start};
}

void NodePlayer::waitForStart(const Block& b) {
  std::fill(b.out, b.out + std::size_t(b.frames) * std::size_t(config_.channels), 0.0f);
  status_.mode.store(1, std::memory_order_relaxed);
}

namespace {

double dueAt(const DeadlineBuffer::Timeline& t, double nodeUs) {
  return double(t.anchorFrame) + (nodeUs - t.anchorUs) / t.usPerFrame;
}

// How far ahead of the read position a hold may wait for the frame where the stream was re-timed
// (the node's whole playout budget).
constexpr double kMaxHoldWaitFrames = 0.65 * NodeWire::kSampleRate;
// The last error after a hold began: no rise from it reads as a further step.
constexpr double kHoldBeganUs = 1e12;

}  // namespace

bool NodePlayer::steerTimed(const Block& b, const Reach& r, const DeadlineBuffer::Timeline& previous, Course& c) {
  const double usPerFrame = timeline_.usPerFrame;
  c.due0 = dueAt(timeline_, b.t0);
  c.due1 = dueAt(timeline_, b.t1);
  if (c.due1 < r.startFrame && !playing_) return false;  // the stream's first frame is not due yet
  if (!playing_ || !timedMode_) {
    if (playing_) status_.slams.fetch_add(1, std::memory_order_relaxed);
    if (playing_ && c.due0 > pos_) status_.drops.fetch_add(int64_t(c.due0 - pos_), std::memory_order_relaxed);
    if (!playing_) resumeAt(b.t0);
    pos_ = std::max(c.due0, unheardFloor());
    playing_ = true;
    timedMode_ = true;
    gliding_ = holdPending_ = false;
    lastErrorUs_ = 0;
  }
  if (holdPending_ && (pos_ >= double(holdAt_) || before_.streamStart != timeline_.streamStart)) holdPending_ = false;
  double e = pos_ - c.due0;
  // A step: the deadlines moved later by more than kStepUs (at once, or while the timeline
  // followed a small move); a glide or a hold under way takes a further one that rises as much.
  const double eUs = e * usPerFrame;
  if (!holdPending_ && eUs > kStepUs && (!(gliding_ || holding_) || eUs - lastErrorUs_ > kStepUs))
    e = stepLater(c.due0, previous.valid ? dueAt(previous, b.t0) : c.due0, previous);
  // Until a hold begins the frames before it play at the deadlines they had.
  const DeadlineBuffer::Timeline& steerBy = holdPending_ ? before_ : timeline_;
  c.target0 = dueAt(steerBy, b.t0);
  c.target1 = dueAt(steerBy, b.t1);
  if (holdPending_) e = pos_ - c.target0;
  if (e * usPerFrame < -kSlamUs) {
    jumpAhead(c.target0);
    e = 0;
  }
  if (gliding_ && std::fabs(e * usPerFrame) < kLockedUs) gliding_ = false;
  const double bound = gliding_ ? kGlideRate : kMaxCorrection;
  const double correction = holding_ ? 0.0 : std::clamp(-kServoGain * e / double(b.frames), -bound, bound);
  c.ratio = (c.target1 - c.target0) / double(b.frames) + correction;
  c.errorUs = e * usPerFrame;
  lastErrorUs_ = c.errorUs;
  return true;
}

double NodePlayer::firstHeldFrom(double from) const {
  for (int64_t pk = int64_t(std::floor(from / kFrames)); double(pk * kFrames) < pos_; ++pk)
    if (buffer_.holds(pk)) return std::max(from, double(pk * kFrames));
  return pos_;
}

double NodePlayer::stepLater(double target0, double previousDue0, const DeadlineBuffer::Timeline& previous) {
  if (holding_) {
    // Already silent: the hold lasts the step longer.
    status_.gappedSteps.fetch_add(1, std::memory_order_relaxed);
    return pos_ - target0;
  }
  // Frames the output only concealed (the link held them back) are due again: play those that
  // came since.
  const double back = firstHeldFrom(std::max(target0, unheardFloor()));
  const bool concealedBack = back < pos_ - 1;
  if (concealedBack) pos_ = back;
  const double leadUs = (pos_ - target0) * timeline_.usPerFrame;
  if (leadUs <= kLockedUs) {
    status_.gappedSteps.fetch_add(1, std::memory_order_relaxed);
    return pos_ - target0;
  }
  if (leadUs <= kGlideStepUs) {
    gliding_ = true;
    status_.glidedSteps.fetch_add(1, std::memory_order_relaxed);
    return pos_ - target0;
  }
  gliding_ = false;
  status_.gappedSteps.fetch_add(1, std::memory_order_relaxed);
  // The hold waits for the frame where the stream was re-timed when the output plays at the
  // deadlines it had until then.
  const double at = double(timeline_.jumpFrame);
  const bool onTime = !concealedBack && previous.valid && previous.streamStart == timeline_.streamStart &&
                      std::fabs(pos_ - previousDue0) * timeline_.usPerFrame <= kSlamUs;
  if (onTime && at > pos_ && at - pos_ < kMaxHoldWaitFrames && previous.jumpFrame != timeline_.jumpFrame) {
    holdPending_ = true;
    holdAt_ = timeline_.jumpFrame;
    before_ = previous;
    return pos_ - target0;
  }
  holding_ = true;
  fadeOutLeft_ = kStepFadeFrames;
  return pos_ - target0;
}

void NodePlayer::jumpAhead(double target0) {
  status_.slams.fetch_add(1, std::memory_order_relaxed);
  status_.drops.fetch_add(int64_t(target0 - pos_), std::memory_order_relaxed);
  pos_ = target0;
  gliding_ = holding_ = holdPending_ = false;
  fadeOutLeft_ = 0;
}

bool NodePlayer::steerUntimed(const Block& b, const Reach& r, Course& c) {
  const double target = config_.fillTargetUs / 1e6 * double(NodeWire::kSampleRate);
  const double refill = std::max({r.startFrame, r.newestEnd - target, unheardFloor()});
  if (!playing_) {
    if (r.newestEnd - r.startFrame < target) return false;
    pos_ = refill;
    resumeAt(b.t0);
    playing_ = true;
  }
  timedMode_ = false;
  gliding_ = holding_ = holdPending_ = false;
  fadeOutLeft_ = 0;
  const double e = (r.newestEnd - pos_) - target;
  if (std::fabs(e) > 2 * target) {
    status_.slams.fetch_add(1, std::memory_order_relaxed);
    if (e > 0) status_.drops.fetch_add(int64_t(e), std::memory_order_relaxed);
    pos_ = refill;
  }
  c.ratio = 1.0 + std::clamp(kFillGain * e / double(b.frames), -kMaxFillCorrection, kMaxFillCorrection);
  return true;
}

NodePlayer::Played NodePlayer::play(const Block& b, const Course& c) {
  const int channels = config_.channels;
  const double duePerFrame = (c.due1 - c.due0) / double(b.frames);
  int held = 0, played = 0;
  double p = pos_;
  for (int i = 0; i < b.frames; ++i) {
    float* o = b.out + std::size_t(i) * std::size_t(channels);
    p = pos_ + double(played) * c.ratio;
    if (holdPending_ && p + double(kStepFadeFrames) * c.ratio >= double(holdAt_)) {
      // The hold's fade out ends where the stream was re-timed.
      holdPending_ = false;
      holding_ = true;
      fadeOutLeft_ = kStepFadeFrames;
      lastErrorUs_ = kHoldBeganUs;
    }
    if (holding_ && fadeOutLeft_ == 0) {
      if (c.due0 + double(i) * duePerFrame < p) {
        std::fill(o, o + channels, 0.0f);
        ++held;
        continue;
      }
      holding_ = false;
      fadeInLeft_ = kFrames;
    }
    float gain = 1.0f;
    if (fadeOutLeft_ > 0) {
      gain = float(fadeOutLeft_--) / float(kStepFadeFrames + 1);
      ++held;
    } else if (fadeInLeft_ > 0) {
      // Playing again after a silence mid-stream: from silence, over a packet's length.
      gain = float(kFrames - fadeInLeft_--) / float(kFrames);
    }
    playFrame(o, p, gain);
    ++played;
  }
  return {pos_ + double(played) * c.ratio, held};
}

void NodePlayer::playFrame(float* out, double p, float gain) {
  const double fl = std::floor(p);
  const int64_t f = int64_t(fl);
  const float frac = float(p - fl);
  for (int ch = 0; ch < config_.channels; ++ch) {
    const float a = sampleAt(f, ch), b = sampleAt(f + 1, ch);
    out[ch] = (a + (b - a) * frac) * gain;
  }
  const Cached* c = f >= 0 ? cached(f / kFrames) : nullptr;
  if (!c || c->concealed) return;
  if (p <= heardEnd_) status_.replayed.fetch_add(1, std::memory_order_relaxed);
  heardEnd_ = std::max(heardEnd_, p);
}

void NodePlayer::tellDeadlines(const Block& b, const Course& c, double endPos) {
  // The output time of every timed packet's first frame played in this block. Only packets
  // still in the cache: fetching one again that a long block pushed out would count it (healed,
  // or missing) a second time.
  const double usPerOutFrame = (b.t1 - b.t0) / double(b.frames);
  for (int64_t pk = int64_t(std::ceil(pos_ / kFrames)); double(pk * kFrames) < endPos; ++pk) {
    const Cached* cp = cached(pk);
    if (!cp || cp->concealed || !cp->packet.timed) continue;
    const double outIndex = (double(pk * kFrames) - pos_) / c.ratio;
    const double actualUs = b.t0 + outIndex * usPerOutFrame;
    status_.derrUs.store(std::llround(actualUs - double(cp->packet.playoutUs)), std::memory_order_relaxed);
  }
}

void NodePlayer::finish(const Reach& r, const Course& c, double endPos) {
  // Past the newest audio, or silent for want of it (a concealment faded out: a missing run
  // longer than its fade, while later audio may already be held).
  const bool underrun = endPos > r.newestEnd || silentPacket_;
  silentPacket_ = false;
  if (underrun) status_.underruns.fetch_add(1, std::memory_order_relaxed);
  pos_ = endPos;
  buffer_.setPlayedFrame(int64_t(std::floor(pos_)));
  status_.fillMs.store(std::llround((r.newestEnd - pos_) * 1000.0 / NodeWire::kSampleRate), std::memory_order_relaxed);
  const bool locked = timedMode_ && !holding_ && std::fabs(c.errorUs) < kLockedUs && !underrun;
  status_.mode.store(locked ? 2 : 1, std::memory_order_relaxed);
}
