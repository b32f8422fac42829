#pragma once
// What the side-by-side bench reads from a recording beyond the pair's offsets (the offset search
// itself is SyncRecording's bestLag): the holes a speaker played (stretches that do not carry the
// signal), and how long after each stall of a link the pair is back in step.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sync_bench {

// A recording as the analysis reads it.
struct Recording {
  double rate = 48000;
  std::size_t frames = 0;
  std::function<float(std::size_t frame, int channel)> sample;
  std::function<std::optional<double>(std::size_t frame)> hostNsOf;  // when a frame was heard
};

struct Hole {
  double startHostNs;
  double ms;
};

// The stretches of at least minMs in which channel ch did not carry the source (frame f of
// `signal` due at sourceStartNs + f / rate, heard latencyMs later): 10 ms blocks whose best
// correlation with the source within ±2 ms falls below a half, in runs.
std::vector<Hole> holesIn(const Recording& r, int ch, const std::function<float(int64_t)>& signal, uint64_t sourceStartNs,
                          double latencyMs, double minMs);

// The silences of at least minMs in channel ch: runs of 10 ms blocks whose level is below a
// hundredth (-40 dB) of the source's, each a hole 10 ms longer than its silent blocks (the node
// fades what it conceals out over about that). Unlike holesIn, a speaker that plays on but off
// its time, or in short concealments between the packets that came, shows no silence: these are
// the holes a listener hears as gaps.
std::vector<Hole> silencesIn(const Recording& r, int ch, double sourceRms, double minMs);

// One reply of the status poller: when the node answered (host ns) and how far its skip counter
// ("drops") rose since the answer before.
struct PollReply {
  double atNs;
  int64_t skipDelta;
};

// One interval between two of the poller's replies, with what the recording heard in it and what
// the poller made of it.
struct PollInterval {
  double fromNs = 0, toNs = 0;
  int heardSilences = 0;          // silences that ended in the interval …
  double heardMs = 0;             // … and their length together
  std::optional<int64_t> countedMs;  // the hole the poller folded the interval's rise into
  double graphGapMs = 0;          // the audio graph's own skipped cycles in the interval
  // How far (ms) the first silence's count moment lies after fromNs, and the last one's before
  // toNs: a hole counted within a few ms of a reply may land on either side of it.
  double firstAfterFromMs = 0, lastBeforeToMs = 0;
};

// The recording's silences folded into the poller's intervals the way the poller folds the
// node's skips: every silence goes to the interval in which the node counted it, the one its end
// falls in once countLeadMs earlier (the node counts a hole when it plays the first frame after
// it, which the graph takes that much later); the poller's rise of each interval becomes its hole
// by holeMs (none below a hole's least length). Silences ending outside the replies are left out.
std::vector<PollInterval> foldIntoPolls(const std::vector<PollReply>& replies, const std::vector<Hole>& silences,
                                        const std::vector<std::pair<uint64_t, double>>& graphGaps, double countLeadMs,
                                        const std::function<std::optional<int64_t>(int64_t skipDelta)>& holeMs);

// Whether what an interval heard and what it counted are one hole: lengths within max(20 ms, a
// tenth) of each other, beyond the graph's own skipped cycles (which the node counts when its
// output missed them, and a recording inside the graph cannot show).
bool holesMatch(double heardMs, double countedMs, double graphGapMs);
bool holeMatches(const PollInterval& v);
// How many pairs of neighbouring intervals that do not match alone are the same holes on either
// side of the reply between them: a silence whose count moment lies within edgeMs of that reply
// on one side, the count on the other, and the pair's totals matching.
int holesAcrossAReply(const std::vector<PollInterval>& intervals, double edgeMs);

// For each stall (host ns, begin and end): the time from its end to the end of the first
// 0.25 s window after which channels a and b stay within goalUs of each other for a second (or
// the recording ends); none when they never do within 5 s.
std::vector<std::optional<double>> recoveryAfterStalls(const Recording& r, int a, int b,
                                                       const std::vector<std::pair<uint64_t, uint64_t>>& stalls,
                                                       double goalUs);

}  // namespace sync_bench
