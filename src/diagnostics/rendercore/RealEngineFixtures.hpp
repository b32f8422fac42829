#pragma once
// The render-core self-test's shared fixtures: the standard device and engine state, the
// standard plan arguments, the report being built, and the offline render loop every render
// check follows (fresh plan, fresh front end, owned buffers, block after block).
//
// Threads: the self-test's caller; allocates freely.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "model/EngineState.hpp"
#include "platform/AudioBufferList.hpp"
#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace RealEngineFixtures {

// The report under construction: lines, counters and the check-line form.
struct Report {
  std::vector<std::string> lines;
  int total = 0;
  int passed = 0;

  void check(int number, const std::string& title, bool ok, const std::string& detail);
  std::string text() const;
};

// One channel per role set, indices 0, 1, ... in order, trim 0 dB.
std::vector<ChannelRender> channels(std::initializer_list<RoleSet> roles);
std::vector<ChannelRender> channels(const std::vector<RoleSet>& roles);
// The standard fixture device: loud 1, bass 1, exciter 0, bleed 0, xover 140, delay 0,
// centre 1; audible, no presence, tuneFLo 30, not built in, room EQ on, not a zone.
DeviceRenderState device(const std::string& uid, std::vector<ChannelRender> chans);
// The standard engine state around devices.
EngineState state(std::vector<DeviceRenderState> devices);
// The standard plan arguments for a state: offsets as given, tap 2, total 4, 48 kHz.
RenderPlanArgs args(const EngineState& st, std::map<std::string, int> offsets);

// An offline render: a fresh front end and the given buffers; render(n) renders n blocks,
// calling fill(block, input) before and read(block, output) after each block.
struct OfflineRender {
  CarriedStates carried;  // before plan: the plan is built from it
  std::shared_ptr<const RenderPlan> plan;
  std::unique_ptr<RenderFrontEnd> front;
  TestABL input;
  TestABL output;
  uint64_t hostTime = 0;
  int64_t sample = 0;  // running sample counter across blocks

  OfflineRender(const RenderPlanArgs& a, std::vector<OwnedAudioBufferList::Shape> in,
                std::vector<OwnedAudioBufferList::Shape> out);
  void render(int blocks, const std::function<void(int, TestABL&)>& fill,
              const std::function<void(int, const TestABL&)>& read);
  // Fills an interleaved stereo input buffer 0 from a per-sample function of the running
  // sample counter (both channels unless right is given).
  void fillStereo(const std::function<double(int64_t)>& left,
                  const std::function<double(int64_t)>& right = nullptr);
  // The samples of global channel g of the output (interleaved buffers counted in order).
  std::vector<float> channel(int g) const;
};

// RMS of the last n samples of x (squares summed in double precision).
double rmsTail(const std::vector<float>& x, size_t n);
// Goertzel amplitude at freq over the last w samples of x (all of x when shorter).
double goertzelTail(const std::vector<float>& x, size_t w, double freq);

}  // namespace RealEngineFixtures
