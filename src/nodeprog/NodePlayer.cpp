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
  const int channels = config_.channels;
  if (frames <= 0) return;
  const double t0 = clock_.fromHostNs(heardHostNs);
  const double t1 = clock_.fromHostNs(heardHostNs + uint64_t(std::llround(double(frames) * hostNsPerFrame)));
  const int64_t start = buffer_.streamStart();
  if (start != seenStream_) {
    if (start >= 0 && seenStream_ >= 0 && buffer_.streamAfterHole()) {
      // The host never said the old stream stopped: the silence until the new one plays is a
      // hole, joined to the run missing at the old one's end.
      if (playing_) idleAtUs_ = t0;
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
  }
  if (start < 0) return idle(out, frames, t0);
  DeadlineBuffer::Timeline t;
  if (buffer_.readTimeline(t)) timeline_ = t;
  const int64_t newest = buffer_.newest();
  const double newestEnd = double((newest + 1) * kFrames);
  const double startFrame = double(start * kFrames);
  const bool timed = buffer_.newestTimed() && timeline_.valid && timeline_.streamStart == start;

  double ratio = 1.0;
  double errorUs = 0;

  if (timed) {
    const double target0 = double(timeline_.anchorFrame) + (t0 - timeline_.anchorUs) / timeline_.usPerFrame;
    const double target1 = double(timeline_.anchorFrame) + (t1 - timeline_.anchorUs) / timeline_.usPerFrame;
    if (target1 < startFrame && !playing_) {
      // The stream's first frame is not due yet.
      std::fill(out, out + std::size_t(frames) * std::size_t(channels), 0.0f);
      status_.mode.store(1, std::memory_order_relaxed);
      return;
    }
    if (!playing_ || !timedMode_) {
      if (playing_) status_.slams.fetch_add(1, std::memory_order_relaxed);
      if (playing_ && target0 > pos_) status_.drops.fetch_add(int64_t(target0 - pos_), std::memory_order_relaxed);
      if (!playing_) resumeAt(t0);
      pos_ = target0;
      playing_ = true;
      timedMode_ = true;
    }
    double e = pos_ - target0;
    if (std::fabs(e * timeline_.usPerFrame) > kSlamUs) {
      status_.slams.fetch_add(1, std::memory_order_relaxed);
      if (e < 0) status_.drops.fetch_add(int64_t(-e), std::memory_order_relaxed);
      pos_ = target0;
      e = 0;
    }
    const double correction = std::clamp(-kServoGain * e / double(frames), -kMaxCorrection, kMaxCorrection);
    ratio = (target1 - target0) / double(frames) + correction;
    errorUs = e * timeline_.usPerFrame;
  } else {
    const double target = config_.fillTargetUs / 1e6 * double(NodeWire::kSampleRate);
    if (!playing_) {
      if (newestEnd - startFrame < target) {
        std::fill(out, out + std::size_t(frames) * std::size_t(channels), 0.0f);
        status_.mode.store(1, std::memory_order_relaxed);
        return;
      }
      pos_ = std::max(startFrame, newestEnd - target);
      resumeAt(t0);
      playing_ = true;
    }
    timedMode_ = false;
    const double e = (newestEnd - pos_) - target;
    if (std::fabs(e) > 2 * target) {
      status_.slams.fetch_add(1, std::memory_order_relaxed);
      if (e > 0) status_.drops.fetch_add(int64_t(e), std::memory_order_relaxed);
      pos_ = std::max(startFrame, newestEnd - target);
    }
    ratio = 1.0 + std::clamp(kFillGain * e / double(frames), -kMaxFillCorrection, kMaxFillCorrection);
  }

  if (pos_ > newestEnd + kIdleUs / 1e6 * NodeWire::kSampleRate) return idle(out, frames, t0);

  for (int i = 0; i < frames; ++i) {
    const double p = pos_ + double(i) * ratio;
    const double fl = std::floor(p);
    const int64_t f = int64_t(fl);
    const float frac = float(p - fl);
    // Playing again after an idle stretch mid-stream: from silence, over a packet's length.
    const float gain = fadeInLeft_ > 0 ? float(kFrames - fadeInLeft_--) / float(kFrames) : 1.0f;
    for (int ch = 0; ch < channels; ++ch) {
      const float a = sampleAt(f, ch), b = sampleAt(f + 1, ch);
      out[std::size_t(i) * std::size_t(channels) + std::size_t(ch)] = (a + (b - a) * frac) * gain;
    }
  }
  const double endPos = pos_ + double(frames) * ratio;

  // The output time of every timed packet's first frame played in this block.
  if (timedMode_) {
    const double usPerOutFrame = (t1 - t0) / double(frames);
    // Only packets still in the cache: fetching one again that a long block pushed out would
    // count it (healed, or missing) a second time.
    for (int64_t pk = int64_t(std::ceil(pos_ / kFrames)); double(pk * kFrames) < endPos; ++pk) {
      const Cached* c = cached(pk);
      if (!c || c->concealed || !c->packet.timed) continue;
      const double outIndex = (double(pk * kFrames) - pos_) / ratio;
      const double actualUs = t0 + outIndex * usPerOutFrame;
      status_.derrUs.store(std::llround(actualUs - double(c->packet.playoutUs)), std::memory_order_relaxed);
    }
  }
  const bool underrun = endPos > newestEnd;
  if (underrun) status_.underruns.fetch_add(1, std::memory_order_relaxed);
  pos_ = endPos;
  buffer_.setPlayedFrame(int64_t(std::floor(pos_)));
  status_.fillMs.store(std::llround((newestEnd - pos_) * 1000.0 / NodeWire::kSampleRate), std::memory_order_relaxed);
  status_.mode.store(timedMode_ && std::fabs(errorUs) < kLockedUs && !underrun ? 2 : 1, std::memory_order_relaxed);
}
