#include "nodes/clock/ClockFit.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "platform/UdpSocket.hpp"

bool NodeClockFit::ingest(double t0Us, double t3Us, double recvUs, double sendUs, double playoutUs) {
  if (!(t0Us < t3Us) || !(recvUs <= sendUs)) return false;
  // The node's turnaround is timed on its own clock: on the host's it took 1 + rate times less.
  // A node that answers several ms after the request came (its receive loop wakes on a tick) on
  // a clock 200 ppm fast would otherwise shorten the round trip by a µs or two, and make those
  // round trips look the quickest.
  const double rate = line_ ? line_->b : 0.0;
  const double rtt = (t3Us - t0Us) - (sendUs - recvUs) / (1 + rate);
  if (!(rtt >= 0 && rtt < kImpossibleRttUs)) return false;
  if (playoutUs > 0) playoutUs_ = playoutUs;

  const double atUs = t0Us + rtt / 2;
  const Candidate c{atUs, recvUs - atUs, rtt, t3Us};
  if (rtt < rttFloorUs_) {
    if (holdsFall(rtt)) return confirmFall(c);
    pending_.reset();
    newFloor(rtt);
  }

  if (rtt <= rttFloorUs_ + kAcceptWindowUs) {
    accept(c);
    return true;
  }

  rejected_ += 1;
  rejectStreak_ += 1;
  appendStreak(rtt);
  if (rejectStreak_ >= kRebaseWindow) tryRebase(atUs);
  return false;
}

void NodeClockFit::accept(const Candidate& c) {
  rejectStreak_ = 0;
  streakCount_ = 0;
  // The offset is the one of the moment the node took the request (half the round trip after
  // t0), not of the reply's arrival: the turnaround between them moves a skewed node's offset by
  // rate × turnaround.
  if (auto predicted = predictOffset(c.atUs); predicted && std::fabs(c.offsetUs - *predicted) > kJumpUs) {
    clearHistory();  // the node's clock jumped (a reboot): start again from this sample
  }
  const bool held = holdOut(c.atUs, c.offsetUs, c.rttUs);
  appendSample({c.atUs, c.offsetUs, c.rttUs}, held);
  refit();
  if (count_ >= kMinLockedSamples) bridge_.reset();  // relocked near the new floor
  lastAcceptUs_ = c.t3Us;
}

double NodeClockFit::fallGateUs() const { return std::max(kMinHeldFallUs, 4 * spread_.floorHalfUs); }

bool NodeClockFit::holdsFall(double rttUs) const {
  // Only a fit that stands on a line has one to keep; an opening takes each quicker round trip.
  const bool standing = bridge_.has_value() || (count_ >= kMinLockedSamples && line_ && spread_.rated);
  return standing && rttFloorUs_ - rttUs > fallGateUs();
}

bool NodeClockFit::confirmFall(const Candidate& c) {
  const double gate = fallGateUs();
  const bool agrees = pending_ && c.atUs - pending_->atUs <= kFallConfirmUs &&
                      std::fabs(c.rttUs - pending_->rttUs) <= gate &&
                      std::fabs(c.offsetUs - pending_->offsetUs) <= gate / 2;
  if (!agrees) {
    // A lone round trip far quicker than the floor may have gone out on one path and come back on
    // another (a path that changes back): its offset is off by half the difference. It waits for
    // a second that tells the same.
    pending_ = c;
    return false;
  }
  const Candidate first = *pending_;
  pending_.reset();
  newFloor(std::min(first.rttUs, c.rttUs));
  if (bridge_) {
    // The two quick round trips tell the offset better than the slower ones the held line rests
    // on: it moves onto them, and is as uncertain as they differ (not by half the fall: a path
    // that got quicker on both legs leaves the line where it was, and the clock figure would
    // otherwise show milliseconds for the seconds of the relock).
    Line& held = bridge_->line;
    const double missFirst = first.offsetUs - (held.a + held.b * (first.atUs - held.x0));
    const double missNow = c.offsetUs - (held.a + held.b * (c.atUs - held.x0));
    held.a += (missFirst + missNow) / 2;
    bridge_->widenUs = std::fabs(missFirst - missNow) / 2;
  }
  if (first.rttUs <= rttFloorUs_ + kAcceptWindowUs) accept(first);
  accept(c);
  return true;
}

