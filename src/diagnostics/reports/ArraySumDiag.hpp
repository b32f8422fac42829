#pragma once
// The array-sum conservation diagnosis (ARRAYSUM_DIAG): the synthetic corpus rendered offline
// at separation 0 and at 1, every rendered lane added into one mono "array sum", and the
// change of its level, loudness and colouration printed for three single-device role sets, two
// content classes and a fixed four-device user topology, then a per-lane source count for
// centred content on that topology. Figures only; nothing passes or fails.
//
// Threads: synchronous on the calling thread; keeps nothing between calls; allocates freely.
#include <string>
#include <vector>

namespace HarnessSelfTest {

// Sample i is the sum over the lanes, in lane order and in single precision from 0, of sample
// i; the result has the shortest lane's length (empty without lanes).
std::vector<float> sumLanes(const std::vector<std::vector<float>>& lanes);

// The report, lines joined by "\n", no line feed after the last.
std::string arraySumDiag();

}  // namespace HarnessSelfTest
