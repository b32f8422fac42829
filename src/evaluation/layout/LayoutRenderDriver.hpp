#pragma once
// The offline layout render driver: runs the production render path (plan builder with its
// layout decision, render front end with the extraction bus, render kernel) over a programme
// without audio hardware, call by call through the same render routine the IO thread runs,
// and hands back every rendered device lane with per-call readings of the production state.
// The layout, crossfade and diffuse instruments describe a case as devices, an input, a
// separation and timed options, call layoutRenderEx, and measure what comes back.
//
// Alignment: at neutral settings (separation 0, layout off, neutral voicing, one device per
// role) delivered lane sample d of a device playing L is input sample skip - 768 + d of the
// left channel, exactly: the path delays by 1,536 samples (768 of the bus, 768 of the
// limiter's look-ahead) and the lanes drop their first skip + 768 samples.
//
// Threads: synchronous on the calling thread (the render calls included, so the allocation
// probe sees exactly them); owns everything it makes and keeps nothing after it returns.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "evaluation/layout/LayoutTypes.hpp"
#include "model/EngineState.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace HarnessSelfTest {

// From this input frame on, the plan is rebuilt with this failed-over set.
struct LayoutScheduleEntry {
  int at = 0;
  std::set<std::string> failed;
};

struct LayoutOffsets {
  std::map<std::string, int> offsets;  // uid -> first lane
  int lanes = 0;                       // total output channels of the devices
};

struct LayoutMallocs {
  int calls = 0;  // armed calls
  int64_t allocs = 0;
  int64_t frees = 0;
  bool hooked = false;  // at least one call armed and every arming succeeded

  bool operator==(const LayoutMallocs&) const = default;
};

// What one render hands back (see the instruments' notes for each field).
struct LayoutRenderResult {
  std::vector<std::vector<float>> lanes;  // trimmed by skip + 768
  float limiterMin = 1;
  std::vector<float> discCur;  // per channel of the devs argument; NaN when missing
  std::optional<int> discEngage;  // input position of the first call after which discrete input was active
  int discDrops = 0;
  std::optional<int> lfFrom;   // lfBlock - skip
  std::optional<int> lfBlock;  // input position of the first call on the engaged path
  std::vector<uint64_t> kernelNs;
  std::vector<uint8_t> blocks;
  std::vector<std::string> laneKeys;  // "uid#position"
  std::vector<std::vector<std::string>> dirtyAt;
  std::map<std::string, std::vector<float>> bus;
  LayoutMallocs mallocs;
  std::vector<int> rampPos;
  std::vector<float> eTrace;
  std::vector<uint64_t> rampRec;
  // The front end's block counter each call rendered with (one more per call; a glide record
  // started in call k carries counters[k]).
  std::vector<uint64_t> counters;
  std::vector<uint64_t> planGens;
  std::vector<bool> planRows;
  std::vector<uint64_t> kernelGens;
};

// Bits of LayoutRenderResult::blocks, read after each call.
enum LayoutBlockBits : uint8_t {
  kBlockEngaged = 0x01,      // the plan used for the call is layout-engaged
  kBlockSectorsReady = 0x02, // more than 31 ready sector hops
  kBlockDiscrete = 0x04,     // discrete input active
  kBlockGliding = 0x08,      // the layout block state is 2 (gliding)
  kBlockRampFull = 0x10,     // ramp position == ramp length
  kBlockRampStarted = 0x20,  // ramp position > 0
  kBlockSectorRan = 0x40,    // the bus ran its sector stage
  kBlockSecMixFull = 0x80,   // the sector mix is exactly 1
};
// A call on the engaged path: its plan layout-engaged and its sector hops ready.
inline constexpr uint8_t kBlockEngagedPath = kBlockEngaged | kBlockSectorsReady;

// Offsets are a running sum of the devices' channel counts in list order; a repeated uid takes
// the later offset and every device adds to the total.
LayoutOffsets layoutOffsets(const std::vector<LayoutDev>& devs);

// The engine state of an offline decision or plan build: neutral voicing, every device
// audible with roomEQOn, the leveler switch on (the driver's front end keeps its leveler off),
// additive mix and cinema LFE on, azimuth source drawn where an azimuth is given.
EngineState layoutState(const std::vector<LayoutDev>& devs, double separation, bool presence,
                        bool comp);

// The plan-build arguments of an offline render: the state, the lane offsets, `tapChannels`
// tap channels and lanes behind them, 48 kHz, the 7.1.4 tap map, loudness 1, height
// virtualisation off, cinema LFE on, the given additive law and ambience, empty tables, the
// layout switch off and the kernel report (0, 0). Callers set the failed-over set, the layout
// switches and the kernel report.
RenderPlanArgs layoutPlanArgs(const EngineState& state, const LayoutOffsets& offsets,
                              int tapChannels, bool additive, double ambience);

// skip must be at least -768 (a debug assertion; every build clamps the trim at 0).
LayoutRenderResult layoutRenderEx(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                  double separation, const std::set<std::string>& failed,
                                  double ambience, LayoutLeg leg,
                                  const std::vector<LayoutScheduleEntry>& schedule, int skip,
                                  bool additive, bool pinDiscrete, const LayoutRenderOpts& layout);

// The gainA (5 ms one-pole coefficient) of a plan built at 48 kHz for device "a" [[L], [R]].
float layoutPlanGainA();

}  // namespace HarnessSelfTest