void NodeClockFit::holdLine(double widenUs) {
  // The rate the line had is known far better than the few samples a fall leaves can tell it:
  // the line fitted after it leans towards that rate, not towards none (fitLine's prior).
  if (!bridge_ && count_ >= kMinLockedSamples && line_ && spread_.rated) rateCentrePpm_ = line_->b * 1e6;
  if (bridge_) {
    bridge_->widenUs += widenUs;  // a second change while relocking: the held line is looser still
  } else if (count_ >= kMinLockedSamples && line_) {
    bridge_ = Bridge{*line_, spread_, widenUs};
  }
}

void NodeClockFit::newFloor(double rttUs) {
  const bool first = rttFloorUs_ == std::numeric_limits<double>::max();
  const double fallUs = first ? 0.0 : rttFloorUs_ - rttUs;
  holdLine(fallUs / 2);
  rttFloorUs_ = rttUs;
  removeSamplesAbove(rttUs + kAcceptWindowUs);
  if (count_ >= kMinLockedSamples) bridge_.reset();
}

void NodeClockFit::tryRebase(double nowUs) {
  const int from = std::max(0, streakCount_ - kRebaseWindow);
  double m = std::numeric_limits<double>::max();
  for (int i = from; i < streakCount_; ++i) m = std::min(m, streakRtts_[i]);
  int near = 0;
  for (int i = from; i < streakCount_; ++i) near += streakRtts_[i] <= m + kAcceptWindowUs ? 1 : 0;
  double floorUs;
  if (near >= kRebaseAgreeing) {
    floorUs = m;  // a lasting path change: the network got slower
  } else if (rejectStreak_ >= kMaxStreak) {
    floorUs = std::numeric_limits<double>::max();
    for (int i = 0; i < streakCount_; ++i) floorUs = std::min(floorUs, streakRtts_[i]);
  } else {
    return;
  }
  rejectStreak_ = 0;
  streakCount_ = 0;
  riseFloor(floorUs, nowUs);
}

void NodeClockFit::riseFloor(double rttUs, double nowUs) {
  // The samples were taken on the old path: on the slower one each would count as the quickest
  // and weigh most, and a line through both paths' samples leans by whatever sets them apart.
  // The line they gave answers (a node's clock does not move with the path) until the fit holds
  // enough samples of the new path to stand on its own.
  // The relock's few samples, each as queued as the new path makes it, would tell the rate only
  // to tens of ppm: for a memory's length its line leans on the held line's rate as on a
  // measurement of it (kHeldRatePriorPpm).
  holdLine(0);
  if (bridge_) heldRateUntilUs_ = nowUs + kMemoryUs;
  rttFloorUs_ = rttUs;
  pending_.reset();
  count_ = 0;
  segmentFromUs_ = std::numeric_limits<double>::lowest();
  rateFromUs_ = std::numeric_limits<double>::lowest();
  rateChanged_ = false;
  farSign_ = 0;
  farCount_ = 0;
  refit();
}

