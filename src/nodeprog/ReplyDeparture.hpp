#pragma once
// ReplyDeparture: how long after the node reads its clock for a time reply's send time the reply
// leaves, as the kernel stamps its departure. The reply then carries the read plus the least
// such delay of the recent replies: the departure it will most likely have, not the moment the
// clock was read. The host times its own requests by their kernel stamps too, so both legs of a
// round trip run from a departure to an arrival, and the time the node spends building and
// sending its reply (several µs, more on a loaded machine) no longer counts on the way back
// only, where it moved the host's fitted offset by half of it.
// A reply that left later than predicted shows a longer round trip, which the host's fit weighs
// down. A reply that left sooner than predicted would look quick and wrong the other way, so
// the prediction is the least delay of a long window (about a minute of replies to one host):
// only a reply quicker than all of those leaves before its predicted departure.
// A plain value owned by the receive thread; allocation-free.
#include <array>

class ReplyDeparture {
 public:
  static constexpr int kWindow = 64;
  // A delay outside this (µs) is a stamp that does not belong to the reply, or a clock that was
  // set between the two reads: not taken.
  static constexpr double kMaxDelayUs = 1000;

  // One reply's delay: its departure stamp minus its clock read (node µs).
  void note(double delayUs);
  // The least delay of the last kWindow replies; 0 before any.
  double predictUs() const;

 private:
  std::array<double, kWindow> delays_{};
  int count_ = 0;
  int next_ = 0;
};
