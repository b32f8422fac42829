#pragma once
// ExtractionSelfTest: the offline self-test of the extraction bus (nine fixed synthetic checks,
// one PASS/FAIL line each and a closing "RESULT: p/9" line; printed by ENGINE_TEST after the
// render-core report) and its diagnosis (figures only; printed by EXTRACT_DIAG). Both build
// their own buses, run synchronously on the calling thread, keep no state and allocate freely.
#include <cstdint>
#include <string>
#include <vector>

namespace ExtractionSelfTest {

// The self-test report: one line per check, then the RESULT line (no trailing line feed).
std::string run();
// The diagnosis report (no trailing line feed).
std::string diag();

// Helpers shared by the two reports (exposed for tests).
struct Lanes {
  std::vector<float> sl, sr, c;
};
// A fresh bus fed in blocks of `block` frames at separation sep; the L, R and C lanes.
Lanes runBus(const std::vector<float>& l, const std::vector<float>& r, float sep, int block);
// xorshift64 white noise in [-amp, amp).
std::vector<float> noise(int n, uint64_t seed, float amp);
// C-lane level in dB from the first 512-frame block that starts after one second.
double centreEnergyDB(const std::vector<float>& l, const std::vector<float>& r, float sep);

}  // namespace ExtractionSelfTest
