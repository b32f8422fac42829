#pragma once
// AnswerRateLimit: a token bucket per source address for the node's answers to status, time
// and interface-map requests. A UDP request's source can be forged, so without a limit the node would send
// whoever is named there many times the bytes asked with (512 for a 4-byte STAT): a reflector.
// The host's own polling stays far inside the bucket.
//
// A fixed table, no allocation and no lock: the receive thread alone uses it.
#include <array>
#include <cstdint>

class AnswerRateLimit {
 public:
  // Answers a source may get at once, and how many it earns back each second. The host asks at
  // most about 7 a second (time requests every 0.2 s while a sender locks on, status polls) and
  // 8 at once for a measurement burst.
  static constexpr double kBurst = 32;
  static constexpr double kPerSecond = 16;
  // Sources remembered at once; a new one takes the place of the one heard from longest ago.
  static constexpr std::size_t kSources = 64;

  // Whether a request from ipv4 at nowNs (a monotonic clock) may be answered; takes a token when
  // it may.
  bool allow(uint32_t ipv4, uint64_t nowNs);

 private:
  struct Bucket {
    uint32_t ipv4 = 0;
    bool used = false;
    double tokens = 0;
    uint64_t lastNs = 0;
  };
  std::array<Bucket, kSources> buckets_{};
};
