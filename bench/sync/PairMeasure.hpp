#pragma once
// The side-by-side bench's measure of a pair of speakers in a recording: their offset per 1 s
// window and the first one's latency against the source, the table's row, and a process's CPU
// share over the recording.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SyncRecording.hpp"

namespace SyncBench {

constexpr int kBlock = 512;
// The offset search reaches ±100 ms around zero; the latency search 4 s back from the
// recording time.
constexpr int kOffsetReach = 4800;
constexpr int kLatencyReach = 4 * 48000;
// A window whose normalised correlation peak stays below this did not carry the signal on both
// speakers (silence on one): it is counted, not measured. Two unrelated stretches of the noise
// peak near 0.03 over the offset search (a few standard deviations of a 1 s correlation), so
// 0.1 still accepts a window whose offset moved within it (a smeared peak) while refusing chance.
constexpr double kMatchFloor = 0.1;

struct PairResult {
  std::vector<double> offsetsUs;  // second speaker minus first, per window
  int windows = 0;
  double latencyMs = NAN;
};

// Offsets per 1 s window between channels a and b, and the latency of channel a against the
// source schedule (frame f due at sourceStartNs + f / 48 kHz) from a few windows.
// Every window's figures go to standard error (the run's log).
PairResult measurePair(const char* label, const Recorder& r, int a, int b, const Signal& signal,
                       uint64_t sourceStartNs);

// A process's CPU share (%) over the recording; none when it is gone.
std::optional<double> cpuShare(const std::optional<double>& before, const std::optional<double>& after,
                               double seconds);

// One row of the table.
void printRow(const std::string& phase, const char* system, const char* pair, const PairResult& r,
              const std::optional<double>& cpu1, const std::optional<double>& cpu2);

}  // namespace SyncBench