bool NodeClockFit::holdOut(double atHostUs, double offsetUs, double rttUs) {
  // On a link whose quickest round trips spread by more than kSpreadLinkUs every sample is off by
  // about as much, one leg against the other: a miss tells no step of rate or offset from that
  // noise, and the line takes every sample at its weight.
  if (!line_ || count_ < kMinLineSamples || spreadLink_) {
    farSign_ = 0;
    farCount_ = 0;
    return false;
  }
  const double innovation = offsetUs - (line_->a + line_->b * (atHostUs - line_->x0));
  const double half = std::max(0.0, rttUs - rttFloorUs_) / 2 + spread_.floorHalfUs;
  // The line's own uncertainty widens the gate: while it rests on a few round trips that queued
  // (an opening on a busy link), its prediction may be tens of µs off, and a quick round trip that
  // tells the truth would otherwise be held out as far, with the line kept where it was wrong
  // until two more such round trips came.
  const double gate =
      std::max(kMinGateUs, kGateSigmas * std::sqrt(noiseVar_ + half * half + spread_.at(atHostUs)));
  if (std::fabs(innovation) <= gate) {
    // A round trip that queued says little about the line (its gate is wide): it neither
    // teaches the noise nor clears a far sample that waits for confirmation. The noise learns
    // at most a doubling of its deviation per sample, so a growing miss (a rate step) cannot
    // widen the gate as fast as it grows.
    if (half * half <= noiseVar_) {
      noiseVar_ += kNoiseGain * (std::min(innovation * innovation, 4 * noiseVar_) - noiseVar_);
      farSign_ = 0;
      farCount_ = 0;
    }
    return false;
  }
  const int sign = innovation > 0 ? 1 : -1;
  if (sign != farSign_) {
    // One far sample may be a glitch: held out until the next ones tell.
    farSign_ = sign;
    farCount_ = 1;
    farAtUs_ = atHostUs;
    farMissUs_ = innovation;
    farHalfUs_ = half;
    return true;
  }
  // Another far sample on the same side. A miss that grew since the first by more than the two
  // samples' noise is a new rate, set in between the line's newest near sample and the first
  // far one: the line starts again from the first far sample, its rate too.
  const double grown = (innovation - farMissUs_) * sign;
  const double growthGate =
      std::max(kMinGateUs, kGateSigmas * std::sqrt(2 * noiseVar_ + half * half + farHalfUs_ * farHalfUs_));
  if (grown > growthGate) {
    segmentFromUs_ = farAtUs_;
    rateFromUs_ = farAtUs_;
    rateChanged_ = true;
  } else if (++farCount_ < kOffsetMoveSamples) {
    return true;
  } else {
    // A lasting miss of about the same size: the offset moved, the rate did not.
    segmentFromUs_ = farAtUs_;
  }
  for (int i = 0; i < count_; ++i) heldOut_[i] = heldOut_[i] && samples_[i].hostUs < farAtUs_;
  farSign_ = 0;
  farCount_ = 0;
  return false;
}

void NodeClockFit::clearHistory() {
  count_ = 0;
  line_.reset();
  bridge_.reset();  // a jumped clock: the old line is wrong by the jump
  segmentFromUs_ = std::numeric_limits<double>::lowest();
  rateFromUs_ = std::numeric_limits<double>::lowest();
  rateChanged_ = false;
  rateCentrePpm_ = 0;
  heldRateUntilUs_ = std::numeric_limits<double>::lowest();
  farSign_ = 0;
  farCount_ = 0;
  pending_.reset();
}

void NodeClockFit::removeSamplesAbove(double rttLimit) {
  int kept = 0;
  for (int i = 0; i < count_; ++i) {
    if (samples_[i].rttUs <= rttLimit) {
      heldOut_[kept] = heldOut_[i];
      samples_[kept++] = samples_[i];
    }
  }
  count_ = kept;
  refit();
}

void NodeClockFit::appendSample(const Sample& s, bool heldOut) {
  if (count_ == kMaxSamples) {
    std::copy(samples_.begin() + 1, samples_.end(), samples_.begin());
    std::copy(heldOut_.begin() + 1, heldOut_.end(), heldOut_.begin());
    count_ -= 1;
  }
  heldOut_[count_] = heldOut;
  samples_[count_++] = s;
}

void NodeClockFit::appendStreak(double rtt) {
  if (streakCount_ == kMaxStreak) {
    std::copy(streakRtts_.begin() + 1, streakRtts_.end(), streakRtts_.begin());
    streakCount_ -= 1;
  }
  streakRtts_[streakCount_++] = rtt;
}

void NodeClockFit::refit() {
  line_ = fitLine(&spread_);
  if (line_) spreadLink_ = spread_.link;
}

