#pragma once
// NodeLoopReport: the closed-loop node instrument's judging and report texts that need no
// running node: the per-second hold check, the counter and grade-timeline texts, the
// impaired-run verdicts, the zone and jitter fill checks and the RESULT line. Pure; any thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/nodeloop/NodeLoopLife.hpp"
#include "nodes/link/ProbeStatus.hpp"

namespace NodeLoopReport {

// The eight status counters compared over the hold, in report order.
const std::vector<std::string>& counterKeys();

// "servo skips (frames) +3" for "drops", else key + " +" + (now − base); a fall reads "+-2".
std::string counterChange(const std::string& key, int64_t now, int64_t base);

// "array 1…9 s, asleep 10…12 s": items with their end seconds (the last ends at lastHold);
// "(no samples)" for an empty timeline.
std::string gradeTimeline(const std::vector<LifeState::Item>& items, int64_t lastHold);

// " (scenario " + label + ")", empty without a label.
std::string scenarioSuffix(const std::optional<std::string>& scenario);

// One node's second of the hold: what the check reads.
struct HoldSample {
  std::string uid;
  NetNodeTelemetry telemetry;
  std::string statusLine;
  bool clockLocked = false;
  bool isSigned = false;
};
// The FAIL line of an unimpaired node failing this second, or none when it passes.
std::optional<std::string> holdCheck(const HoldSample& s, int64_t second, int64_t boundUs, bool keyed,
                                     int64_t authBaseline);

// Whether a node ends locked: seen, mode 2, |derr| below the bound, sender clock-locked.
bool endsLocked(bool seen, const NetNodeTelemetry& t, int64_t boundUs, bool clockLocked);

// One node's impaired-run verdict: the verdict line and the lines of failed checks.
struct NodeEnd {
  std::string uid;
  bool impaired = false;
  bool mustEndLocked = false;
  const LifeState* life = nullptr;
  NetNodeTelemetry telemetry;
  bool seen = false;
  bool clockLocked = false;
  bool streaming = false;
  int64_t boundUs = 300;
  int64_t secondsHeld = 0;
};
struct Verdict {
  std::vector<std::string> lines;
  bool pass = true;
};
Verdict impairedVerdict(const NodeEnd& n);

// Fill extremes of one node over the hold (ms); min is the largest 64-bit value until sampled.
struct Fill {
  int64_t min = std::numeric_limits<int64_t>::max();
  int64_t max = 0;
};

// The zone check: fill lines of every node and the summary; passes when the zone (the last
// node) sits within 100 ms of its lag behind node 0 at both extremes.
Verdict zoneFillCheck(const std::vector<std::string>& uids, const std::vector<Fill>& fills, int64_t zoneLagMs);

// The jitter check: fill lines with each node's margin (and zone lag for the zone), and with
// two or more nodes the summary for the last node against node 0.
struct JitterNode {
  std::string uid;
  Fill fill;
  int64_t marginMs = 0;
  std::optional<int64_t> zoneLagMs;  // zone nodes only
};
Verdict jitterFillCheck(const std::vector<JitterNode>& nodes, bool zone);

// The final line.
struct ResultFacts {
  bool pass = true;
  std::size_t nodes = 0;
  bool keyed = false;
  std::optional<int64_t> zoneLagMs;   // the last sender's lag when a zone was configured
  std::optional<int64_t> jitterPinned;
  int64_t lastJitterMarginMs = 0;
  std::size_t impaired = 0;
  std::optional<std::string> scenario;
};
std::string resultLine(const ResultFacts& f);

}  // namespace NodeLoopReport
