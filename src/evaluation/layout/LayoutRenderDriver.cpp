/*
 * Plays a test input through the render kernel offline, call by call, and records what comes out
 * together with the kernel's internal state. A Run holds what an engine would keep between calls:
 * the plan, the carried states, the layout memories and the front end. layoutRenderEx applies due
 * changes before each call, each with its own plan rebuild, then renders, then logs. The small
 * builders at the end turn fixture devices into the engine state and plan arguments, and are used
 * by other tests too. Lane positions are fixed for the whole run, so a device keeps its output
 * lanes through moves and events.
 */
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "evaluation/common/EvalRate.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "evaluation/layout/LayoutPlanCopy.hpp"
#include "model/TapMap.hpp"
#include "platform/AudioBufferList.hpp"
#include "render/LayoutMallocProbe.hpp"
#include "render/LayoutMemory.hpp"
#include "render/RenderFrontEnd.hpp"
#include "render/RenderKernel.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace HarnessSelfTest {

namespace {

// In samples. It is added to the caller's skip to find the first stored sample, so a skip of -768
// stores from the very first one.
constexpr int kBusLatency = 768;

// The lane set: devs, then the devices of every move and every event with devices; the first
// occurrence of a uid wins.
std::vector<LayoutDev> laneSet(const std::vector<LayoutDev>& devs, const LayoutRenderOpts& o) {
  std::vector<LayoutDev> set;
  std::set<std::string> seen;
  auto add = [&](const std::vector<LayoutDev>& list) {
    for (const LayoutDev& d : list) {
      if (seen.insert(d.uid).second) set.push_back(d);
    }
  };
  add(devs);
  for (const LayoutMove& m : o.moves) add(m.devs);
  for (const LayoutEvent& e : o.events) {
    if (e.devs) add(*e.devs);
  }
  return set;
}

bool anyLayoutRow(const RenderPlan& plan) {
  for (const DevicePlan& d : plan.devices) {
    for (const ChannelPlan& c : d.channels) {
      if (c.lf) return true;
    }
  }
  return false;
}

// Braced initialisers run left to right, so the generation is loaded first, and its acquire order
// keeps the relaxed read of the E value from moving ahead of it.
LayoutKernelReport liveReport(const ExtractionBus& bus) {
  return LayoutKernelReport{bus.kernelPlanGenWord.load(std::memory_order_acquire),
                            std::bit_cast<float>(bus.kernelLayoutEBits.load(std::memory_order_relaxed))};
}

// The steady clock never steps backwards, so the difference of two readings cannot underflow.
uint64_t nowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// One simulated engine life.
class Run {
 public:
  // `input` and `opts` are kept by reference and have to outlive the Run. The order below matters:
  // the lane offsets and the state go into the plan arguments, and the front end must exist before
  // rebuild, which sets switches on its bus.
  Run(const std::vector<LayoutDev>& devs, const LayoutInput& input, double separation,
      const std::set<std::string>& failed, double ambience, LayoutLeg leg, bool additive,
      const LayoutRenderOpts& opts)
      : input_(input), separation_(separation), ambience_(ambience), leg_(leg),
        additive_(additive), opts_(opts), failed_(failed), on_(opts.on) {
    t_ = int(input.chans.size());
    // Later devices get their lanes from the start. With a two-channel device a in devs and a
    // one-channel b that joins in a move, there are 3 lanes throughout and b is at offset 2,
    // silent or not.
    lanesDevs_ = laneSet(devs, opts);
    lanesOffsets_ = layoutOffsets(lanesDevs_);
    laneCount_ = lanesOffsets_.lanes;
    state_ = layoutState(devs, separation, false, false);
    front_ = mkFront();
    // No kernel call has been made yet, so the first build gets a zero report.
    rebuild(LayoutKernelReport{0, 0});
  }

  int t() const { return t_; }
  int laneCount() const { return laneCount_; }
  const std::vector<LayoutDev>& laneDevs() const { return lanesDevs_; }
  RenderFrontEnd& front() { return *front_; }
  const RenderPlan& plan() const { return *plan_; }
  std::shared_ptr<const RenderPlan> planRef() const { return plan_; }
  CarriedStates& carried() { return carried_; }
  std::vector<LayoutKernelReport>& history() { return history_; }