std::optional<NodeClockFit::Line> NodeClockFit::fitLine(Spread* spread) const {
  *spread = Spread{};
  if (count_ < kMinLineSamples) return std::nullopt;
  const std::optional<FitSpan> span = fitSpan();
  if (!span) return std::nullopt;
  const FitQueueing q = fitQueueing(*span);
  const FitSums s = fitSums(*span, q);
  const bool sloped = (rateChanged_ || s.xr - samples_[span->rateFirst].hostUs > kSlopeSpanUs) && s.sxx > 0;
  const bool spreadLink = readsSpreadLink(q);
  const double legs = spreadLink ? 0.0 : fitLegs(s, sloped);
  const FitRate rate = fitRate(s, sloped, legs);
  const double ppm = rate.ppm;
  // The rate comes from every sample (a queue shifts offsets, hardly their trend); the offset
  // only from the round trips that queued least. A queue on one leg shifts a sample's offset by
  // half its wait, always the same way while the same leg queues, so an offset weighed over
  // every sample leans towards the queued ones, and more so as its quickest samples age.
  const int keep = std::max(std::min(q.n, kMinQuickSamples), int(double(q.n) * kQuickShare));
  const double rttLimit = q.rtts[std::size_t(keep - 1)];
  double qw = 0, qy = 0, qx = 0;
  for (int i = span->first; i <= span->last; ++i) {
    if (!fitUses(i, span->segmentFrom) || samples_[i].rttUs > rttLimit) continue;
    qw += s.w[i];
    qx += s.w[i] * (samples_[i].hostUs - s.xr);
    const Sample& k = samples_[i];
    qy += s.w[i] * (k.offsetUs - s.yr - ppm * (k.hostUs - s.xr) * 1e-6 - legs * q.half(k.rttUs));
  }
  // The weights are inverse variances: the line's offset is known to 1 / Σw about the quick
  // round trips' mean time, its rate to 1 / Σw·dx².
  *spread = Spread{1 / qw, s.xr + qx / qw, sloped ? 1 / rate.precision : 0.0, q.floorHalfUs, sloped, spreadLink};
  const double x0 = span->segmentFrom;
  double a = s.yr + qy / qw + ppm * (x0 - s.xr) * 1e-6;
  if (spreadLink) a += legsLeanUs(span->first, span->last, Line{a, ppm * 1e-6, x0});
  return Line{a, ppm * 1e-6, x0};
}

std::optional<NodeClockFit::FitSpan> NodeClockFit::fitSpan() const {
  // The samples of the current segment that are not held out; all of those when the segment
  // has none left (a new floor dropped them).
  int first = -1, last = -1;
  double from = segmentFromUs_;
  for (int pass = 0; pass < 2 && last < 0; ++pass, from = std::numeric_limits<double>::lowest()) {
    for (int i = 0; i < count_; ++i) {
      if (heldOut_[i] || samples_[i].hostUs < from) continue;
      if (first < 0) first = i;
      last = i;
    }
  }
  if (last < 0) return std::nullopt;
  // The offset comes from the segment's samples; the rate from those and, when the segment began
  // at an offset that moved rather than at a new rate, the samples before it too, each side
  // about its own mean (one rate, two offsets).
  const double segmentFrom = samples_[first].hostUs;
  const double rateFrom = std::min(rateFromUs_, segmentFrom);
  int rateFirst = first;
  for (int i = 0; i < first; ++i) {
    if (fitUses(i, rateFrom)) {
      rateFirst = i;
      break;
    }
  }
  return FitSpan{first, last, rateFirst, segmentFrom, rateFrom};
}

