#include "nodes/clock/TimeRequests.hpp"

bool NodeTimeRequests::quick(double nowUs, const NodeClockFit& fit) const {
  return !fit.locked(nowUs) || fit.relocking() || fit.spreadLink() || fit.quickSpreadUs() > kCleanSpreadUs ||
         nowUs - fit.lastAcceptUs() > kStallUs;
}

bool NodeTimeRequests::spreadOnly(double nowUs, const NodeClockFit& fit) const {
  return fit.locked(nowUs) && !fit.relocking() && !fit.spreadLink() && fit.quickSpreadUs() > kCleanSpreadUs &&
         nowUs - fit.lastAcceptUs() <= kStallUs;
}

double NodeTimeRequests::intervalUs(double nowUs, const NodeClockFit& fit) const {
  if (!quick(nowUs, fit)) return kSteadyIntervalUs;
  if (wide(nowUs, fit)) return kOpeningIntervalUs;
  return fit.locked(nowUs) || fit.rejected() == 0 ? kQuickIntervalUs : kOpeningIntervalUs;
}

bool NodeTimeRequests::wide(double nowUs, const NodeClockFit& fit) const {
  return fit.spreadLink() && fit.locked(nowUs) && !fit.relocking();
}

bool NodeTimeRequests::due(double nowUs, const NodeClockFit& fit) const {
  if (!sentAny_) return true;
  // No interval is shorter than the opening one: within it the fit is not asked which applies
  // (the sender asks at every pass, a thousand times a second).
  static_assert(kOpeningIntervalUs <= kQuickIntervalUs && kQuickIntervalUs <= kSteadyIntervalUs);
  const double since = nowUs - lastSentUs_;
  return since >= kOpeningIntervalUs && since >= intervalUs(nowUs, fit);
}

void NodeTimeRequests::sent(double nowUs, const NodeClockFit& fit) {
  lastQuick_ = quick(nowUs, fit);
  lastIntervalUs_ = intervalUs(nowUs, fit);
  if (!lastQuick_ || groupSent_ >= groupSize_) {
    // A new group (what the last one held was offered by settle before this request).
    groupSent_ = 0;
    held_ = false;
    groupSize_ = wide(nowUs, fit) ? kWideGroupRequests : spreadOnly(nowUs, fit) ? kSpreadGroupRequests : kGroupRequests;
  }
  if (lastQuick_) groupSent_ += 1;
  sentAny_ = true;
  lastSentUs_ = nowUs;
}

bool NodeTimeRequests::replied(NodeClockFit& fit, double t0Us, double t3Us, double recvUs, double sendUs,
                               double playoutUs) {
  if (!lastQuick_) return fit.ingest(t0Us, t3Us, recvUs, sendUs, playoutUs);
  const double rtt = (t3Us - t0Us) - (sendUs - recvUs);
  if (!held_ || rtt < best_.rttUs) {
    best_ = Held{t0Us, t3Us, recvUs, sendUs, playoutUs, rtt};
    held_ = true;
  }
  return false;
}

bool NodeTimeRequests::settle(double nowUs, NodeClockFit& fit) {
  // The group's last request is lost once the next is due. The best is offered then, and not
  // sooner when all four replies came: when the fit takes a sample depends on the schedule
  // alone, not on whether a reply held up somewhere (a stall's) came back within the interval.
  if (!held_ || groupSent_ < groupSize_ || nowUs - lastSentUs_ < lastIntervalUs_) return false;
  return offerHeld(fit);
}

bool NodeTimeRequests::offerHeld(NodeClockFit& fit) {
  held_ = false;
  groupSent_ = groupSize_;  // the group is closed: the next request begins another
  return fit.ingest(best_.t0Us, best_.t3Us, best_.recvUs, best_.sendUs, best_.playoutUs);
}
