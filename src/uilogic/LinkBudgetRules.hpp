#pragma once
// The Engineer panel's Wi-Fi link budget without a toolkit: the stored setting and the budget it
// shows, the stepper's snap to the 5-Mbit/s grid, the status line and the over-budget test.
// Works on facts copied once per redraw. Any thread but real-time.
#include <string>
#include <string_view>

namespace LinkBudgetRules {

inline constexpr double kDefaultMbps = 30;
inline constexpr double kMinMbps = 10;
inline constexpr double kMaxMbps = 400;
inline constexpr double kStepMbps = 5;

inline constexpr std::string_view kTitle = "Wi-Fi uplink budget";
inline constexpr std::string_view kDefaultButton = "Default";
inline constexpr std::string_view kDefaultHelp = "Return to the 30 Mbps default";
inline constexpr std::string_view kUnsetSuffix = " \u00b7 default, not measured";
inline constexpr std::string_view kGroupHelp =
    "Every Wi-Fi node stream leaves this computer's radio. The budget (default 30 Mbps) is a guess for 2.4 GHz Wi-Fi "
    "\u2014 measure the link (iperf3 to the node) before raising it; a joiner that does not fit even at the light "
    "tier waits. A held speaker joins when you admit it from the Scenes menu after raising the budget.";

// A stored value of 0 or below (an absent key reads 0) means no budget is stored.
constexpr bool isUnset(double stored) { return !(stored > 0); }
// The budget the control shows: the stored one when above 0, else the 30 Mbit/s default.
constexpr double shownBudget(double stored) { return isUnset(stored) ? kDefaultMbps : stored; }
// What the setter stores for a proposed x: x/5 rounded half away from zero, times 5, then
// raised to 10 and capped at 400.
double snap(double proposed);
// The stepper's proposals from the shown budget: ±5 kept within 10 … 400 (the setter snaps).
double proposeUp(double shown);
double proposeDown(double shown);

// "37.0 Mbps" and the stepper's accessibility value "37.0 megabits per second".
std::string budgetText(double shown);
std::string accessibleValue(double shown);

// What the status line reads, copied once per redraw.
struct LinkFacts {
  bool live = false;
  double sentMbps = 0;     // what the node senders send now (withheld streams left out)
  double plannedMbps = 0;  // what the planned streams would use
  double budgetMbps = kDefaultMbps;
  int streams = 0;  // entries of the sent-tier record, withheld ones included
};

// The bandwidth in use: the sent rate while live, else the planned rate.
double inUse(const LinkFacts& facts);
// "12.3 of 30.0 Mbps in use · 2 node streams".
std::string linkLine(const LinkFacts& facts);
// The budget is strictly below the bandwidth in use.
bool linkOver(const LinkFacts& facts);
// linkLine, with " · default, not measured" when no budget is stored.
std::string statusLine(const LinkFacts& facts, bool unset);

}  // namespace LinkBudgetRules
