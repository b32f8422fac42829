#pragma once
// The conventions the separation evaluation pass and the sweeps share (see SeparationEval.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class SepBusProbe;

namespace SepEval::detail {

// The seeds of the synthetic ambience and applause stems of the separation cases.
inline constexpr uint64_t kAmbienceSeed = 670494;  // 0xA3B1E
inline constexpr uint64_t kApplauseSeed = 793237;  // 0xC1A95
// The shipped mask's floor, which the replica recursion and the A/B run hold as well.
inline constexpr float kFloor = 0.0316f;
// A figure in dB with its sign and one decimal, or a dash when it is not finite.
std::string dBtext(double v);

// hops x 256 - 768: the aligned samples of a probe run of that many hops.
int64_t alignedLength(int64_t hops);
// The aligned length a probe run of (l, r) will have (whole 256-sample blocks of the shorter).
int64_t alignedLength(const std::vector<float>& l, const std::vector<float>& r);
// x[i] x g in single precision.
std::vector<float> scaled(const std::vector<float>& x, float g);
// 10 log10 of a over b, each floored at 1e-30.
double dB(double a, double b);
// E(x): the energy of x over 48000 ..< min(|x|, n).
double windowE(const std::vector<float>& x, int64_t n);
// Normalised correlation of a and b over 48000 ..< n; 0 unless both energies exceed 1e-20.
double correlation(const std::vector<float>& a, const std::vector<float>& b, int64_t n);
// Mean of the probe's mask over hops 187 onward and bins lo ..= hi; 0 with 187 hops or fewer.
double maskMean(const SepBusProbe& probe, int lo, int hi);

// The largest difference between an expander-authority table and its closed formula (single
// precision, bins 0 ... min(|a|, 513) - 1, f = k x 46.875 Hz raised to 1 Hz); 0 for an empty table.
double authorityError(const std::vector<float>& a);
// The harness detail: the summary alone, or the failures joined with "; ", " | " and the summary.
std::string harnessDetail(const std::vector<std::string>& failures, const std::string& summary);
// Frames of the replica recursion, counted from 1, until the mask from 1.0 at p = 0 and authority
// w lies within 1e-3 of the floor (the fix recursion, or the shipped one); none within 3000.
std::optional<int> framesToFloor(bool fix, float w);

}  // namespace SepEval::detail
