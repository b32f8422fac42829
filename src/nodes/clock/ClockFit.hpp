#pragma once
// NodeClockFit: the relation between a node's clock and the host's host clock, learnt from
// time-sync round trips. It gates out round trips that queued in the network (a floor on the
// round-trip time), forgets its history when the node's clock jumps and re-bases its floor after
// a lasting path change. It answers the node-minus-host offset at a host time and whether the fit
// is good enough to time packets.
//
// The offset and the rate are fitted together from the start (a weighted least-squares line):
// a node whose crystal runs 100 ppm fast drifts 100 µs a second, so a fit that waited for a long
// history before it took the rate would lag by tens of µs. Each sample weighs by how far its
// round trip queued above the line's quickest (a round trip that queued e µs on one leg moves its
// offset by up to e / 2), and by its age (a 30 s memory, so a slowly warming crystal is followed).
// The rate comes from every sample; the offset only from the fifth of them that queued least
// (at least six), since a leg that keeps queueing shifts every queued sample's offset the same
// way, while a rate from so few samples would swing with their noise. How far the offsets lean
// with their queueing is fitted too (from half the queueing low, all of it on the reply's leg, to
// as much high, all on the request's) and taken out: a reply that leaves its node later than its
// send time says queues on its leg alone, and slow round trips at one end of the line would tilt
// its rate.
// A sample far outside the line's prediction (beyond what its own queueing, the predictions'
// noise and the line's uncertainty allow) is held out of it. A second one on the same side
// whose miss grew by more than the noise allows means the rate changed (a step, as a crystal
// that warms up does): the line then starts again from the first of the two, so a step is taken
// within two round trips and never overshot. Far samples that miss by about the same amount are
// an offset that moved (or a few stamps that were off), not a new rate: only a third one on that
// side moves the line's offset, and its rate is kept. A rate fitted afresh from two such samples
// and the next few would be steep and wrong, and the pair would drift apart for many seconds
// while later round trips pulled it back.
//
// A new floor (a round trip much quicker than any before) drops the samples that queued above it;
// when that leaves fewer than a locked fit holds, the line it had is kept, its uncertainty widened
// by half the floor's fall, and still times packets until the fit holds enough samples near the
// new floor to stand on its own: a playing stream sends nothing untimed, and on a link whose
// round trips spread by milliseconds the first unusually quick one would otherwise silence it for
// as long as eight new samples take to come. The line fitted after a new floor leans towards the
// rate the line had, which its few samples would tell only to tens of ppm.
// Once the fit stands on a line, a round trip far quicker than its floor waits for a second that
// agrees before it becomes the new floor: one that went out on a slow path and came back on a
// quick one (a path that changes back) is quicker than any on the slow path, and taken alone it
// would move the line by half the difference. The two that agree move the held line onto them,
// which is then as uncertain as they differ. A floor that re-bases upwards (the path got slower)
// drops the old path's samples and keeps their line the same way until the new path's relock it.
//
// A plain value with fixed storage (no heap, no locks): the real-time sender pass owns one per
// stream and calls ingest/predictOffset/locked on its thread. burst() runs a quick series of
// round trips on the caller's (normal) thread. All times are µs as doubles.
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "nodes/trust/Session.hpp"

class NodeClockFit {
 public:
  struct Sample {
    double hostUs = 0;     // host time the node took the request (t0 + half the round trip)
    double offsetUs = 0;  // node time minus host time
    double rttUs = 0;     // round trip without the node's turnaround
  };
  struct Line {
    double a = 0;   // offset at x0
    double b = 0;   // slope (µs per µs)
    double x0 = 0;  // host time of the oldest sample
  };