  // Reads its settings from the options each time, so the front end made by a restart is set up
  // like the first one.
  std::unique_ptr<RenderFrontEnd> mkFront() const {
    auto f = std::make_unique<RenderFrontEnd>(kRate);
    f->ambActive = ambience_ > 0;
    f->bus.setSectorCeiling(opts_.ceiling);
    if (opts_.step5) f->layoutStep5 = *opts_.step5;
    // Decibels become a power ratio here (a divisor of 10, not 20): -20 dB gives 0.01.
    if (opts_.floorDB) f->layoutFloorRho = float(std::pow(10.0, *opts_.floorDB / 10.0));
    f->harnessRampFreeze = opts_.rampFreeze;
    // A bus capture includes the right-frame sector copies, which the bus writes only in its
    // probe mode (the render kernel reads the left-frame lanes alone, so the lanes are unchanged).
    if (opts_.captureBus) f->bus.harnessSectorProbe.store(true, std::memory_order_release);
    return f;
  }

  // Builds from the current state, failed set and switch; the setters change those fields alone
  // and take effect through this call. carried_, memory_ and ramp_ persist from one build to the
  // next, so the number and order of rebuilds are part of what a run simulates.
  void rebuild(const LayoutKernelReport& report) {
    RenderPlanArgs a = layoutPlanArgs(state_, lanesOffsets_, t_, additive_, ambience_);
    a.failedOver = failed_;
    a.layoutRender = on_;
    a.layoutForce = opts_.force;
    a.layoutRampKernel = report;
    plan_ = buildRenderPlan(a, carried_, &memory_, &ramp_);
    // Isolation comes after the build, so the builder and its memories work with the full plan for
    // every leg. The full plan is replaced at once, because the copy shares its DSP state and only
    // one of them may be rendered.
    if (leg_ != LayoutLeg::all) plan_ = std::make_shared<const RenderPlan>(layoutIsolated(*plan_, leg_));
    setBusSwitches();
  }
  void rebuildLive() { rebuild(liveReport(front_->bus)); }

  void setBusSwitches() {
    // As the engine couples them: the sector-render switch follows the plan; the sector switch
    // turns on with it and, once the plan disengages, stays on until the kernel's glide has
    // reached 0 (the kernel drops it then), so the engaged path keeps its lanes while it fades.
    const bool on = opts_.forceBus || plan_->layoutEngaged;
    front_->bus.sectorRenderFlag.store(on, std::memory_order_release);
    if (on) front_->bus.sectorFlag.store(true, std::memory_order_release);
  }

  void setFailed(const std::set<std::string>& f) { failed_ = f; }
  // Replaces the device state but leaves the lane offsets alone. `devs` has to come from the lists
  // laneSet has collected, or its devices have no lanes.
  void setDevs(const std::vector<LayoutDev>& devs) {
    state_ = layoutState(devs, separation_, false, false);
  }

  // One event, in the driver's order; returns the uids dirty before it.
  std::vector<std::string> apply(const LayoutEvent& e) {
    std::vector<std::string> dirty;  // carried map walks in ascending uid order
    for (const auto& [uid, ds] : carried_) {
      if (!ds) continue;
      for (const auto& [index, cs] : ds->channels) {
        if (cs && cs->lfDirty) {
          dirty.push_back(uid);
          break;
        }
      }
    }
    if (e.devs) setDevs(*e.devs);
    if (e.on) {
      // Switching the layout off forgets the layout memory but keeps ramp_, unlike a restart,
      // which resets both.
      if (!*e.on) memory_.reset();
      on_ = *e.on;
    }
    if (e.failed) failed_ = *e.failed;
    // A restart renews the memories and the front end while the carried DSP states live on. It
    // does not clear history_, so a stale kernel read can still return a report from before it.
    if (e.restart) {
      memory_.reset();
      ramp_.rows.clear();
      ramp_.carried = false;
      ramp_.lastEngagedGen = 0;
      front_ = mkFront();
      for (auto& [uid, ds] : carried_) {
        if (!ds) continue;
        for (auto& [index, cs] : ds->channels) {
          // The old mark was counted by the previous front end's block counter. The largest int64
          // replaces it, so no block number of the new front end can lie beyond it.
          if (cs) cs->lastRenderBlock = std::numeric_limits<int64_t>::max();
        }
      }
    }
    // The entry "*" selects every carried device. Clearing precedes the rebuild below, so the
    // builder is handed the cleared states.
    if (e.clear && !e.clear->empty()) {
      const bool all = e.clear->count("*") > 0;
      for (auto& [uid, ds] : carried_) {
        if (!ds || !(all || e.clear->count(uid))) continue;
        for (auto& [index, cs] : ds->channels) {
          if (cs) cs->lfClear();
        }
      }
    }
    // Read after a possible restart, so by default a restarted engine reports from its new bus.
    LayoutKernelReport report = liveReport(front_->bus);
    if (e.kernelRead) {
      // staleCalls 0 is the last finished call; after 10 calls, 2 gives index 7. A negative count,
      // or one reaching before the first call, gives the zero report.
      const long idx = long(history_.size()) - 1 - long(e.kernelRead->staleCalls);
      report = (idx >= 0 && e.kernelRead->staleCalls >= 0) ? history_[size_t(idx)]
                                                           : LayoutKernelReport{0, 0};
      // Only the generation is overridden; the E value stays that of the chosen report.
      if (e.kernelRead->ignoreGen) report.gen = std::numeric_limits<uint64_t>::max();
    }
    rebuild(report);
    return dirty;
  }

