// The streamed file digest under the updater's archive check: SHA-256 of a 256 MiB file read in
// 1 MiB chunks. Reports MB/s and the process's peak resident growth across the run, which must
// stay near one chunk (the file is never held whole).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/FileDigest.hpp"

namespace {

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void FileDigestSha256(benchmark::State& state) {
  constexpr std::size_t kFileBytes = std::size_t(256) << 20;
  const auto file = std::filesystem::temp_directory_path() / ("qy-digest-bench-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 2654435761u >> 24);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) out.write(block.data(), std::streamsize(block.size()));
  }
  const long before = peakResidentKiB();
  for (auto _ : state) {
    auto digest = FileDigest::sha256Hex(file);
    benchmark::DoNotOptimize(digest);
  }
  const long after = peakResidentKiB();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
  state.counters["peak_rss_growth_KiB"] = double(after - before);
  std::filesystem::remove(file);
}

}  // namespace

BENCHMARK(FileDigestSha256)->Unit(benchmark::kMillisecond)->Iterations(3);
