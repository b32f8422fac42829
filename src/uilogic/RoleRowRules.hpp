#pragma once
// The role editors' rules, without a toolkit: the role help texts, the rail chips' states and
// help texts, the channel rows' texts, whether a speaker's channels diverge, the meter bar
// heights, the measured low-end note, the trim display and ScrubDrag (a sideways scrub from a
// base captured at the first change). Numbers are formatted in the C locale. Any thread.
#include <optional>
#include <string>
#include <string_view>

#include "model/Role.hpp"
#include "model/SpeakerDevice.hpp"

namespace RoleRowRules {

inline constexpr std::string_view kSoloHelp = "Solo \u2014 hear only this speaker";
inline constexpr std::string_view kMuteHelp = "Mute this speaker";
inline constexpr std::string_view kChevronHelp = "Per-channel routing and trim";
inline constexpr std::string_view kUnrouted = "unrouted";
// The trim scrubber's help: the fine modifier is Alt here.
inline constexpr std::string_view kTrimHelp = "Drag to trim \u00b7 Alt fine \u00b7 double-click to zero";
inline constexpr double kTrimStepDB = 0.06;     // per point
inline constexpr double kTrimFineStepDB = 0.01;  // per point, with the fine modifier
inline constexpr double kTrimAccessibleStep = 0.5;
inline constexpr double kLowEndLimitHz = 120;

// What a role's rail chip says about a speaker's channels.
enum class ChipState { all, some, none };

std::string_view roleHelp(Role role);
// all: at least one channel and every channel carries the role; some: at least one but not
// every; none otherwise (also without channels).
ChipState chipState(const SpeakerDevice& device, Role role);
// plainTitle + " (" + code + ") — " + roleHelp, with the "some" suffix in that state.
std::string chipHelp(Role role, ChipState state);
// The on argument of setSpeakerRole for a click on the chip.
inline bool chipTurnsOn(ChipState state) { return state != ChipState::all; }

// More than one distinct role set among the channels.
bool diverged(const SpeakerDevice& device);

// A meter bar's height in points: 3 + 9 × level.
double meterBarHeight(double level);

// The low-end note when a channel carries SUB and the measured limit exceeds 120 Hz.
std::optional<std::string> lowEndNote(const SpeakerDevice& device, std::optional<double> measuredFLo);

// Channel rows.
std::string outLabel(int channel);                       // "out 2"
std::string removeRoleHelp(Role role, int channel);      // "Remove bass (SUB) from out 2"
std::string addRoleHelp(int channel);                    // "Add a role to out 2"
std::string addRoleItem(Role role);                      // "Bass · SUB"

// Trim scrubber.
std::string trimDisplay(double trimDB);                  // "%+.1f dB"
bool trimIsStrong(double trimDB);                        // |trim| > 0.05: D.ink, else D.ink3
std::string trimAccessibleLabel(int channel);            // "Trim, out 2"

// Compact role line.
std::string selectToEditHelp(std::string_view name);     // "Select " + name + " to edit its roles"

// A sideways scrub: the base is captured at the first change of a drag and every change is
// computed from it and the whole horizontal travel, at the coarse or fine rate of that moment.
class ScrubDrag {
 public:
  ScrubDrag(double rate, double fineRate) : rate_(rate), fineRate_(fineRate) {}
  // The value to ask for: base (captured now when none) + rate × travel.
  double change(double currentValue, double travel, bool fine);
  void end() { base_.reset(); }
  bool active() const { return base_.has_value(); }

 private:
  double rate_;
  double fineRate_;
  std::optional<double> base_;
};

}  // namespace RoleRowRules