 private:
  const LayoutInput& input_;
  double separation_;
  double ambience_;
  LayoutLeg leg_;
  bool additive_;
  const LayoutRenderOpts& opts_;
  std::set<std::string> failed_;
  bool on_;
  int t_ = 0;
  std::vector<LayoutDev> lanesDevs_;
  LayoutOffsets lanesOffsets_;
  int laneCount_ = 0;
  EngineState state_;
  LayoutMemory memory_;
  LayoutRampMemory ramp_;
  CarriedStates carried_;
  std::shared_ptr<const RenderPlan> plan_;
  std::unique_ptr<RenderFrontEnd> front_;
  std::vector<LayoutKernelReport> history_;
};

}  // namespace

// Offsets are a running sum over the list: channel counts 2, 1 and 2 give offsets 0, 2 and 3 and 5
// lanes. A repeated uid would overwrite its first offset and still add lanes, so uids have to be
// unique; laneSet drops repeats.
LayoutOffsets layoutOffsets(const std::vector<LayoutDev>& devs) {
  LayoutOffsets out;
  for (const LayoutDev& d : devs) {
    out.offsets[d.uid] = out.lanes;
    out.lanes += int(d.chans.size());
  }
  return out;
}

// Fixes the engine settings that the callers do not vary, so that plans built from it differ by
// devices, separation, presence and comp alone. A channel's index is its position in the fixture's
// list, which the lane keys and the final discCur lookup rely on.
EngineState layoutState(const std::vector<LayoutDev>& devs, double separation, bool presence,
                        bool comp) {
  EngineState s;
  s.master = 1.0;
  s.separation = separation;
  s.roomEQ = false;
  s.comp = comp;
  s.syncTracking = false;
  s.levelerOn = true;
  s.levelerFullLoud = false;
  s.dialogEnhance = 0;
  s.heightVirtual = false;
  s.additiveMix = true;
  s.lfeCinema = true;
  for (const LayoutDev& d : devs) {
    DeviceRenderState r;
    r.uid = d.uid;
    for (size_t c = 0; c < d.chans.size(); ++c) {
      RoleSet roles;
      for (Role role : d.chans[c]) roles.insert(role);
      r.channels.push_back(ChannelRender{int(c), roles, 0.0});
    }
    r.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
    r.audible = true;
    r.presence = presence;
    r.tuneFLo = d.tuneFLo;
    r.builtin = d.builtin;
    r.roomEQOn = true;
    r.azimuthDeg = d.azimuthDeg;
    // The source is set only along with an angle; otherwise it keeps its default.
    if (d.azimuthDeg) r.azimuthSource = AzimuthSource::drawn;
    r.isZone = false;
    s.devices.push_back(std::move(r));
  }
  return s;
}

