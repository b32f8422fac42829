// Settings costs on a real file: one key write on a 20-key and on a 200-key domain (the stage
// saves a device on every drag movement), and one read that checks the file for outside changes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Paths.hpp"
#include "platform/Settings.hpp"

namespace {

std::shared_ptr<Settings> domainWithKeys(const std::filesystem::path& dir, int keys) {
  auto s = Settings::openFile(dir / ("bench-" + std::to_string(keys) + ".json"));
  for (int i = 0; i < keys; ++i) {
    s->set("dev:device-" + std::to_string(i),
           Settings::Value{{"x", 0.25 * i}, {"y", 0.5}, {"role", "left"}, {"trim", -1.5}});
  }
  return s;
}

void BM_SettingsWrite(benchmark::State& state) {
  auto dir = Paths::makeTempDir("quillary-settings-bench");
  auto s = domainWithKeys(dir, int(state.range(0)));
  double x = 0;
  for (auto _ : state) {
    x += 0.001;
    s->setDouble("room.you.x", x);
  }
  state.SetLabel(std::to_string(state.range(0)) + " keys");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettingsWrite)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_SettingsReadChecksFile(benchmark::State& state) {
  auto dir = Paths::makeTempDir("quillary-settings-bench");
  auto s = domainWithKeys(dir, 200);
  s->setInteger("ab.gen", 3);
  for (auto _ : state) benchmark::DoNotOptimize(s->integerForKey("ab.gen"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettingsReadChecksFile)->Unit(benchmark::kMicrosecond);

}  // namespace
