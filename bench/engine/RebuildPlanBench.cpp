// Cost of one plan rebuild of a started real engine: 8 local two-channel outputs and 8 six-lane
// network nodes (loopback addresses nobody listens on) on the simulated audio system. Reports
// time per rebuild; the machine is the one it runs on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "BenchEngine.hpp"
#include "engine/RealAudioEngine.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Paths.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

void BM_RebuildPlan(benchmark::State& bench) {
  const auto scratch = Paths::makeTempDir("quillary-bench");
  setenv("QUILLARY_SUPPORT_DIR", (scratch / "support").c_str(), 1);
  setenv("QUILLARY_DESKTOP_DIR", (scratch / "desktop").c_str(), 1);
  Settings::setStandard(Settings::inMemory());
  RunLoop loop;
  MainLoop::setMain(&loop);
  SimAudioSystem::Options options;
  options.pacing = SimAudioSystem::Pacing::manual;
  options.standardDevices = false;
  auto sim = std::make_shared<SimAudioSystem>(options);
  sim->addDevice(SimAudioSystem::tapSpec(SimAudioSystem::kTapUID, SimAudioSystem::kTapName, 2));
  EngineState state;
  std::vector<NetNode::Entry> nodes;
  const Role roles[] = {Role::L, Role::R, Role::C, Role::SUB, Role::RL, Role::RR};
  for (int i = 0; i < 8; ++i) {
    SimDeviceSpec spec;
    spec.uid = "out-" + std::to_string(i);
    spec.name = "Output " + std::to_string(i);
    sim->addDevice(spec);
    DeviceRenderState local;
    local.uid = spec.uid;
    local.channels = {ChannelRender{0, RoleSet{Role::L}, 0}, ChannelRender{1, RoleSet{Role::R}, 0}};
    state.devices.push_back(local);
    nodes.emplace_back("net:bench" + std::to_string(i), "127.0.0.1", "Bench " + std::to_string(i), uint16_t(47100 + i));
    DeviceRenderState node;
    node.uid = nodes.back().uid;
    for (int c = 0; c < 6; ++c) node.channels.push_back(ChannelRender{c, RoleSet{roles[c]}, 0});
    state.devices.push_back(node);
  }
  setSharedAudioSystem(sim);
  NetNode::setHostsOverride(nodes);
  NetNode::setLinkBudgetOverride(1000);  // every node at its full six lanes
  std::string error;
  auto engine = startBenchEngine(state, loop, error);
  if (!engine) {
    bench.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : bench) engine->rebuildPlan();
  engine->stop();
  engine.reset();
  NetNode::setHostsOverride(std::nullopt);
  NetNode::setLinkBudgetOverride(std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK(BM_RebuildPlan)->Unit(benchmark::kMicrosecond);
