#pragma once
// NodeCapture: the capture file of a node's output. A header (the 8 bytes "QNCAP1\0\0", the
// channel count as 32-bit, 4 zero bytes, the device frame period in host ns as a 64-bit float),
// then one record per output block: the host time (ns) at which the block's first frame is
// heard (64-bit), the frame count (32-bit), then frames × channels interleaved 32-bit floats.
// All little-endian. A file cut short (the node was killed mid-write) reads up to its last
// whole record.
// Writer: the output thread of the capture backend. Reader: tests and the measurement.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace NodeCapture {

struct Block {
  uint64_t heardHostNs = 0;
  int frames = 0;
  std::vector<float> samples;  // frames × channels
};

struct File {
  int channels = 0;
  double hostNsPerFrame = 0;
  std::vector<Block> blocks;
};

// Writes the header to an open file. False on a write error.
bool writeHeader(std::FILE* f, int channels, double hostNsPerFrame);
// Writes one block. Allocation-free. False on a write error.
bool writeBlock(std::FILE* f, uint64_t heardHostNs, const float* samples, int frames, int channels);

// Reads a capture file; none when it cannot be read or its header is wrong (error says why).
std::optional<File> read(const std::string& path, std::string* error = nullptr);

}  // namespace NodeCapture