  static constexpr int kMaxSamples = 64;
  static constexpr int kMaxStreak = 120;
  static constexpr double kAcceptWindowUs = 3000;
  static constexpr double kImpossibleRttUs = 500000;
  static constexpr double kJumpUs = 200000;
  // A slope only once the line's samples span more than this (a burst's 1.2 s of round trips
  // is too short to tell a rate from its noise), or after a rate change was seen.
  static constexpr double kSlopeSpanUs = 1'500'000;
  static constexpr double kMaxSlope = 0.0003;
  static constexpr int kMinLineSamples = 4;
  static constexpr int kMinLockedSamples = 8;
  static constexpr int kRebaseWindow = 15;
  static constexpr int kRebaseAgreeing = 5;
  // The weighting: an offset's own noise (µs) beside half its round trip's excess over the
  // floor, and the memory of the line (a sample's weight falls by e each kMemoryUs of age).
  static constexpr double kOffsetNoiseUs = 2;
  static constexpr double kMemoryUs = 30'000'000;
  // How far half the queueing must spread before the offsets' lean with it is taken.
  static constexpr double kLegsPriorUs = 2;
  // The floor's own queueing is read from the quickest round trip and the one this many places
  // above it.
  static constexpr int kFloorSpreadRank = 3;
  // How far a rate is believed before the samples say (µs per s), about none, or after a new
  // floor about the rate the line had.
  static constexpr double kRatePriorPpm = 200;
  // How far the rate is believed after a path got slower, about the rate the held line had.
  static constexpr double kHeldRatePriorPpm = 5;
  // Half the quickest round trips' spread beyond which the link is one whose every packet waits
  // (spreadLink) and no sample is held out as far: the spread from the quickest round trip to the
  // one kSpreadLinkShare of the samples above it (at least kFloorSpreadRank places). A link read
  // so stays so until that half falls below kSpreadLinkUs / 2 with half the samples held.
  static constexpr double kSpreadLinkUs = 50;
  static constexpr double kSpreadLinkShare = 1.0 / 8;
  // The line's offset comes from the quickest kQuickShare of its samples (at least
  // kMinQuickSamples of them).
  static constexpr double kQuickShare = 1.0 / 5;
  static constexpr int kMinQuickSamples = 6;
  // A sample's offset is "far" from the prediction beyond kGateSigmas times the running noise of
  // the predictions (with its own excess and the line's own uncertainty), and never within
  // kMinGateUs.
  static constexpr double kGateSigmas = 5;
  static constexpr double kMinGateUs = 5;
  static constexpr double kInitialNoiseUs = 10;
  static constexpr double kNoiseGain = 0.1;
  // Far samples in a row, on one side and missing by about the same amount, that move the
  // line's offset.
  static constexpr int kOffsetMoveSamples = 3;
  // On a link whose every packet waits, the line's offset is set by each leg's quickest (the
  // kLegRank-th of at least kMinLegSamples samples), not by the quickest round trips'.
  static constexpr int kMinLegSamples = 8;
  static constexpr int kLegRank = 2;
  // A round trip quicker than a standing fit's floor by more than the link's spread (four times
  // half its quickest round trips' spread, at least kMinHeldFallUs) is held until a second, within
  // kFallConfirmUs, agrees with it: a round trip about as quick whose offset is about the same.
  static constexpr double kMinHeldFallUs = 200;
  static constexpr double kFallConfirmUs = 10'000'000;

  // Offers one round trip; true when it became a sample.
  bool ingest(double t0Us, double t3Us, double recvUs, double sendUs, double playoutUs);
  // Predicted node-minus-host offset at a host time: none without samples, the mean of the
  // offsets with 1 to 3, the line's value from 4 on.
  // Constant time: the line is fitted when a sample arrives, not when it is asked.
  std::optional<double> predictOffset(double atHostUs) const;
  // The node time at which a frame whose host time is frameHostUs is to be heard delayUs later
  // (a delay on the host's timeline): the offset is read at the moment of hearing, so that
  // nodes on different clocks hear the frame at the same host instant. None without a prediction.
  std::optional<double> nodeTimeToHear(double frameHostUs, double delayUs) const;
  // At least 8 samples spanning enough to take the line's rate, the last accepted less than 30 s
  // before now and at least 4 samples less than 60 s old; or, across a relock, the line held
  // from before it and the last sample accepted less than 30 s before now. Eight samples of a
  // quick opening may come within a second: a line through them without a rate would drift at
  // the node's skew (100 µs a second at 100 ppm) until the next sample.
  bool locked(double nowHostUs) const;
  // Whether the line held from before a new floor answers (the fit relocks near the new floor).
  bool relocking() const { return bridge_.has_value(); }
  // Whether even the quickest round trips spread by more than kSpreadLinkUs a leg (a link whose
  // every packet waits; see kSpreadLinkUs): each sample then tells the offset only to hundreds of
  // µs.
  bool spreadLink() const { return spreadLink_; }
  // Half the spread of the line's quickest round trips (µs; 0 without a line): how rare round
  // trips that waited on neither leg are.
  double quickSpreadUs() const { return line_ ? spread_.floorHalfUs : 0.0; }
  // How far the prediction at a host time may be off (µs, one standard deviation of the line's
  // own estimate, plus half the floor's fall while a held line answers). None without a line.
  std::optional<double> uncertaintyUs(double atHostUs) const;
  // The line, only with at least 8 samples.
  std::optional<Line> coeffs() const;

