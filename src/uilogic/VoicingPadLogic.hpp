#pragma once
// The voicing pad's rules, without a toolkit: the four poles and their voicing values, the blend
// of a pad point, the nearest pole, the stored point, the captions, the speakers an edit
// applies to with their custom and mixed states, and the mapping between pointer and pad
// points. Pad points live in the unit disc, x to the right and y upwards. Any thread.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "model/DSPParams.hpp"
#include "model/Preset.hpp"
#include "model/SpeakerDevice.hpp"

class Settings;

namespace VoicingPadLogic {

struct PadPoint {
  double x = 0;
  double y = 0;
  double length() const;
  bool operator==(const PadPoint&) const = default;
};

struct Pole {
  Preset preset;
  PadPoint direction;
  std::string_view label;
};

// Clockwise from the top; the order of the labels, of the tie-break and of the sums.
inline constexpr std::array<Pole, 4> poles = {{
    {Preset::music, {0, 1}, "Music"},
    {Preset::party, {1, 0}, "Party"},
    {Preset::movie, {0, -1}, "Movie"},
    {Preset::night, {-1, 0}, "Night"},
}};

inline constexpr std::string_view kKeyX = "tune.pad.x";
inline constexpr std::string_view kKeyY = "tune.pad.y";
inline constexpr std::string_view kUndoTag = "voicing";
inline constexpr double kNoPoleRadius = 0.15;
inline constexpr double kKnobReach = 0.86;  // the knob stands at this share of the radius

inline constexpr std::string_view kNeutralCaption = "Neutral \u2014 the even blend of all four voicings.";
inline constexpr std::string_view kMixedCaption = "Mixed voicings \u2014 drag to blend the selection as one.";
inline constexpr std::string_view kCustomNote =
    "custom \u2014 the Adjust cards above have taken over; touch the pad to re-blend";

// A pole's voicing values (xover 120 and delay 8 at every pole).
DSPParams poleValues(Preset preset);
// A pole's caption (also its label's help).
std::string_view caption(Preset preset);
const Pole& pole(Preset preset);

// The weighted mix of the poles' values at p; the even mix within 0.0001 of the centre.
DSPParams blend(PadPoint p);
// The pole p leans to; none within 0.15 of the centre. Ties keep the earlier pole.
std::optional<Preset> nearestPole(PadPoint p);
// The stored point; (0, 0) when either key is missing or not a number.
PadPoint loadPoint(const Settings& settings);
void storePoint(Settings& settings, PadPoint p);

// The speakers an edit applies to: the selection when something is selected, else every
// speaker with a routed channel.
std::vector<SpeakerDevice> targets(const std::vector<SpeakerDevice>& speakers,
                                   const std::vector<SpeakerDevice>& selection, bool anySelected);
// At least one target is custom.
bool selectionIsCustom(const std::vector<SpeakerDevice>& targets);
// Not custom, no shared preset, and at least one target.
bool selectionIsMixed(const std::vector<SpeakerDevice>& targets, std::optional<Preset> sharedPreset);
// The caption under the pad.
std::string_view captionFor(bool mixed, std::optional<Preset> nearest);

// A pointer (pad region coordinates, y down) to a pad point, pulled onto the rim when outside.
PadPoint pointFromPointer(double lx, double ly, double cx, double cy, double r);
// Where a pad point is drawn for the length k.
std::array<double, 2> drawnAt(PadPoint p, double cx, double cy, double k);

}  // namespace VoicingPadLogic