NodeClockFit::FitQueueing NodeClockFit::fitQueueing(const FitSpan& span) const {
  // The segment's round trips, quickest first; a sample's queueing is counted from the quickest.
  // With the lean fitted, the quickest round trip is the one whose offset leans least, so the few
  // quick round trips of an opening weigh most and the line's offset rests on them. The cost: a
  // single reply that left sooner than its node expected pulls the line by half its lead while it
  // is the quickest.
  FitQueueing q;
  for (int i = span.first; i <= span.last; ++i)
    if (fitUses(i, span.segmentFrom)) q.rtts[std::size_t(q.n++)] = samples_[i].rttUs;
  std::sort(q.rtts.begin(), q.rtts.begin() + q.n);
  q.rttBase = std::max(rttFloorUs_, q.rtts[0]);
  // How far the floor itself may have queued: on a link whose every packet waits, even the
  // quickest round trip waited on both legs, unevenly, and its offset is off by up to half of
  // that. The spread of the few quickest round trips measures it (tens of µs where quick
  // packets pass straight, hundreds where every leg waits), and each sample's noise holds it
  // beside its own queueing: a link whose quick round trips spread by milliseconds is not read
  // to the µs, its rate is taken only as the span of the samples allows, and its uncertainty
  // says so.
  q.floorHalfUs = (q.rtts[std::size_t(std::min(q.n - 1, kFloorSpreadRank))] - q.rtts[0]) / 2;
  return q;
}

NodeClockFit::FitSums NodeClockFit::fitSums(const FitSpan& span, const FitQueueing& q) const {
  // Seconds and µs relative to the newest sample, so that the sums hold no large numbers.
  FitSums s;
  s.xr = samples_[span.last].hostUs;
  s.yr = samples_[span.last].offsetUs;
  for (int i = span.rateFirst; i <= span.last; ++i) {
    if (!fitUses(i, span.rateFrom)) continue;
    s.w[i] = std::exp((samples_[i].hostUs - s.xr) / kMemoryUs) / q.noise(samples_[i].rttUs);
    const std::size_t g = fitUses(i, span.segmentFrom) ? 1 : 0;
    s.sw[g] += s.w[i];
    s.sx[g] += s.w[i] * (samples_[i].hostUs - s.xr) * 1e-6;
    s.sy[g] += s.w[i] * (samples_[i].offsetUs - s.yr);
    s.sh[g] += s.w[i] * q.half(samples_[i].rttUs);
  }
  // The offset is fitted against time and against half the queueing together: offset = a +
  // rate × time + legs × half. A queue on the reply's leg alone (a node whose reply left later
  // than its send time says) puts each sample's offset half its queueing low (legs -1), one on
  // the request's leg alone puts it as much high (+1), queues on both legs alike leave it (0).
  // Fitted, the lean is taken out of every sample: a few slow round trips at one end of the
  // line would otherwise tilt its rate, the same way, for as long as they are kept.
  for (int i = span.rateFirst; i <= span.last; ++i) {
    if (!fitUses(i, span.rateFrom)) continue;
    const std::size_t g = fitUses(i, span.segmentFrom) ? 1 : 0;
    const double dx = (samples_[i].hostUs - s.xr) * 1e-6 - s.sx[g] / s.sw[g];
    const double dh = q.half(samples_[i].rttUs) - s.sh[g] / s.sw[g];
    const double dy = samples_[i].offsetUs - s.yr - s.sy[g] / s.sw[g];
    s.sxx += s.w[i] * dx * dx;
    s.sxy += s.w[i] * dx * dy;
    s.sxh += s.w[i] * dx * dh;
    s.shh += s.w[i] * dh * dh;
    s.shy += s.w[i] * dh * dy;
  }
  return s;
}

double NodeClockFit::fitLegs(const FitSums& s, bool sloped) const {
  // The lean is taken only as far as the queueing spreads beyond an offset's own noise: round
  // trips that differ by a few µs tell nothing of which leg queued.
  const double shh = s.shh + (s.sw[0] + s.sw[1]) * kLegsPriorUs * kLegsPriorUs;
  const double det = s.sxx * shh - s.sxh * s.sxh;
  double legs = 0;
  if (!sloped) legs = s.shy / shh;
  else if (det > 0) legs = (s.sxx * s.shy - s.sxh * s.sxy) / det;
  return std::clamp(legs, -1.0, 1.0);
}

