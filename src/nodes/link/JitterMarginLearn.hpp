#pragma once
// The margin a node's link has earned: what its own stalls and late arrivals ask of the jitter
// margin. Each miss the node reports (a delivery hole, or audio concealed because it came after
// its frames played) may be a stall of the link. A node that says how long its link held the
// audio back (the wait between arrivals) is believed: the stall is that wait, and a miss its link
// did not hold (no wait, or one that could not have made it: the host's own hiccup, the node's
// output) teaches nothing. Only from a node that does not say is the stall the margin in force
// plus the length of the miss (which reads short by whatever else the node's buffer held). A miss
// while the host itself missed (its audio graph skipped, a send pass ran late) is the host's and
// teaches nothing either. The longest stall is kept, and the margin that covers it (the stall plus
// kStallHeadroomMs, at most the user's ceiling) joins the node's automatic margin, whichever is
// larger. A stall is remembered until an hour passes without one; every further quiet hour
// takes a quarter off it, so the margin comes down slowly towards the automatic one.
// Pure rules on StallMemory plus a process-wide book of them by node uid under its own lock;
// times are seconds on any one steady clock (tests inject theirs). Any normal thread.
#include <optional>
#include <string>

#include "nodes/link/ProbeStatus.hpp"

namespace NetNode {

constexpr char kJitterCeilingKey[] = "node.jitter.ceiling.ms";
constexpr int kDefaultJitterCeilingMs = 300;
// What a covering margin adds above the longest stall seen.
constexpr int kStallHeadroomMs = 40;
// A stall is kept whole this long after the last one; then each further span takes a quarter.
constexpr double kQuietSeconds = 3600.0;
constexpr double kShrinkShare = 0.25;
// Stalls shorter than this are noise beside any margin (a packet or two concealed).
constexpr int kLeastStallMs = 5;

struct StallMemory {
  int worstMs = 0;                // the longest stall remembered (0: none)
  std::optional<double> lastAt;   // when the latest stall was seen
  double quietFrom = 0;           // where the current quiet span (for the next shrink) began

  // A stall of ms seen at time t (shorter than kLeastStallMs: nothing).
  void note(int ms, double t);
  // Brings the memory up to time t: each whole quiet hour since the last stall (or shrink)
  // takes kShrinkShare off the stall; one shorter than kLeastStallMs is forgotten.
  void age(double t);
  // The margin that covers the stall: worst + headroom, at most ceiling; 0 with none.
  int coverMs(int ceilingMs) const;

  bool operator==(const StallMemory&) const = default;
};

// The stall the node's report shows (ms). From a node that says how long its link held the audio
// back (heldMs): that wait when it could have made the miss (at least the miss, at most the miss
// plus the node's whole playout budget), else none (its link did not hold this miss). From a node
// that does not say: the margin in force when it missed plus what it missed. None when it missed
// nothing, or more than any margin may hold (an outage).
std::optional<int> stallFromMiss(int marginMs, double missedMs, std::optional<double> heldMs = std::nullopt);

// The user's ceiling on a learned margin: "node.jitter.ceiling.ms" when it holds a number
// (clamped to 0…400), else 300.
int jitterCeilingMs();

// The process-wide book.
void noteStall(const std::string& uid, int ms, double t);
// Folds a node's telemetry into its memory: a delivery hole it had not folded before is a stall
// (stallFromMiss of the margin in force in ms, the hole and the wait the node last saw). A miss shorter than a hole (a packet or
// a few concealed) is left to the concealment: lone losses would read as stalls.
// sessions: how many sessions the host has made with the node; a new one is a new run of the node
// (or of its link), and the holes of the next kNewRunGraceSeconds are its start's, not the link's.
// A hole the node reports as following a stop of its own is not the link's either, nor are the
// holes of a fold in whose span the host missed itself (hostMissed: its audio graph skipped, a
// send pass ran late, its stream was starting): they are taken as seen and teach nothing.
inline constexpr double kNewRunGraceSeconds = 10.0;
void foldHoles(const std::string& uid, const NetNodeTelemetry& telemetry, int marginMs, double t,
               std::optional<int64_t> sessions = std::nullopt, bool hostMissed = false);
// Holes that reach the host within this many seconds of each other on every playing node (two
// or more) are one hold of the host's (its graph, its scheduler, its clock), not each node's
// link: they teach nothing. A hole on some nodes waits this long for its siblings' first.
inline constexpr double kSharedHoldSeconds = 2.0;
// Whether the node's telemetry shows a hole foldHoles has not folded yet (its first fold counts
// every hole it shows).
bool holeUnfolded(const std::string& uid, const NetNodeTelemetry& telemetry);
// The node's memory aged to t (a fresh memory for a node with none).
StallMemory stallMemory(const std::string& uid, double t);
// The covering margin of the node's memory at time t under the user's ceiling.
int learnedJitterMs(const std::string& uid, double t);
// The book's clock: seconds on the steady clock, or the time a test set.
double stallClockNow();
void setStallClockForTesting(std::optional<double> t);
// Forgets every node's memory (tests, and a new node list).
void resetStallBook();

// What the user reads when the learned margin sets a node's margin: "Den's Wi-Fi stalls up to
// 210 ms: the array plays 250 ms behind the source".
std::string stallMarginText(const std::string& name, const std::string& transport, int stallMs, int behindMs);

}  // namespace NetNode
