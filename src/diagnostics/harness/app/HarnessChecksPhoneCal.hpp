#pragma once
// The harness check of phone-microphone calibration (H54): the median, the run law of a phone
// run, the offset law (median of phone − host differences, spread floor, sanity bound), the seat
// correction, the settings key of a phone's offset, the WAV reader, and the whole buffer
// analysis over a synthetic programme heard once by the host and once by a phone that starts
// 1.5 s early and hears everything 63 ms late. Main thread (the harness run); pure: nothing is
// written to disk or to the real settings.
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H54 "phone-mic calibration: offset law + buffer analysis".
HarnessSelfTest::Outcome phoneCalibration();

}  // namespace HarnessChecks

// The check's fixtures and its programme analysis, for the tests.
namespace HarnessPhoneCal {

// A 16-bit PCM WAV image at 48 kHz: the header with ch channels and the given bits field, an
// empty "LIST"/"INFO" chunk before "data" when list is set, then every sample as two
// little-endian bytes whatever the bits field says. Throws std::invalid_argument for a field
// value its header slot cannot hold (negative, or too wide).
std::vector<uint8_t> wav(const std::vector<int16_t>& samples, int ch, int bits, bool list);

// The check's noise: a 32-bit linear congruential state from 0x1234567, advanced before each
// sample; the sample is ((state >> 8) × 2^-24 − 0.5) × 0.002.
class Noise {
 public:
  float next();

 private:
  uint32_t state_ = 0x1234567;
};

// The programme's constants (frames at 48 kHz).
inline constexpr double kRate = 48000;
inline constexpr int64_t kProgrammeFrames = 307200;
inline constexpr int64_t kNodeEmit = 172800;
inline constexpr int64_t kPhoneLead = 72000;
inline constexpr int64_t kPhoneFrame0 = 75024;  // the lead plus the phone's 63 ms

// frame0At + 307,200 noise samples with the three wired chirps (× 0.5) and the node's (× 0.4)
// added where they arrive when the programme's frame 0 lies at frame0At. Noise carries on.
std::vector<float> record(Noise& noise, const std::vector<float>& chirp, int64_t frame0At);

// What the analysis of the two recordings found: its failure labels in order and the control
// offset it reports (-1 when the coarse search or the offset law failed).
struct Analysis {
  std::vector<std::string> labels;
  double controlOffsetMs = -1;
};
// The host pass, the phone's control run, the seat run and the silence case.
Analysis analyse(const std::vector<float>& chirp, const std::vector<float>& mac, const std::vector<float>& phone);

}  // namespace HarnessPhoneCal
