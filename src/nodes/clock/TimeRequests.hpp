#pragma once
// NodeTimeRequests: when a stream asks its node for the time, and which of the replies its clock
// fit takes. Steady, once locked: one request a second, every reply offered to the fit. Quick,
// until the fit is locked, while it relocks after a new floor, and after a stall (no sample taken
// for kStallUs): a request every kQuickIntervalUs, and of each group of kGroupRequests requests
// only the reply with the quickest round trip is offered (when the group's last request's wait
// is over). An opening whose groups the fit's gate has rejected (a busy link queues every round
// trip of many a group beyond it) asks every kOpeningIntervalUs. On a link where most packets
// wait milliseconds a lone round trip is seldom unqueued, the quickest of four mostly is: at one
// request a second the fit took 14-60 s to hold the eight samples a lock needs there, and a
// stream that sends nothing untimed was silent all that time; quick groups give a sample every
// 0.4 s, each the group's best, and the fit locks within a few seconds. Once locked the rate
// follows how rare the link's unqueued round trips are (kCleanSpreadUs): one a second on a clean
// link; where the quickest round trips spread further, groups of kSpreadGroupRequests every
// 0.1 s, the best of each taken once a second; where every packet waits, wide groups of
// kWideGroupRequests at 20 a second, a sample every 0.4 s, each the best of eight. The fit keeps
// a fixed number of samples: asked faster, it would hold a shorter stretch of time (its rate and
// offset noisier), so the groups grow instead of the samples coming oftener.
//
// A plain value, no allocation: the sender pass owns one per stream (real time); the clock-fit
// simulation of the tests runs the same one on an injected clock. Times are µs on the host clock.
#include "nodes/clock/ClockFit.hpp"

class NodeTimeRequests {
 public:
  static constexpr double kSteadyIntervalUs = 1'000'000;
  static constexpr double kQuickIntervalUs = 100'000;
  // Until the fit locks, once its gate has rejected a group's quickest reply, the groups come
  // twice as fast: on a busy link half the groups of four find every round trip queued beyond
  // the gate, and at one group every 0.4 s the eight samples of a lock took up to 6 s to come
  // (3.8 s at most now, in the tests' simulation). The fit locks only once its samples span
  // enough to take a rate, so the quicker opening does not lock on a line that drifts at the
  // node's skew. A link whose groups pass the gate keeps the 100 ms opening: it locks within
  // 3.2 s as it is.
  static constexpr double kOpeningIntervalUs = 50'000;
  static constexpr int kGroupRequests = 4;
  static constexpr int kWideGroupRequests = 8;
  // Once locked, the link's quickest round trips (half their spread, NodeClockFit::quickSpreadUs)
  // set the rate: within kCleanSpreadUs one request a second; beyond it quick groups of four
  // every 0.1 s; on a link whose every packet waits (NodeClockFit::spreadLink) wide groups of
  // kWideGroupRequests every kOpeningIntervalUs (20 a second, the most a node is asked).
  static constexpr double kCleanSpreadUs = 10;
  static constexpr int kSpreadGroupRequests = 10;
  // No sample taken for this long (three steady requests lost or queued beyond the gate): the
  // link stalled, and the line has drifted by its rate's error since; quick again.
  static constexpr double kStallUs = 3'000'000;

  // Whether the stream asks quickly now.
  bool quick(double nowUs, const NodeClockFit& fit) const;
  // How long after a request the next is due now.
  double intervalUs(double nowUs, const NodeClockFit& fit) const;
  // Whether a request is due at nowUs (the first one at once).
  bool due(double nowUs, const NodeClockFit& fit) const;
  // A request left at nowUs.
  void sent(double nowUs, const NodeClockFit& fit);
  // The reply to the last request (t0 its send time, t3 its arrival, the node's stamps): offered
  // to the fit at once when steady, held as the group's best when quick (settle offers it). True
  // when the fit took a sample now.
  bool replied(NodeClockFit& fit, double t0Us, double t3Us, double recvUs, double sendUs, double playoutUs);
  // Offers the held group's best once its last request's wait is over (call at each request and
  // each pass). True when the fit took a sample.
  bool settle(double nowUs, NodeClockFit& fit);

  double lastSentUs() const { return lastSentUs_; }
  // Whether the groups are wide now: a locked fit on a link whose quickest round trips spread.
  bool wide(double nowUs, const NodeClockFit& fit) const;
  // Whether a locked fit asks in groups only for the spread of its quickest round trips.
  bool spreadOnly(double nowUs, const NodeClockFit& fit) const;

 private:
  struct Held {
    double t0Us = 0, t3Us = 0, recvUs = 0, sendUs = 0, playoutUs = 0;
    double rttUs = 0;
  };
  bool offerHeld(NodeClockFit& fit);

  bool sentAny_ = false;
  double lastSentUs_ = 0;
  bool lastQuick_ = false;
  double lastIntervalUs_ = kQuickIntervalUs;  // the interval in force when the last request left
  int groupSent_ = 0;      // requests of the open group
  int groupSize_ = kGroupRequests;
  bool held_ = false;
  Held best_;
};
