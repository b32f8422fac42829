// Cost of the room-health record at the store's pace: one host and eight node samples a second,
// and the summary of a full 30-minute record of eight nodes (what the popover and the web remote
// ask for, at most once per 5 s).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nodes/health/RoomHealthRecorder.hpp"

namespace {

constexpr int kNodes = 8;

std::vector<std::string> uids() {
  std::vector<std::string> out;
  for (int i = 0; i < kNodes; ++i) out.push_back("net:node" + std::to_string(i));
  return out;
}

void fill(RoomHealth::Recorder& r, const std::vector<std::string>& ids, int seconds) {
  for (int s = 0; s < seconds; ++s) {
    r.recordHost(s, 1.5, 8, "Wi-Fi", 12, 30);
    for (const auto& uid : ids) r.recordNode(uid, uid, s, RoomHealth::Cls::array, s / 90, 60, s, false);
  }
}

}  // namespace

static void BM_RecordOneSecondOfSamples(benchmark::State& state) {
  RoomHealth::Recorder r(RoomHealth::kRecorderCapacity);
  const auto ids = uids();
  fill(r, ids, RoomHealth::kRecorderCapacity);
  double t = RoomHealth::kRecorderCapacity;
  for (auto _ : state) {
    r.recordHost(t, 1.5, 8, "Wi-Fi", 12, 30);
    for (const auto& uid : ids) r.recordNode(uid, uid, t, RoomHealth::Cls::array, 3, 60, 9, false);
    t += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOneSecondOfSamples);

static void BM_SummaryOfAFullRecord(benchmark::State& state) {
  RoomHealth::Recorder r(RoomHealth::kRecorderCapacity);
  fill(r, uids(), RoomHealth::kRecorderCapacity);
  for (auto _ : state) benchmark::DoNotOptimize(r.summary(RoomHealth::kRecorderCapacity));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SummaryOfAFullRecord);
