/*
 * Estimates the offset between the node's clock and this host's from timed request and reply
 * exchanges, all in microseconds. ingest keeps the exchanges whose round trip lies close to the
 * current floor, because extra delay blurs the offset, and line fits the kept samples for
 * predictOffset and coeffs. Rejected round trips collect in a streak that can raise the floor
 * through tryRebase. burst fills a fresh fit over a socket, blocking while it waits and pauses.
 */
#include "nodes/NodeClockFit.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "nodes/NodeWire.hpp"
#include "platform/HostClock.hpp"
#include "platform/UdpSocket.hpp"

// The round trip excludes the time the node held the request, and the offset assumes equal delay
// both ways. With t0 1000, t3 1600, received 5250 and sent 5350, rtt is 500 and the offset is 5250
// - 1000 - 250 = 4000.
bool NodeClockFit::ingest(double t0Us, double t3Us, double recvUs, double sendUs, double playoutUs) {
  if (!(t0Us < t3Us) || !(recvUs <= sendUs)) return false;
  const double rtt = (t3Us - t0Us) - (sendUs - recvUs);
  if (!(rtt >= 0 && rtt < kImpossibleRttUs)) return false;
  if (playoutUs > 0) playoutUs_ = playoutUs;

  if (rtt < rttFloorUs_) {
    rttFloorUs_ = rtt;
    removeSamplesAbove(rtt + kAcceptWindowUs);
  }

  if (rtt <= rttFloorUs_ + kAcceptWindowUs) {
    rejectStreak_ = 0;
    streakCount_ = 0;
    const double offset = recvUs - t0Us - rtt / 2;
    if (auto predicted = predictOffset(t3Us); predicted && std::fabs(offset - *predicted) > kJumpUs) {
      count_ = 0;  // the node's clock jumped (a reboot): start again from this sample
    }
    appendSample({t3Us, offset, rtt});
    lastAcceptUs_ = t3Us;
    return true;
  }

  rejected_ += 1;
  rejectStreak_ += 1;
  appendStreak(rtt);
  if (rejectStreak_ >= kRebaseWindow) tryRebase();
  return false;
}

// Each streak entry lay above the accept window, so a rebase raises the floor. It needs
// kRebaseAgreeing of the last kRebaseWindow entries close to their minimum; failing that, a streak
// of kMaxStreak forces the minimum of all kept entries.
void NodeClockFit::tryRebase() {
  const int from = std::max(0, streakCount_ - kRebaseWindow);
  double m = std::numeric_limits<double>::max();
  for (int i = from; i < streakCount_; ++i) m = std::min(m, streakRtts_[i]);
  int near = 0;
  for (int i = from; i < streakCount_; ++i) near += streakRtts_[i] <= m + kAcceptWindowUs ? 1 : 0;
  if (near >= kRebaseAgreeing) {
    rttFloorUs_ = m;  // a lasting path change: the network got slower
  } else if (rejectStreak_ >= kMaxStreak) {
    double all = std::numeric_limits<double>::max();
    for (int i = 0; i < streakCount_; ++i) all = std::min(all, streakRtts_[i]);
    rttFloorUs_ = all;
  } else {
    return;
  }
  rejectStreak_ = 0;
  streakCount_ = 0;
}

void NodeClockFit::removeSamplesAbove(double rttLimit) {
  int kept = 0;
  for (int i = 0; i < count_; ++i) {
    if (samples_[i].rttUs <= rttLimit) samples_[kept++] = samples_[i];
  }
  count_ = kept;
}

void NodeClockFit::appendSample(const Sample& s) {
  // Shifting out the oldest keeps the samples in arrival order, which line relies on for its
  // origin and time span.
  if (count_ == kMaxSamples) {
    std::copy(samples_.begin() + 1, samples_.end(), samples_.begin());
    count_ -= 1;
  }
  samples_[count_++] = s;
}

void NodeClockFit::appendStreak(double rtt) {
  if (streakCount_ == kMaxStreak) {
    std::copy(streakRtts_.begin() + 1, streakRtts_.end(), streakRtts_.begin());
    streakCount_ -= 1;
  }
  streakRtts_[streakCount_++] = rtt;
}