bool NodeClockFit::readsSpreadLink(const FitQueueing& q) const {
  // Where even the quickest round trips spread by more than kSpreadLinkUs, the legs' lean is lost
  // in their noise, and a lean fitted from it would pass into the rate wherever the queueing
  // changes along the line (quick groups in the opening, single round trips after it).
  //
  // Whether the link is such a one is read from the quickest eighth of the samples, not from the
  // four quickest alone: where every leg waits, the quickest of many round trips come ever closer
  // together (on the queued profile their half spread is 14-250 µs once 64 samples are held,
  // about the bound), and a fit that read the link by them took it at each dip for one whose
  // quick packets pass straight: it went back to one request a second, held its far samples out
  // and rode a rate up to 40 ppm off for 20 s. The eighth's half spread is 34 µs and more there
  // (54 at its 1st percentile), under 10 µs at home and when busy in 99 readings of 100. Once read
  // so, the link stays so while the fit holds fewer than half its samples (an opening, a new
  // floor) and until the eighth's half spread falls below half the bound.
  const int n = q.n;
  const double shareHalfUs =
      (q.rtts[std::size_t(std::min(n - 1, std::max(kFloorSpreadRank, int(double(n) * kSpreadLinkShare))))] - q.rtts[0]) / 2;
  return spreadLink_ ? shareHalfUs >= kSpreadLinkUs / 2 || n < kMaxSamples / 2 : shareHalfUs > kSpreadLinkUs;
}

NodeClockFit::FitRate NodeClockFit::fitRate(const FitSums& s, bool sloped, double legs) const {
  // The rate leans no further than the evidence: a prior of kRatePriorPpm about 0 (crystals
  // stay within it), which a line through µs-exact round trips outweighs at once, while one
  // through round trips that spread by milliseconds takes their rate only as its span grows.
  // After a new floor dropped the samples of a line that had a rate, the prior is about that
  // rate: on such a link the eight samples of a relock, a few seconds of them, would otherwise
  // set a rate near none, 80 ppm off a node 100 ppm fast, and the pair 300-500 µs apart for
  // seconds after a relock whose held line had kept it within 12 µs.
  const double priorPpm = s.xr < heldRateUntilUs_ ? kHeldRatePriorPpm : kRatePriorPpm;
  const double priorPrecision = 1 / (priorPpm * priorPpm);
  FitRate rate{rateCentrePpm_, s.sxx + priorPrecision};  // µs per second
  if (sloped)
    rate.ppm = std::clamp((s.sxy - legs * s.sxh + rateCentrePpm_ * priorPrecision) / rate.precision,
                          -kMaxSlope * 1e6, kMaxSlope * 1e6);
  return rate;
}

double NodeClockFit::legsLeanUs(int first, int last, const Line& line) const {
  // Each leg read on its own. Against the line, a sample's legs took rtt/2 + e and rtt/2 − e
  // (e its offset's miss), each plus how far the line's offset is off (on the request's leg
  // minus, the reply's plus). The quickest of each leg is about the path's own delay, the same
  // both ways; where one leg keeps queueing (requests behind the audio on a path that ignores
  // their mark) the quickest round trips still carry part of its queue, and their offsets lean
  // by half of it. The legs' quickest, each from its own round trips, tell the line's offset
  // apart from that lean: it is off by half their difference. The kLegRank-th quickest of each,
  // so that one reply that left early moves nothing.
  std::array<double, kMaxSamples> out{}, back{};
  int n = 0;
  for (int i = first; i <= last; ++i) {
    if (heldOut_[i] || samples_[i].hostUs < samples_[first].hostUs) continue;
    const double e = samples_[i].offsetUs - (line.a + line.b * (samples_[i].hostUs - line.x0));
    out[std::size_t(n)] = samples_[i].rttUs / 2 + e;
    back[std::size_t(n++)] = samples_[i].rttUs / 2 - e;
  }
  if (n < kMinLegSamples) return 0;
  const auto rank = std::size_t(std::min(n - 1, kLegRank - 1));
  std::nth_element(out.begin(), out.begin() + long(rank), out.begin() + n);
  std::nth_element(back.begin(), back.begin() + long(rank), back.begin() + n);
  return (out[rank] - back[rank]) / 2;
}

