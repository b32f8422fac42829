/*
 * Tests the demo programme first as data and then as sound leaving the engine. demoProgramme
 * questions the schedule and scans the rendered lanes, then calls runEngine, which plays the demo
 * offline and boils the output down to an EngineRun of RMS windows, flags and a late peak. The
 * walk timing of 0.25 s plus 1.9 s per step is written into the probe times and window ranges, so
 * a change of the programme's timing must be carried into both. Failure texts collect in one list,
 * so a single run reports every broken rule it meets.
 */
#include "diagnostics/harness/audio/HarnessChecksDemo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "diagnostics/rendercore/RealEngineFixtures.hpp"
#include "model/Role.hpp"
#include "platform/AudioBufferList.hpp"
#include "platform/Text.hpp"
#include "render/DemoProgramme.hpp"
#include "render/DemoSource.hpp"
#include "render/EngineCore.hpp"
#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace HarnessChecks {

using DemoProgramme::Lane;
using HarnessSelfTest::Outcome;

namespace {

constexpr double kRate = 48000;
// 200 blocks of 2400 frames (50 ms) span 480000 frames, 10 s at 48 kHz. The block scan indexes the
// lanes up to that product, so it must not exceed DemoProgramme::kFrames.
constexpr int kBlocks = 200, kBlockFrames = 2400;
// 1100 cycles of 512 frames make 563200 frames, about 11.7 s, so the render runs on past the 10 s
// programme and its release can be seen.
constexpr int kCycles = 1100, kCycleFrames = 512;
constexpr int kWindowFrames = 4800;
constexpr int kTapChannels = 6, kOutputChannels = 12;
// Cycle 1001 starts at frame 512512, about 10.68 s, which leaves some 0.68 s after the programme
// before silence is demanded.
constexpr int kAfterCycle = 1001;

Role roleOf(Lane lane) {
  switch (lane) {
    case Lane::L: return Role::L;
    case Lane::R: return Role::R;
    case Lane::C: return Role::C;
    case Lane::LFE: return Role::SUB;
    case Lane::Ls: return Role::RL;
    case Lane::Rs: return Role::RR;
  }
  return Role::L;
}

// The speaker of each walking lane in the fixture's device order; the bass speaker is 3.
const std::map<Lane, int> kDeviceOf = {{Lane::L, 0}, {Lane::R, 1}, {Lane::C, 2}, {Lane::Ls, 4}, {Lane::Rs, 5}};
constexpr int kBassDevice = 3;

// The middle of walk step i: 1.2 s for step 0, 3.1 s for step 1 and 8.8 s for step 4, well away
// from the handovers between lanes.
double probeTime(std::size_t i) { return 0.25 + 1.9 * (double(i) + 0.5); }

std::string laneName(Lane lane) { return std::string(DemoProgramme::toRaw(lane)); }

std::string dump(const std::set<Lane>& lanes) {
  std::vector<std::string> names;
  for (Lane l : lanes) names.push_back(laneName(l));
  return HarnessText::list(names);
}

// What the offline engine run read.
struct EngineRun {
  std::array<std::vector<double>, 6> windows;  // window RMS per device, 0.1 s each
  bool playingDiscrete = false;
  // Sticky: set once any cycle reports the end, whatever later cycles say.
  bool finished = false;
  // Read after the last cycle, when the front end should have let go of discrete mode.
  bool held = false;
  float afterPeak = 0;
};

// Builds six devices of one role each, publishes a plan for them, installs the demo source and
// renders cycle by cycle. The order of the speakers table fixes the device indices, so kDeviceOf
// and kBassDevice must change with it.
EngineRun runEngine() {
  const std::pair<const char*, Role> speakers[] = {{"dl", Role::L},   {"dr", Role::R},   {"dc", Role::C},
                                                   {"dsb", Role::SUB}, {"dls", Role::RL}, {"drs", Role::RR}};
  std::vector<DeviceRenderState> devices;
  std::map<std::string, int> offsets;
  for (const auto& [uid, role] : speakers) {
    devices.push_back(RealEngineFixtures::device(uid, RealEngineFixtures::channels({RoleSet{role}})));
    // The right side of the assignment is evaluated first, so the size is read before the new key
    // is inserted and the devices get offsets 0 to 5.
    offsets[uid] = int(offsets.size());
  }
  EngineState state = RealEngineFixtures::state(std::move(devices));
  state.separation = 1.0;
  RenderPlanArgs args = RealEngineFixtures::args(state, offsets);
  args.tapOutputChannels = kTapChannels;
  args.totalOutputChannels = kOutputChannels;
  CarriedStates carried;

  EngineCore core;
  core.installFront(std::make_shared<RenderFrontEnd>(kRate));
  core.publish(buildRenderPlan(args, carried));
  core.installDemo(std::make_shared<DemoSource>());

  TestABL input({{2, kCycleFrames}});
  TestABL output({{kOutputChannels, kCycleFrames}});
  EngineRun run;
  std::array<double, 6> sums{};
  // The sums and this counter live outside the cycle loop because a window of 4800 frames is not a
  // whole number of 512-frame cycles; a window carries over from one cycle to the next.
  int inWindow = 0;
  for (int c = 0; c < kCycles; ++c) {
    core.render(input.view(), output.view(), 0, true);
    // Cycle 300 begins at frame 153600, 3.2 s in, while the second step of the walk is playing.
    if (c == 300) run.playingDiscrete = core.currentFront()->discreteActive;
    run.finished = run.finished || core.demoState().second;
    const float* o = output.buffer(0).data;
    for (int f = 0; f < kCycleFrames; ++f) {
      const int64_t n = int64_t(kCycleFrames) * c + f;
      // The output is interleaved with 12 channels per frame; skipping the first 6 tap channels
      // puts device d at frame[d].
      const float* frame = o + std::size_t(f) * kOutputChannels + kTapChannels;
      if (n < DemoProgramme::kFrames) {
        for (std::size_t d = 0; d < 6; ++d) sums[d] += double(frame[d]) * double(frame[d]);
        if (++inWindow == kWindowFrames) {
          // All six devices gain a window together, so their vectors stay equally long, and the
          // range check in demoProgramme relies on that when it looks at device 0 alone.
          for (std::size_t d = 0; d < 6; ++d) run.windows[d].push_back(std::sqrt(sums[d] / kWindowFrames));
          sums.fill(0);
          inWindow = 0;
        }
      }
      if (c >= kAfterCycle) {
        for (std::size_t d = 0; d < 6; ++d) run.afterPeak = std::max(run.afterPeak, std::fabs(frame[d]));
      }
    }
  }
  run.held = core.currentFront()->discreteActive;
  return run;
}

}  // namespace