  std::span<const Sample> samples() const { return {samples_.data(), std::size_t(count_)}; }
  double rttFloorUs() const { return rttFloorUs_; }
  double playoutUs() const { return playoutUs_; }
  double lastAcceptUs() const { return lastAcceptUs_; }
  int64_t rejected() const { return rejected_; }
  int rejectStreak() const { return rejectStreak_; }

  // A quick fit over an open UDP socket to a node address: up to count round trips ("TIMQ",
  // or the session's sealed "TIMS" when a session is given, accepting only its sealed answer
  // then), 30 ms apart, for at most 1.2 s; ends early after three misses in a row. None unless at
  // least 3 samples came back. Blocks the calling thread; never a real-time thread.
  static std::optional<NodeClockFit> burst(int fd, const sockaddr_in& addr, int count,
                                           const NodeSession::Keys* session);

 private:
  // How far the line itself may be off (µs², from the weights it was fitted with): its offset's
  // variance at the mean time of the round trips that set it, and its rate's ((µs/s)²).
  struct Spread {
    double offsetVar = 0;
    double atUs = 0;
    double rateVar = 0;
    double floorHalfUs = 0;  // half the spread of the quickest round trips
    bool rated = false;      // the rate was taken (the samples span enough, or a step was seen)
    bool link = false;       // the link reads as one whose every packet waits (spreadLink)
    double at(double hostUs) const {
      const double s = (hostUs - atUs) * 1e-6;
      return offsetVar + s * s * rateVar;
    }
  };
  // The line kept across a relock, and how much wider it is than its own estimate says.
  struct Bridge {
    Line line;
    Spread spread;
    double widenUs = 0;
  };
  // A round trip within the floor's window, as the fit takes it.
  struct Candidate {
    double atUs = 0, offsetUs = 0, rttUs = 0, t3Us = 0;
  };
  void accept(const Candidate& c);
  double fallGateUs() const;
  // Whether a round trip this quick waits for a second to agree before it sets a new floor.
  bool holdsFall(double rttUs) const;
  // Holds a far quicker round trip, or takes it and the one held before when the two agree.
  bool confirmFall(const Candidate& c);
  std::optional<Line> fitLine(Spread* spread) const;
  // The steps of fitLine. The samples a line is fitted through: the segment's from first to last
  // (from the host time segmentFrom on), and for the rate also those from rateFirst (rateFrom on).
  struct FitSpan {
    int first = -1, last = -1, rateFirst = -1;
    double segmentFrom = 0, rateFrom = 0;
  };
  // The segment's round trips, quickest first, and the queueing read from them.
  struct FitQueueing {
    std::array<double, kMaxSamples> rtts{};
    int n = 0;
    double rttBase = 0;      // the round trip queueing is counted from
    double floorHalfUs = 0;  // half the spread of the quickest round trips
    // Half a round trip's queueing, and the variance of its sample's offset.
    double half(double rttUs) const { return std::max(0.0, rttUs - rttBase) / 2; }
    double noise(double rttUs) const {
      const double h = half(rttUs) + floorHalfUs;
      return kOffsetNoiseUs * kOffsetNoiseUs + h * h;
    }
  };
  // The weighted sums of the least-squares line, about the newest sample (xr, yr): each group's
  // ([0] before the segment, [1] in it) weight and means, then the centred cross sums.
  struct FitSums {
    std::array<double, kMaxSamples> w{};
    std::array<double, 2> sw{}, sx{}, sy{}, sh{};
    double sxx = 0, sxy = 0, sxh = 0, shh = 0, shy = 0;
    double xr = 0, yr = 0;
  };
  struct FitRate {
    double ppm = 0;        // µs per second
    double precision = 0;  // the inverse variance of the rate, its prior's included
  };
  bool fitUses(int i, double fromUs) const { return !heldOut_[i] && samples_[i].hostUs >= fromUs; }
  std::optional<FitSpan> fitSpan() const;
  FitQueueing fitQueueing(const FitSpan& span) const;
  FitSums fitSums(const FitSpan& span, const FitQueueing& q) const;
  // How far the offsets lean with half their queueing (-1 to 1).
  double fitLegs(const FitSums& s, bool sloped) const;
  // Whether the link reads as one whose every packet waits (see kSpreadLinkUs).
  bool readsSpreadLink(const FitQueueing& q) const;
  FitRate fitRate(const FitSums& s, bool sloped, double legs) const;
  // How far the line's offset is off by the legs' quickest, each read on its own (µs to add).
  double legsLeanUs(int first, int last, const Line& line) const;
  // Keeps the line answering while the fit relocks, its uncertainty widened by widenUs.
  void holdLine(double widenUs);
  // A new floor rttUs below the old one: keeps the line when the samples it drops leave too few.
  void newFloor(double rttUs);
  // A floor re-based up to rttUs (the path got slower): the old path's samples go, the line stays.
  void riseFloor(double rttUs, double nowUs);
  void refit();
  void clearHistory();
  void removeSamplesAbove(double rttLimit);
  void appendSample(const Sample& s, bool heldOut);
  // Sorts an accepted offset against the line's prediction: true when the sample is to be held
  // out of the line (far from it, not yet confirmed by a second).
  bool holdOut(double atHostUs, double offsetUs, double rttUs);
  void appendStreak(double rtt);
  void tryRebase(double nowUs);