std::optional<double> NodeClockFit::predictOffset(double atHostUs) const {
  if (bridge_) return bridge_->line.a + bridge_->line.b * (atHostUs - bridge_->line.x0);
  if (count_ == 0) return std::nullopt;
  if (count_ < kMinLineSamples) {
    double sum = 0;
    for (int i = 0; i < count_; ++i) sum += samples_[i].offsetUs;
    return sum / count_;
  }
  if (!line_) return std::nullopt;
  return line_->a + line_->b * (atHostUs - line_->x0);
}

std::optional<double> NodeClockFit::nodeTimeToHear(double frameHostUs, double delayUs) const {
  const double heard = frameHostUs + delayUs;
  const auto offset = predictOffset(heard);
  if (!offset) return std::nullopt;
  return heard + *offset;
}

std::optional<double> NodeClockFit::uncertaintyUs(double atHostUs) const {
  if (bridge_) return std::sqrt(bridge_->spread.at(atHostUs)) + bridge_->widenUs;
  if (!line_ || count_ < kMinLineSamples) return std::nullopt;
  return std::sqrt(spread_.at(atHostUs));
}

bool NodeClockFit::locked(double nowHostUs) const {
  if (bridge_) return nowHostUs - lastAcceptUs_ < 30'000'000;
  if (count_ < kMinLockedSamples || !line_ || !spread_.rated) return false;
  if (!(nowHostUs - lastAcceptUs_ < 30'000'000)) return false;
  int fresh = 0;
  for (int i = 0; i < count_; ++i) fresh += nowHostUs - samples_[i].hostUs < 60'000'000 ? 1 : 0;
  return fresh >= 4;
}

std::optional<NodeClockFit::Line> NodeClockFit::coeffs() const {
  if (count_ < kMinLockedSamples) return std::nullopt;
  return line_;
}

namespace {

uint64_t hostNowUs() { return HostClock::now() / 1000; }

void sleepMicros(int64_t us) {
  timespec ts{time_t(us / 1'000'000), long(us % 1'000'000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

std::optional<NodeClockFit> NodeClockFit::burst(int fd, const sockaddr_in& addr, int count,
                                                const NodeSession::Keys* session) {
  constexpr int64_t kReceiveTimeoutUs = 150'000;
  constexpr uint64_t kReplyWaitUs = 250'000;
  constexpr uint64_t kBurstLimitUs = 1'200'000;
  constexpr int64_t kPauseUs = 30'000;

  UdpFd::setReceiveTimeout(fd, kReceiveTimeoutUs);
  NodeClockFit fit;
  const uint64_t start = hostNowUs();
  std::array<uint8_t, 64> rbuf{};
  int misses = 0;

  for (int i = 0; i < count; ++i) {
    if (hostNowUs() - start > kBurstLimitUs) break;
    while (UdpFd::receiveNow(fd, rbuf)) {
    }
    const uint64_t t0 = hostNowUs();
    const uint64_t requestCount = session ? NodeSession::nextCount() : 0;
    if (session) {
      auto req = NodeSession::tims(t0, requestCount, *session);
      UdpFd::sendTo(fd, addr, req);
    } else {
      auto req = NodeWire::timq(t0);
      UdpFd::sendTo(fd, addr, req);
    }

    bool matched = false;
    NodeWire::TimeReply reply;
    while (hostNowUs() < t0 + kReplyWaitUs) {
      auto n = UdpFd::receive(fd, rbuf);
      if (!n) break;  // the receive timed out: a miss
      const auto bytes = std::span<uint8_t>(rbuf.data(), *n);
      auto verdict = session ? NodeSession::acceptTimeReply(bytes, t0, requestCount, *session, &reply)
                             : NodeWire::acceptTimeReply(bytes, t0, nullptr, &reply);
      if (verdict == NodeWire::ReplyVerdict::accepted) {
        matched = true;
        break;
      }
    }

    if (matched) {
      const uint64_t t3 = hostNowUs();
      fit.ingest(double(t0), double(t3), double(reply.recvUs), double(reply.sendUs), double(reply.playoutUs));
      misses = 0;
      sleepMicros(kPauseUs);
    } else {
      if (misses >= 2) break;
      misses += 1;
    }
  }
  if (fit.count_ < 3) return std::nullopt;
  return fit;
}
