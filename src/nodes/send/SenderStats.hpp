#pragma once
// The figures a node stream keeps about its own sending: whether its thread got real-time
// scheduling, how late its 1 ms wakes come (a 100 µs histogram), and the statistics window the
// Engineer panel shows. Plain values with fixed storage: the sender and hub threads fill them
// without allocating; other threads read copies taken under the sender's lock.
#include <array>
#include <cstdint>
#include <string>

namespace NetNodeSenderFigures {

// Whether the thread that runs a stream's passes got real-time scheduling.
struct RTState {
  enum class Kind { refused, unknown, granted };
  Kind kind = Kind::unknown;
  int32_t code = 0;  // refused only: the system's refusal code (−1: the read-back disagreed)

  static RTState unknown() { return {Kind::unknown, 0}; }
  static RTState granted() { return {Kind::granted, 0}; }
  static RTState refused(int32_t code) { return {Kind::refused, code}; }

  // "real-time", "off" or "refused (kern <code>)". Normal threads only (builds a text).
  std::string label() const;
  // The real-time state bits of the loop word: 0x20 unknown, 0x28 granted, 0x30 refused with
  // the code in bits 32-63.
  uint64_t loopWordBits() const;
  bool operator==(const RTState&) const = default;
};

// Wake lateness in 100 µs buckets; bucket 100 holds everything from 10 ms up.
struct LateHistogram {
  static constexpr int kBuckets = 101;
  std::array<int32_t, kBuckets> counts{};
  int64_t count = 0;
  double maxUs = 0;

  void add(double us);
  // The 99th percentile as the upper edge of its bucket (the maximum for the overflow bucket);
  // 0 without wakes.
  double p99Us() const;
  void reset();
};

// One stream's statistics window.
struct Stats {
  double lateP99Ms = 0;
  double lateMaxMs = 0;
  double lateMaxEverMs = 0;
  int64_t windowWakes = 0;
  int64_t sendsLate = 0;
  int64_t catchUps = 0;
  int maxBurst = 0;
  int64_t sendErrs = 0;
  // Datagrams the socket's full send buffer refused (also in sendErrs), and packets dropped
  // unsent while the stream waited for its buffer to drain: the node's link is congested.
  int64_t sendsRefused = 0;
  int64_t sendsDropped = 0;
  // Reads of the time socket (one system call each), and time requests sent.
  int64_t timeReads = 0;
  int64_t timeRequests = 0;
  // Datagrams refused because the node's network was unreachable or down (also in sendErrs),
  // and system calls the stream's audio sends made of its own (on the hub with a send ring: only
  // those beyond the slot's one send).
  int64_t sendsUnreachable = 0;
  int64_t sendCalls = 0;
  RTState rt;
  int windows = 0;
};

// What one send pass found.
enum class PassVerdict {
  drained,  // every due packet went out; the pass may run again at once
  wait,     // nothing (more) is due now; sleep until the next millisecond
  stop,     // the stream's generation is over
};

}  // namespace NetNodeSenderFigures