// Least squares for offset = a + b * (time - x0); measuring from x0 keeps the squared terms small.
// Until the samples span more than kSlopeSpanUs, b stays 0 and a is the plain mean. The intercept
// uses the clamped slope, so the line still passes through the mean point.
std::optional<NodeClockFit::Line> NodeClockFit::line() const {
  if (count_ < kMinLineSamples) return std::nullopt;
  const double n = count_;
  const double x0 = samples_[0].macUs;
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (int i = 0; i < count_; ++i) {
    const double dx = samples_[i].macUs - x0;
    const double y = samples_[i].offsetUs;
    sx += dx;
    sy += y;
    sxy += dx * y;
    sxx += dx * dx;
  }
  double b = 0;
  if (samples_[count_ - 1].macUs - x0 > kSlopeSpanUs) {
    const double d = n * sxx - sx * sx;
    if (d > 0) b = std::clamp((n * sxy - sx * sy) / d, -kMaxSlope, kMaxSlope);
  }
  return Line{(sy - b * sx) / n, b, x0};
}

std::optional<double> NodeClockFit::predictOffset(double atMacUs) const {
  if (count_ == 0) return std::nullopt;
  if (count_ < kMinLineSamples) {
    double sum = 0;
    for (int i = 0; i < count_; ++i) sum += samples_[i].offsetUs;
    return sum / count_;
  }
  auto l = line();
  return l->a + l->b * (atMacUs - l->x0);
}

bool NodeClockFit::locked(double nowMacUs) const {
  if (count_ < kMinLockedSamples) return false;
  // Going 30 s without an accepted sample unlocks the fit however many it holds; beyond that, four
  // samples must be under 60 s old.
  if (!(nowMacUs - lastAcceptUs_ < 30'000'000)) return false;
  int fresh = 0;
  for (int i = 0; i < count_; ++i) fresh += nowMacUs - samples_[i].macUs < 60'000'000 ? 1 : 0;
  return fresh >= 4;
}

std::optional<NodeClockFit::Line> NodeClockFit::coeffs() const {
  if (count_ < kMinLockedSamples) return std::nullopt;
  return line();
}

namespace {

uint64_t macNowUs() { return HostClock::now() / 1000; }

void sleepMicros(int64_t us) {
  timespec ts{time_t(us / 1'000'000), long(us % 1'000'000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

std::optional<NodeClockFit> NodeClockFit::burst(int fd, const sockaddr_in& addr, int count,
                                                const NetNodeSign::Key* key) {
  constexpr int64_t kReceiveTimeoutUs = 150'000;
  constexpr uint64_t kReplyWaitUs = 250'000;
  constexpr uint64_t kBurstLimitUs = 1'200'000;
  constexpr int64_t kPauseUs = 30'000;

  UdpFd::setReceiveTimeout(fd, kReceiveTimeoutUs);
  NodeClockFit fit;
  const uint64_t start = macNowUs();
  std::array<uint8_t, 64> rbuf{};
  int misses = 0;

  for (int i = 0; i < count; ++i) {
    if (macNowUs() - start > kBurstLimitUs) break;
    // Empties late replies to earlier requests before t0 is taken, since t0 also serves to match
    // the reply.
    while (UdpFd::receiveNow(fd, rbuf)) {
    }
    const uint64_t t0 = macNowUs();
    if (key) {
      auto req = NetNodeSign::tims(t0, *key);
      UdpFd::sendTo(fd, addr, req);
    } else {
      auto req = NodeWire::timq(t0);
      UdpFd::sendTo(fd, addr, req);
    }

    bool matched = false;
    NodeWire::TimeReply reply;
    while (macNowUs() < t0 + kReplyWaitUs) {
      auto n = UdpFd::receive(fd, rbuf);
      if (!n) break;  // the receive timed out: a miss
      auto verdict = NodeWire::acceptTimeReply(std::span<const uint8_t>(rbuf.data(), *n), t0, key, &reply);
      if (verdict == NodeWire::ReplyVerdict::accepted) {
        matched = true;
        break;
      }
    }

    if (matched) {
      const uint64_t t3 = macNowUs();
      fit.ingest(double(t0), double(t3), double(reply.recvUs), double(reply.sendUs), double(reply.playoutUs));
      misses = 0;
      sleepMicros(kPauseUs);
    } else {
      // The third miss in a row ends the burst; an answer resets the count even if ingest rejects
      // it.
      if (misses >= 2) break;
      misses += 1;
    }
  }
  // Counts samples still held, not replies: a lower floor or a clock jump can have removed some.
  if (fit.count_ < 3) return std::nullopt;
  return fit;
}
