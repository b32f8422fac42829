// Cost of the extraction bus on the processing thread: one hop (a 256-frame call) and one
// 512-frame call, with the scene statistics and the sector lanes on (and the probe's extra
// lanes as a third case, for both call sizes); one hop with the sector lanes off and the scene statistics on and off,
// one hop with the sector lanes off and the expander outside the mask loop (beside the shipped
// one-hop arm with the statistics on: the two modes the separation report times), and the statistics routine alone on a warmed bus. Reports time per call; the machine is the one
// it runs on.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "render/ExtractionBus.hpp"
#include "render/ExtractionSelfTest.hpp"

namespace {

void runCalls(benchmark::State& state, int frames, bool sectors, bool probe, bool stats = true,
              bool outsideLoop = false) {
  const std::vector<float> l = ExtractionSelfTest::noise(48000, 0xC05EC1, 0.1f);
  const std::vector<float> r = ExtractionSelfTest::noise(48000, 0xC05EC2, 0.1f);
  auto bus = std::make_unique<ExtractionBus>(48000);
  bus->sectorFlag.store(sectors);
  bus->harnessSectorProbe.store(probe);
  bus->sceneStatsOn.store(stats);
  bus->setB31OutsideLoop(outsideLoop);
  size_t at = 0;
  // Warm up past the fade-in so the sector stage runs at full mix.
  for (int i = 0; i < 200; ++i, at = (at + 256) % (l.size() - 4096))
    bus->process(l.data() + at, r.data() + at, 256, 1.0f);
  for (auto _ : state) {
    bus->process(l.data() + at, r.data() + at, frames, 1.0f);
    at = (at + size_t(frames)) % (l.size() - 4096);
    benchmark::DoNotOptimize(bus->srcC()[0]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

void BM_BusHop(benchmark::State& s) { runCalls(s, 256, true, false); }
void BM_BusHopProbe(benchmark::State& s) { runCalls(s, 256, true, true); }
void BM_BusCall512(benchmark::State& s) { runCalls(s, 512, true, false); }
void BM_BusCall512NoSectors(benchmark::State& s) { runCalls(s, 512, false, false); }
void BM_BusCall512Probe(benchmark::State& s) { runCalls(s, 512, true, true); }
void BM_BusHopNoSectorsStatsOn(benchmark::State& s) { runCalls(s, 256, false, false, true); }
void BM_BusHopNoSectorsStatsOff(benchmark::State& s) { runCalls(s, 256, false, false, false); }
void BM_BusHopNoSectorsOutsideLoop(benchmark::State& s) { runCalls(s, 256, false, false, true, true); }

void BM_BusSceneUpdateAlone(benchmark::State& state) {
  const std::vector<float> l = ExtractionSelfTest::noise(200 * 256, 0xC05EC1, 0.1f);
  const std::vector<float> r = ExtractionSelfTest::noise(200 * 256, 0xC05EC2, 0.1f);
  auto bus = std::make_unique<ExtractionBus>(48000);
  for (size_t at = 0; at + 256 <= l.size(); at += 256) bus->process(l.data() + at, r.data() + at, 256, 1.0f);
  for (auto _ : state) bus->sceneUpdate();
}

}  // namespace

BENCHMARK(BM_BusHop);
BENCHMARK(BM_BusHopProbe);
BENCHMARK(BM_BusCall512);
BENCHMARK(BM_BusCall512NoSectors);
BENCHMARK(BM_BusCall512Probe);
BENCHMARK(BM_BusHopNoSectorsStatsOn);
BENCHMARK(BM_BusHopNoSectorsStatsOff);
BENCHMARK(BM_BusHopNoSectorsOutsideLoop);
BENCHMARK(BM_BusSceneUpdateAlone);
