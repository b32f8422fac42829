#pragma once
// The Engineer panel's mixing-law and layout switches without a toolkit: the rows' titles,
// sub-lines and chip tooltips, the tap-layout status and arriving texts, and the layout
// renderer's line. Works on values copied from the store and its engine once per redraw.
// Any thread but real-time.
#include <optional>
#include <string>
#include <string_view>

#include "model/LayoutKernelState.hpp"
#include "model/LayoutRenderStatus.hpp"
#include "model/TapActivity.hpp"
#include "model/TapLayout.hpp"
#include "model/TapLayoutReport.hpp"

namespace MixLawTexts {

// One chip: its label and tooltip.
struct Chip {
  std::string_view label;
  std::string_view help;
};

// Mixing law.
inline constexpr std::string_view kMixTitle = "Mixing law";
inline constexpr Chip kAdditive{"Additive", "Every lane carries its role's full signal; a joining speaker never reduces another"};
inline constexpr Chip kShared{"Shared", "The old population shares: each carrier gets 1/N of a role (A/B reference)"};
std::string_view mixSubline(bool additive);

// Tap layout.
inline constexpr std::string_view kTapTitle = "Tap layout";
inline constexpr Chip k916{"9.1.6",
                           "Ask the tap to declare Atmos 9.1.6 (16 channels: bed, rears, wides, six tops) "
                           "\u2014 the fullest the tap can carry"};
inline constexpr Chip k714{"7.1.4",
                           "Ask the tap to declare Atmos 7.1.4 (12 channels) \u2014 the layout the Air ran on; "
                           "channels 13\u201316 unused"};
inline constexpr Chip kAuto{"Auto",
                            "Keep a usable table the tap already has; a tap with none gets the widest layout it "
                            "carries (9.1.6 on 16 channels)"};
inline constexpr std::string_view kTapHelpTail =
    "Automatic writes a layout only on the app's own tap and only when it has none; a table changed outside the app "
    "(in the sound settings) takes effect at the next Start.";

// B31 expander.
inline constexpr std::string_view kB31Title = "B31 expander (A/B)";
inline constexpr Chip kInLoop{"In loop (shipped)", "The shipped mask recursion: the expander's output is the smoother's state"};
inline constexpr Chip kOutsideLoop{"Outside loop",
                                   "The smoother keeps its own pre-expander state; the expander and floor shape its "
                                   "output only"};
std::string_view b31Subline(bool outsideLoop);
inline constexpr std::string_view kB31Help =
    "A/B of where the centre mask's B31 expander sits. A change applies within one hop while the array runs, and "
    "at Start when stopped. The shipped recursion runs in both modes, so switching back to In loop gives the shipped "
    "mask at once. Both modes are measured side by side in SEP_EVAL section J; neither is a verdict on sound, and "
    "nobody has listened yet. Panel only: no remote or scripted route. Default: In loop.";

// Layout renderer.
inline constexpr std::string_view kRendererTitle = "Layout renderer (B)";
inline constexpr Chip kRendererOff{"Off", "The role map renders every room (shipped behaviour)"};
inline constexpr Chip kRendererOn{"On",
                                  "Drawn positions reach the plan; the K\u00d7N renderer engages only in an "
                                  "off-canonical room whose fronts cover every sector"};
inline constexpr std::string_view kRendererHelp =
    "Option B, part 2: renders the extractor's azimuth sectors to where the speakers are drawn. The plan engages it "
    "only when the switch is on, the additive mixing law is on (Mixing law: Additive), the room is off-canonical (a "
    "front speaker more than 2\u00b0 from 0\u00b0/\u00b130\u00b0, or two at different angles on one slot; a room "
    "that was canonical stays so until a speaker is 3\u00b0 off) and the sounding front speakers cover every sector "
    "(coverage opens at 1.90 and, once open, closes below 1.70). The kernel then switches after the bus readies its "
    "sector lanes (about 0.9 s); the row says which. Everywhere it does not engage, the shipped role map plays, bit "
    "for bit. Limits: only speakers you dragged on the stage are read; the others sit at their role angle. Each "
    "speaker is one point (a bar's or a stereo speaker's channels share its angle). A speaker without a role does "
    "not join. Angles are seen from the YOU glyph, so moving YOU moves every dragged speaker's angle. The default "
    "slots sit about \u00b141\u00b0 from YOU, not at the ITU \u00b130\u00b0. The stage's aspect is not corrected (a "
    "drawn 45\u00b0 reads about 32\u00b0 on a 16:10 stage). Zones take no part. Nobody has listened to it yet; the "
    "figures are RENDER_EVAL. Panel only. Default: Off.";

// Film bass.
inline constexpr std::string_view kFilmBassTitle = "Film bass";
inline constexpr Chip kCinema{"Cinema", "Film LFE +10 dB on the sub path \u2014 the ITU / decoder convention; the limiter stays the ceiling"};
inline constexpr Chip kFlat{"Flat", "The LFE channel at unity \u2014 how it played before 1 Oct 2026"};
std::string_view filmBassSubline(bool cinema);

// The renderer's coverage gate as the line prints it.
inline constexpr double kGateOpens = 1.9;
inline constexpr double kGateCloses = 1.7;

// The tap's status: before Start (not playing, or nothing negotiated yet) what Start will ask
// for; afterwards what the negotiation did and what the device reports.
std::string tapLayoutStatus(bool live, const TapLayoutReport& report, std::optional<TapLayout> choice);
// What arrives on the tap now: "arriving: rears · wides · tops: front, rear", ...
std::string tapLayoutArriving(bool live, const TapActivity& activity);
// The tap-layout block's tooltip: the status, the arriving text and the note on automatic writes.
std::string tapLayoutHelp(const std::string& status, const std::string& arriving);
// The layout renderer's engagement line.
std::string layoutRenderLine(bool layoutFree, const std::optional<LayoutRenderStatus>& status,
                             std::optional<LayoutKernelState> kernel);

}  // namespace MixLawTexts