// The schedule, move and event lists have to be in ascending order of `at`, since only the head of
// each is tested. Input and output are interleaved: the output's first t channels belong to the
// tap and the device lanes follow. Stored lanes are trimmed at the start, while bus captures and
// the E trace run from input sample 0.
LayoutRenderResult layoutRenderEx(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                  double separation, const std::set<std::string>& failed,
                                  double ambience, LayoutLeg leg,
                                  const std::vector<LayoutScheduleEntry>& schedule, int skip,
                                  bool additive, bool pinDiscrete, const LayoutRenderOpts& layout) {
  assert(skip >= -kBusLatency);
  LayoutRenderResult r;
  const int frames = input.frames();
  Run run(devs, input, separation, failed, ambience, leg, additive, layout);
  const int t = run.t();
  const int lanes = run.laneCount();
  for (const LayoutDev& d : run.laneDevs()) {
    for (size_t c = 0; c < d.chans.size(); ++c) r.laneKeys.push_back(d.uid + "#" + std::to_string(c));
  }

  TestABL in({{uint32_t(t), uint32_t(kCall)}});
  TestABL out({{uint32_t(t + lanes), uint32_t(kCall)}});
  const size_t calls = size_t(std::max(0, frames)) / kCall + 1;
  // The lanes start `trim` samples in (the bus latency and the skip): those samples are rendered
  // but never stored. Every build clamps the trim at 0, so nothing is read out of range.
  const size_t trim = size_t(std::max(0, skip + kBusLatency));
  r.lanes.assign(size_t(lanes), {});
  // With skip 0 and 10000 frames the trim is 768 and a lane ends up with 9232 samples; the inner
  // minimum keeps the subtraction from wrapping when the trim exceeds the input.
  for (auto& l : r.lanes) l.reserve(size_t(std::max(0, frames)) - std::min(trim, size_t(std::max(0, frames))));
  r.blocks.reserve(calls);
  r.rampPos.reserve(calls);
  r.rampRec.reserve(calls);
  r.counters.reserve(calls);
  r.planGens.reserve(calls);
  r.planRows.reserve(calls);
  run.history().reserve(calls);
  if (layout.timing) r.kernelNs.reserve(calls);
  if (layout.traceRamp) r.eTrace.reserve(size_t(std::max(0, frames)) + kCall);
  if (layout.captureBus) {
    std::vector<std::string> keys = {"PL", "PR", "DL", "DR"};
    for (int k = -2; k <= 2; ++k) keys.push_back("S" + std::to_string(k));
    for (int k = -2; k <= 2; ++k) keys.push_back("S" + std::to_string(k) + "R");
    for (const auto& key : keys) r.bus[key].reserve(size_t(std::max(0, frames)));
  }

  size_t nextSchedule = 0, nextMove = 0, nextEvent = 0;
  bool hooked = true;
  int callsMade = 0;
  float* inData = in.buffer(0).data;
  const float* outData = out.buffer(0).data;
  const size_t outStride = size_t(t + lanes);

  for (int p = 0; p < frames; p += kCall) {
    // A change takes effect at the first call starting at or after its position, never inside a
    // call. When several fall due together, failures go first, then moves, then events, and each
    // one rebuilds the plan.
    while (nextSchedule < schedule.size() && schedule[nextSchedule].at <= p) {
      run.setFailed(schedule[nextSchedule++].failed);
      run.rebuildLive();
    }
    while (nextMove < layout.moves.size() && layout.moves[nextMove].at <= p) {
      run.setDevs(layout.moves[nextMove++].devs);
      run.rebuildLive();
    }
    while (nextEvent < layout.events.size() && layout.events[nextEvent].at <= p) {
      r.dirtyAt.push_back(run.apply(layout.events[nextEvent++]));
    }
    // The plan of this call stays alive across it.
    const std::shared_ptr<const RenderPlan> planRef = run.planRef();
    const RenderPlan& plan = *planRef;
    RenderFrontEnd& front = run.front();
    // Holds each carried mix position at 1 before the call. discreteActive is what the previous
    // call left, so the call that first turns it on is not pinned.
    if (pinDiscrete && front.discreteActive) {
      for (const DevicePlan& d : plan.devices) {
        for (const ChannelPlan& c : d.channels) {
          if (c.state) c.state->discCur = 1.0f;
        }
      }
    }

    // The kernel renders kCall frames each time; in the last call the input is padded with zeros
    // and only n frames are stored.
    const int n = std::min(frames - p, kCall);
    if (inData) {
      for (int i = 0; i < kCall; ++i) {
        for (int ch = 0; ch < t; ++ch) {
          inData[size_t(i) * size_t(t) + size_t(ch)] = p + i < frames ? input.chans[size_t(ch)][size_t(p + i)] : 0.f;
        }
      }
    }

    // The block counter this call renders with: a glide that starts in call k carries it.
    const uint64_t counter = uint64_t(front.blockCounter);
    const uint64_t t0 = layout.timing ? nowNs() : 0;
    const bool arm = layout.mallocCount && callsMade >= layout.mallocFrom;
    if (arm) {
      // arm() stands on the left so that it runs even after an earlier failure; `hooked` stays
      // true only if each arm succeeded.
      hooked = LayoutMallocProbe::arm() && hooked;
      ++r.mallocs.calls;
    }
    renderPlanBuffers(plan, in.view(), out.view(), front, 0, true, false);
    if (arm) {
      // Disarmed straight after the render, so the allocations of the driver's own logging below
      // are not counted.
      const LayoutMallocProbe::Counts c = LayoutMallocProbe::disarm();
      r.mallocs.allocs += c.allocs;
      r.mallocs.frees += c.frees;
    }
    if (layout.timing) r.kernelNs.push_back(nowNs() - t0);
    ++callsMade;

    ExtractionBus& bus = front.bus;
    if (layout.captureBus) {
      auto cap = [&](const std::string& key, const float* src) {
        auto& list = r.bus[key];
        list.insert(list.end(), src, src + n);
      };
      cap("PL", bus.srcPL());
      cap("PR", bus.srcPR());
      cap("DL", bus.secLane(5));
      cap("DR", bus.secLane(6));
      // k = -2 to 2 maps to lanes 0 to 4 for the left frame and 7 to 11 for the right; lanes 5 and
      // 6 between them are captured as DL and DR.
      for (int k = -2; k <= 2; ++k) cap("S" + std::to_string(k), bus.secLane(k + 2));
      for (int k = -2; k <= 2; ++k) cap("S" + std::to_string(k) + "R", bus.secLane(k + 9));
    }
    const bool engagedPath = plan.layoutEngaged && bus.secReadyHops() >= 32;
    // Keeps the start of the first call that ends with an engaged plan and at least 32 ready hops;
    // later calls do not move it.
    if (!r.lfBlock && engagedPath) r.lfBlock = p;

    uint8_t bits = 0;
    if (plan.layoutEngaged) bits |= kBlockEngaged;
    if (bus.secReadyHops() > 31) bits |= kBlockSectorsReady;
    if (front.discreteActive) bits |= kBlockDiscrete;
    if (front.layoutBlockState == 2) bits |= kBlockGliding;
    if (front.layoutRampPos == front.layoutRampN) bits |= kBlockRampFull;
    if (front.layoutRampPos > 0) bits |= kBlockRampStarted;
    if (bus.sectorRan()) bits |= kBlockSectorRan;
    if (bus.secMix() == 1.0f) bits |= kBlockSecMixFull;
    r.blocks.push_back(bits);
    r.rampPos.push_back(front.layoutRampPos);
    r.rampRec.push_back(bus.kernelLayoutRampWord.load(std::memory_order_relaxed));
    // One report per call, pushed after it has rendered; Run::apply counts back from the end of
    // this list.
    run.history().push_back(liveReport(bus));
    r.counters.push_back(counter);
    r.planGens.push_back(plan.layoutGen);
    r.planRows.push_back(anyLayoutRow(plan));

    if (layout.traceRamp) {
      // Each branch appends kCall values, so the trace stays aligned with the calls: 1 in state 1,
      // the ramp in state 2, and 0 otherwise, also when the ramp holds fewer than kCall values.
      if (front.layoutBlockState == 1) {
        r.eTrace.insert(r.eTrace.end(), kCall, 1.0f);
      } else if (front.layoutBlockState == 2 && front.layoutRampE.size() >= size_t(kCall)) {
        r.eTrace.insert(r.eTrace.end(), front.layoutRampE.begin(), front.layoutRampE.begin() + kCall);
      } else {
        r.eTrace.insert(r.eTrace.end(), kCall, 0.0f);
      }
    }

    // Skips what is left of the trim in this call. If calls were 512 frames long, a trim of 768
    // would drop the whole first call and the first 256 frames of the second.
    const int first = size_t(p) >= trim ? 0 : int(std::min(trim - size_t(p), size_t(std::max(n, 0))));
    for (int j = 0; j < lanes; ++j) {
      auto& lane = r.lanes[size_t(j)];
      for (int f = first; f < n; ++f) lane.push_back(outData[size_t(f) * outStride + size_t(t + j)]);
    }
    for (const DevicePlan& d : plan.devices) {
      if (d.state) r.limiterMin = std::min(r.limiterMin, d.state->limGain.load(std::memory_order_relaxed));
    }
    if (front.discreteActive) {
      // discEngage keeps the first active call. discDrops counts the inactive calls after it, so a
      // gap of three calls adds 3, not 1.
      if (!r.discEngage) r.discEngage = p;
    } else if (r.discEngage) {
      ++r.discDrops;
    }
  }

  // The final plan's discrete-mix positions over the devs argument's channels.
  const RenderPlan& last = run.plan();
  for (const LayoutDev& d : devs) {
    const DevicePlan* dp = nullptr;
    for (const DevicePlan& x : last.devices) {
      if (x.uid == d.uid) {
        dp = &x;
        break;
      }
    }
    for (size_t c = 0; c < d.chans.size(); ++c) {
      // NaN marks a channel that the final plan does not hold or that has no state, which keeps
      // the list parallel to the channels of `devs`.
      float v = std::numeric_limits<float>::quiet_NaN();
      if (dp) {
        for (const ChannelPlan& ch : dp->channels) {
          if (ch.index == int(c) && ch.state) {
            v = ch.state->discCur;
            break;
          }
        }
      }
      r.discCur.push_back(v);
    }
  }

  // With skip 0 and a block start of 4096 this gives 4096, whereas output sample 4096 is stored at
  // lane index 3328; the position thus lies one bus latency after the block's own start.
  if (r.lfBlock) r.lfFrom = *r.lfBlock - skip;
  // Cuts off the padding of the last call, which the trace took in as whole calls.
  if (r.eTrace.size() > size_t(std::max(0, frames))) r.eTrace.resize(size_t(std::max(0, frames)));
  r.kernelGens.reserve(run.history().size());
  for (const LayoutKernelReport& k : run.history()) r.kernelGens.push_back(k.gen);
  // A run that armed no call reports false, although `hooked` began as true.
  r.mallocs.hooked = r.mallocs.calls > 0 && hooked;
  return r;
}

