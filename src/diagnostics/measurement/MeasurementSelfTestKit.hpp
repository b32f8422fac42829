#pragma once
// What the measurement self-test's check groups share: the sample rate of their synthetic
// signals, the report they add numbered lines to, and the two signal builders more than one
// group uses. Each group lives in its own Measurement*Checks.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Settings;

namespace MeasurementSelfTest {

constexpr double kSelfTestFs = 48000;

using Signal = std::vector<float>;

// The report: a header, one line per check, and the result line counting passes.
struct Report {
  std::vector<std::string> lines{"Measurement offline self-test (twk.py calibrate/tune DSP)"};
  int passed = 0;

  void add(int number, const std::string& title, bool pass, const std::string& detail);
  std::string text() const;
};

// n samples of seeded white noise at the given peak amplitude.
Signal noise(std::size_t n, uint64_t seed, float amplitude);
// g x t added into x from sample m, clipped at x's end.
void addAt(Signal& x, const Signal& t, std::size_t m, float g);

// The check groups, each adding its lines in check-number order.
void responseChecks(Report& r);                          // 1 to 4
void syncChecks(Report& r);                              // 5 to 11, 13 and 14
void sweepChecks(Report& r);                             // 15 to 17
void tuneChecks(Report& r, const Settings& settings);    // 18 to 20
void arrayChecks(Report& r);                             // 21 to 27

}  // namespace MeasurementSelfTest
