#pragma once
// The Engineer panel's scene-bus row and sender row without a toolkit: the scene summary, the
// one-character-per-band strip, the legend tooltip, and the sender lines' tooltips. Works on a
// copied snapshot and copied engine facts. Any thread but real-time.
#include <optional>
#include <string>
#include <string_view>

#include "model/SceneSnapshot.hpp"

namespace SceneSenderTexts {

inline constexpr std::string_view kSceneTitle = "Scene bus (read-only)";
inline constexpr std::string_view kLegend =
    "renders nothing; design step 1. Per ERB band from the extractor's slow PSDs: \u03b8 by the tangent law (base "
    "\u00b130\u00b0, \u2212 = left), IC = inter-channel coherence. Strip, low to high band: \u00ab \u2039 \u00b7 "
    "\u203a \u00bb = left past 15\u00b0, 5\u201315\u00b0, within 5\u00b0, right 5\u201315\u00b0, past 15\u00b0; ~ = "
    "IC \u2264 0.5 (direction not trusted: the summary \u03b8 leaves the band out); _ = silent band.";

inline constexpr std::string_view kTimingHelp =
    "Each Wi-Fi node has a sender thread under the system's real-time scheduling (time-constraint policy, sized to the "
    "1.25 ms packet cadence). Wake lateness = how late the thread woke past the deadline it asked for (p99 and max "
    "over the last second); a late send left \u2265 10 ms behind the audio clock; a send error is a datagram the "
    "kernel refused. The node's own counters (underruns, servo skips) say what it cost \u2014 servo skips (frames) "
    "are frames the playout servo skipped to re-align; not network loss.";
inline constexpr std::string_view kHubHelp =
    "One real-time thread paces every node stream (\"sender.multiplex\", default on): one wake per 1 ms slot, every "
    "stream served in uid order, each catching up under its own ring bound. Wake p99/max = how late that one thread "
    "woke past its deadline (last second); busy max = the longest slot (all streams' passes) against the 0.25 ms "
    "computation declared to the scheduler. \"per-node threads\" = the flag is off (a thread per node, the "
    "phase3/sender-rt shape).";

// What the summary reads besides the snapshot.
struct SceneFacts {
  bool simulated = false;  // the store's engine is the simulated one
  bool live = false;
  std::string sourceMode;
};

// The first rule that applies: no scene bus, stopped, no snapshot, else direction and coherence.
std::string sceneSummary(const SceneFacts& facts, const std::optional<SceneSnapshot>& snapshot);
// One character per band, lowest first; empty while stopped or without a snapshot.
std::string sceneStrip(bool live, const std::optional<SceneSnapshot>& snapshot);
// The legend, after "hop N · " when there is a snapshot.
std::string sceneHelp(const std::optional<SceneSnapshot>& snapshot);

}  // namespace SceneSenderTexts
