#pragma once
// Comparisons of rendered lanes (one float vector per lane): the largest difference, finiteness
// and bit-for-bit hashes. The layout instruments and the renderer evaluations compare renders
// with them.
#include <vector>

namespace LayoutRenderEval {

// Largest |a − b| (32-bit, widened) over the lanes and samples both sets have; a NaN
// difference leaves it unchanged; 0 when nothing is compared.
double maxAbsDiff(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b);

// Whether every sample of every lane is finite.
bool allFinite(const std::vector<std::vector<float>>& lanes);

// Whether the lanes present in both sets hash alike (FNV-1a 64 over each sample's bits).
bool sameLaneHashes(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b);

}  // namespace LayoutRenderEval
