#pragma once
// The chain strip's rules without a toolkit: which Source item leads the strip, the format
// code and its kind, the chips' details and helps, the health of the node link worked out from
// copies of the playing nodes' telemetry, and where the flowing links' highlight stands at a
// frame time. Any thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appservices/Permissions.hpp"
#include "nodes/link/ProbeStatus.hpp"
#include "store/AppStore.hpp"
#include "uilogic/ArrayDockRules.hpp"

namespace ChainStripRules {

inline constexpr std::string_view kSource = "Source";
inline constexpr std::string_view kSystem = "System";
inline constexpr std::string_view kEngine = "Engine";
inline constexpr std::string_view kRoom = "Room";
inline constexpr std::string_view kSetUp = "Set up\u2026";
inline constexpr std::string_view kTapMissingTitle = "System audio not connected";
inline constexpr std::string_view kTapMissingHelp =
    "Open Setup \u2014 the array can't hear what your computer plays until system audio is connected";
inline constexpr std::string_view kTapMissingName = "System audio not connected. Set up";
inline constexpr std::string_view kMicOffTitle = "Microphone access is off";
inline constexpr std::string_view kMicOffHelp =
    "Open Setup \u2014 the system counts reading your computer's audio as microphone access, so the array can't play "
    "until it is allowed";
inline constexpr std::string_view kMicOffName = "Microphone access is off. Set up";
inline constexpr std::string_view kFormatHelp = "Expand \u2014 what is playing, and how it travels the chain";
inline constexpr std::string_view kStopped = "stopped";

// A wounded link: a node lost more than this many frames it could not heal lately.
inline constexpr long long kWoundedUnhealedFrames = 480;
// The highlight: 0.45 of the link's width, one pass per period.
inline constexpr double kHighlightFraction = 0.45;
inline constexpr double kHealingPeriod = 1.1;
inline constexpr double kFlowPeriod = 2.6;

// The Source item: a problem button that opens Setup, or the Source chip.
struct SourceItem {
  enum class Kind { tapMissing, microphoneOff, chip };
  Kind kind = Kind::chip;
  std::string title;           // problem buttons
  std::string help;            // problem buttons
  std::string accessibleName;  // problem buttons
  std::string detail;          // the chip
};

// While the audio system is away its tap is away too, though it is installed: the chip says so
// and offers no Setup.
inline constexpr std::string_view kAudioSystemAway = "audio system not running";

// First match: the audio system away (the chip); no tap; a refused microphone (restricted or
// denied) while stopped; the chip.
SourceItem sourceItem(bool tapPresent, PermissionProbe::MicAuthorization microphone, bool live,
                      bool audioSystemGone = false);
// The chip's detail: "audio system not running", "system audio", "waiting" or "system audio not
// connected".
std::string sourceDetail(bool tapPresent, bool live, bool audioSystemGone = false);

// A source is discrete when its mode begins with "discrete" (the dock's rule).
using ArrayDockRules::isDiscrete;
// The layout code: a discrete mode with every "discrete " removed, else "2.0".
std::string formatCode(std::string_view sourceMode);
// "Discrete" or "Stereo".
std::string_view formatKind(bool discrete);
// The format chip's detail: the format detail and the transport suffix (full strip) or the
// format detail alone (compact strip).
std::string formatChipDetail(const std::string& formatDetail, const std::string& transportSuffix, bool compact);

// The Room chip's detail: "stopped" when stopped, else the regime chip (full) or the compact
// sync text.
std::string roomDetail(bool live, bool compact, const std::string& regimeChip, const std::string& syncCompact);
// The Room chip's full detail: the regime sentence while live, none when stopped.
std::optional<std::string> roomFullDetail(bool live, const std::string& regime);

// The node link's health. Clean unless live with a routed node; otherwise the telemetry of
// node 0, 1, … (telemetryAt copies one under its probe's lock) is walked in order: more than
// 480 unhealed frames is wounded and ends the walk, healed frames make it healing.
AppStore::LinkHealth linkHealth(bool live, bool nodeMemberRouted, std::size_t nodeCount,
                                const std::function<NetNodeTelemetry(std::size_t)>& telemetryAt);
AppStore::LinkHealth linkHealth(bool live, bool nodeMemberRouted, const std::vector<NetNodeTelemetry>& telemetry);

// The highlight's period: 1.1 s when healing, else 2.6 s.
double highlightPeriod(AppStore::LinkHealth health);
// The highlight's x offset in a link w wide at frame time t (seconds since 2001-01-01 UTC).
double highlightOffset(double width, double time, AppStore::LinkHealth health);
// The highlight shows only on a flowing link that is not wounded, with motion allowed.
bool showsHighlight(bool flowing, AppStore::LinkHealth health, bool reduceMotion);

}  // namespace ChainStripRules