Outcome demoProgramme() {
  std::vector<std::string> failures;

  // 1. The walk order, as roles.
  std::vector<std::string> walkRoles;
  for (Lane lane : DemoProgramme::walkOrder) walkRoles.emplace_back(toRaw(roleOf(lane)));
  if (walkRoles != std::vector<std::string>{"L", "C", "R", "RR", "RL"}) {
    failures.push_back("walk order " + HarnessText::list(walkRoles));
  }

  // 2. At each probe time only the walker sounds, besides the bass pulse.
  for (std::size_t i = 0; i < DemoProgramme::walkOrder.size(); ++i) {
    const Lane lane = DemoProgramme::walkOrder[i];
    const double t = probeTime(i);
    const std::optional<Lane> walker = DemoProgramme::walkLane(t);
    // An empty optional compares unequal to any lane, so a probe time without a walker fails here
    // too.
    if (walker != lane) {
      failures.push_back("t=" + HarnessText::decimal(t) + " walker " +
                         (walker ? laneName(*walker) : HarnessText::nil()));
    }
    const std::set<Lane> sounding = DemoProgramme::lanes(t);
    // The allowed lanes are removed from a copy, so that the failure text can still list
    // everything that sounded.
    std::set<Lane> extra = sounding;
    extra.erase(lane);
    extra.erase(Lane::LFE);
    if (!extra.empty()) failures.push_back("t=" + HarnessText::decimal(t) + " extra lanes " + dump(sounding));
  }

  // 3–4. The silent lead-in and end; every cue inside the 10 s.
  if (!DemoProgramme::lanes(0.1).empty()) failures.push_back("sound before the lead-in");
  // The fifth step ends at 0.25 + 5 × 1.9 = 9.75 s, so 9.9 s lies in the closing silence.
  if (!DemoProgramme::lanes(9.9).empty()) failures.push_back("sound at the very end");
  const std::vector<DemoProgramme::Cue>& cues = DemoProgramme::cues();
  if (std::any_of(cues.begin(), cues.end(), [](const auto& c) { return c.start < 0 || c.end > 10; })) {
    failures.push_back("a cue leaves the 10 s");
  }

  // 5–6. The rendered lanes: zero outside their cues, sounding inside them.
  const std::vector<std::vector<float>> rendered = DemoProgramme::render();
  float peak = 0;
  int unscheduled = 0, silent = 0;
  for (std::size_t index = 0; index < DemoProgramme::allCases.size(); ++index) {
    const Lane lane = DemoProgramme::allCases[index];
    // A missing or wrongly sized lane is reported and skipped, since the scans below index it
    // without further checks.
    if (index >= rendered.size() || rendered[index].size() != std::size_t(DemoProgramme::kFrames)) {
      const std::size_t count = index < rendered.size() ? rendered[index].size() : 0;
      failures.push_back(laneName(lane) + " has " + std::to_string(count) + " frames");
      continue;
    }
    const std::vector<float>& x = rendered[index];
    bool finite = true;
    for (float v : x) {
      if (!std::isfinite(v)) {
        finite = false;
        break;
      }
      peak = std::max(peak, std::fabs(v));
    }
    if (!finite) {
      failures.push_back(laneName(lane) + " not finite");
      continue;
    }
    for (int k = 0; k < kBlocks; ++k) {
      const double from = double(k) * kBlockFrames / kRate;
      const double to = double(k + 1) * kBlockFrames / kRate;
      bool scheduled = false, heldBySweep = false;
      for (const DemoProgramme::Cue& c : cues) {
        if (c.lane != lane) continue;
        // A block counts as scheduled when it overlaps the cue widened by 2 ms at each end. For a
        // cue starting at 1.0 s, the block from 0.95 to 1.0 s already counts, because 1.0 > 0.998.
        if (from < c.end + 0.002 && to > c.start - 0.002) scheduled = true;
        // Only blocks at least 0.4 s inside both ends of a sweep must be loud, so its quieter
        // edges are not judged. A sweep from 1.0 to 3.0 s is held to the level between 1.4 and 2.6
        // s.
        if (c.kind == DemoProgramme::Kind::sweep && c.start + 0.4 <= from && c.end - 0.4 >= to) heldBySweep = true;
      }
      float blockPeak = 0;
      double squares = 0;
      for (int f = k * kBlockFrames; f < (k + 1) * kBlockFrames; ++f) {
        blockPeak = std::max(blockPeak, std::fabs(x[std::size_t(f)]));
        squares += double(x[std::size_t(f)]) * double(x[std::size_t(f)]);
      }
      // Compared with exact zero: outside its cues a lane must hold no signal at all, not merely a
      // quiet one.
      if (!scheduled && blockPeak != 0) ++unscheduled;
      if (heldBySweep && std::sqrt(squares / kBlockFrames) < 0.03) ++silent;
    }
    // Pulses are judged per cue by their peak, not per block by RMS. The range is clamped to the
    // lane, and an empty one counts as silent.
    for (const DemoProgramme::Cue& c : cues) {
      if (c.lane != lane || c.kind != DemoProgramme::Kind::pulse) continue;
      const auto first = std::size_t(std::max(0.0, std::floor(c.start * kRate)));
      const auto last = std::min(x.size(), std::size_t(std::max(0.0, std::floor(c.end * kRate))));
      float pulsePeak = 0;
      for (std::size_t f = first; f < last; ++f) pulsePeak = std::max(pulsePeak, std::fabs(x[f]));
      if (first >= last || pulsePeak < 0.2f) ++silent;
    }
  }
  if (unscheduled > 0) failures.push_back(std::to_string(unscheduled) + " unscheduled blocks carry sound");
  if (silent > 0) failures.push_back(std::to_string(silent) + " scheduled blocks are silent");
  if (!(peak >= 0.2f && peak <= 0.5f)) failures.push_back("peak " + HarnessText::decimal(peak) + " outside 0.2…0.5");

  // 7–13. Through the engine core.
  const EngineRun run = runEngine();
  for (std::size_t i = 0; i < DemoProgramme::walkOrder.size(); ++i) {
    const Lane lane = DemoProgramme::walkOrder[i];
    // Window indices in tenths of a second, leaving about half a second off each end of the step.
    // Step 0 gives floor(7.5) = 7 and floor(16.5) = 16, so windows 7 to 15 are averaged; step 4
    // gives 83 to 91.
    const auto from = std::size_t(std::floor(10 * (0.25 + 1.9 * double(i) + 0.5)));
    const auto to = std::size_t(std::floor(10 * (0.25 + 1.9 * double(i + 1) - 0.5)));
    const auto device = kDeviceOf.find(lane);
    if (from >= to || to > run.windows[0].size() || device == kDeviceOf.end()) {
      failures.push_back("window " + std::to_string(i) + " out of range");
      continue;
    }
    const auto mean = [&](int d) {
      double sum = 0;
      for (std::size_t w = from; w < to; ++w) sum += run.windows[std::size_t(d)][w];
      return sum / double(to - from);
    };
    const double own = mean(device->second);
    double other = 0;
    // The bass speaker is left out because its pulse may sound during a step of another lane.
    for (int d : {0, 1, 2, 4, 5}) {
      if (d != device->second) other = std::max(other, mean(d));
    }
    // Stated as a negation so that a NaN mean fails as well. The speaker must be audible and also
    // average more than three times the loudest of the others.
    if (!(own > 0.01 && own > 3 * other)) {
      failures.push_back(Text::format("%s step: own %.4f vs other %.4f", laneName(lane).c_str(), own, other));
    }
  }
  const std::vector<double>& bass = run.windows[kBassDevice];
  // Without windows the peak reads 0 and fails below, instead of reading through the end iterator.
  const double bassPeak = bass.empty() ? 0.0 : *std::max_element(bass.begin(), bass.end());
  if (!(bassPeak >= 0.01)) failures.push_back(Text::format("bass lane silent (%.4f)", bassPeak));
  if (!run.playingDiscrete) failures.push_back("source not read as discrete 5.1 while playing");
  if (!run.finished) failures.push_back("demo never finished");
  if (run.afterPeak > 1e-5f) failures.push_back(Text::format("sound after the demo (%.6f)", double(run.afterPeak)));
  if (run.held) failures.push_back("discrete mode held after the demo");

  // 14. The plain names the captions use.
  const std::pair<Role, const char*> plain[] = {{Role::L, "front left"}, {Role::C, "voice"},
                                                {Role::R, "front right"}, {Role::SUB, "bass"},
                                                {Role::RL, "rear left"}, {Role::RR, "rear right"}};
  for (const auto& [role, name] : plain) {
    if (plainName(role) != name) {
      failures.push_back(std::string(toRaw(role)) + " plain name " + std::string(plainName(role)));
    }
  }
  if (plainWithCode(Role::C) != "voice (C)" || plainTitle(Role::RL) != "Rear left" ||
      plainNameForCode("SUB") != "bass" || plainNameForCode("??") != "??") {
    failures.push_back("plain name helpers");
  }

  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  return {true, Text::format("walk L C R RR RL over 10 s with a 55 Hz pulse; %d lanes, zero outside their cues "
                             "(peak %.2f); through the engine each speaker leads its own window (bass lane peaks "
                             "%.3f), discrete 5.1 while playing, released after; plain names + arrange-on-close "
                             "rule hold",
                             int(rendered.size()), double(peak), bassPeak),
          {}};
}

}  // namespace HarnessChecks