  std::array<Sample, kMaxSamples> samples_{};
  std::array<bool, kMaxSamples> heldOut_{};  // kept (they count for locked) but not fitted
  int count_ = 0;
  std::optional<Line> line_;
  Spread spread_;
  std::optional<Bridge> bridge_;
  std::optional<Candidate> pending_;  // a far quicker round trip awaiting a second
  bool spreadLink_ = false;
  // The line uses the samples from this host time on.
  double segmentFromUs_ = std::numeric_limits<double>::lowest();
  bool rateChanged_ = false;   // the segment began at a seen rate change: slope at once
  double rateCentrePpm_ = 0;   // the rate prior's centre: the line's before the last new floor
  // Until this host time the prior is kHeldRatePriorPpm wide (a relock after the path got slower).
  double heldRateUntilUs_ = std::numeric_limits<double>::lowest();
  // The rate uses the samples from this host time on (it moves only at a rate change): an
  // offset that moved starts a new segment for the offset, but the rate still comes from the
  // samples before it as well, each side about its own mean.
  double rateFromUs_ = std::numeric_limits<double>::lowest();
  double noiseVar_ = kInitialNoiseUs * kInitialNoiseUs;
  int farSign_ = 0;            // the side of the last far sample, 0 when the last was near
  int farCount_ = 0;           // far samples in a row on that side
  double farAtUs_ = 0;         // the first of them: when, and by how much it missed
  double farMissUs_ = 0;
  double farHalfUs_ = 0;       // and half its round trip's queueing
  double rttFloorUs_ = std::numeric_limits<double>::max();
  double playoutUs_ = 0;
  double lastAcceptUs_ = 0;
  int64_t rejected_ = 0;
  int rejectStreak_ = 0;
  std::array<double, kMaxStreak> streakRtts_{};
  int streakCount_ = 0;
};
