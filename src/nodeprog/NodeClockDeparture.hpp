#pragma once
// NodeClockDeparture: when a time reply leaves, estimated at the moment its send time is read.
// A reply carries its send time, read from the node's clock before it is sent; the datagram
// leaves the node some 10-20 µs later (the send call, the kernel's path to the device), and that
// delay wanders by a few µs, at times for many seconds. The host counts the delay as network,
// half of it on each leg, so a node whose send path got quicker or slower for a while would move
// its fitted offset by half the change, and the node beside it would not.
// So the reply's send time is the clock read plus the delay of the quickest of its last kWindow
// replies, each measured from its read to the kernel's send stamp. The host favours the round
// trips that look quickest: a reply that left sooner than the estimate looks quicker than it was
// and is trusted, one that left later looks queued and weighs little. So the estimate follows a
// quicker path at the next reply, and a slower one within kWindow replies; and a reply is seldom
// quicker than the estimate, by little. A minimum over a short window, not over every reply: a
// minimum that is never forgotten only ever falls, and the fit on the host reads the drift of its
// falls as a rate.
// A plain value with fixed storage: the node's receive thread (real-time) owns one.
#include <array>

class NodeClockDeparture {
 public:
  static constexpr int kWindow = 8;
  // Delays measured before the estimate is used: the first sends of a node are slower than the
  // rest (its send path is not in the processor's caches yet), and an estimate from them alone
  // would make the next replies look far quicker than they were.
  static constexpr int kMinMeasured = 3;
  // A measured delay beyond this is a send that waited (the thread lost the processor): it says
  // nothing of the path, and is left out.
  static constexpr double kMaxDelayUs = 1000;

  // The delay (host µs) from a clock read to its reply's departure: 0 before kMinMeasured were
  // measured.
  double delayUs() const { return estimateUs_; }
  // One reply's delay from its clock read to the kernel's send stamp (host µs). False when it was
  // left out (negative or beyond kMaxDelayUs).
  bool note(double delayUs);

 private:
  std::array<double, kWindow> recent_{};
  int count_ = 0;
  int next_ = 0;
  double estimateUs_ = 0;
};