// The layout path is off and the ramp report zero by default; a caller that wants them sets them
// on the result, as Run::rebuild does. Two tap channels and 3 lanes give 5 output channels in
// total.
RenderPlanArgs layoutPlanArgs(const EngineState& state, const LayoutOffsets& offsets,
                              int tapChannels, bool additive, double ambience) {
  RenderPlanArgs a;
  a.state = state;
  a.channelOffset = offsets.offsets;
  a.tapOutputChannels = tapChannels;
  a.totalOutputChannels = tapChannels + offsets.lanes;
  a.sampleRate = kRate;
  a.loudnessScalar = 1.0;
  a.heightVirtual = false;
  a.additive = additive;
  a.lfeCinema = true;
  a.ambienceAmount = ambience;
  a.tapMap = TapMap::legacy714;
  a.layoutRender = false;
  a.layoutForce = false;
  a.layoutRampKernel = LayoutKernelReport{0, 0};
  return a;
}

// Builds a throwaway stereo plan with empty memories, so the gain does not depend on any run. It
// is returned by value, as the plan may be freed when the statement ends.
float layoutPlanGainA() {
  const std::vector<LayoutDev> devs = {LayoutDev{"a", {{Role::L}, {Role::R}}, 30, false, std::nullopt}};
  const RenderPlanArgs a = layoutPlanArgs(layoutState(devs, 1.0, false, false), layoutOffsets(devs), 2, true, 0);
  LayoutMemory memory;
  LayoutRampMemory ramp;
  CarriedStates carried;
  return buildRenderPlan(a, carried, &memory, &ramp)->gainA;
}

}  // namespace HarnessSelfTest
