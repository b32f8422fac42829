/*
 * Runs a fixed table of render checks one after another and joins their results into one text
 * report. Each table entry carries a number, a title and a function; the function gets the shared
 * report with its own number and title, and adds its verdict through Report::check, which formats
 * it with checkLine here. The result line is made last because it needs the final counts. The
 * report is local to the run, so a second run starts from zero.
 */
#include "diagnostics/rendercore/RealEngineSelfTest.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/rendercore/RealEngineChecks.hpp"
#include "diagnostics/rendercore/RealEngineFixtures.hpp"
#include "platform/Text.hpp"

namespace {

// Titles of the checks by number (the report prints them brought to 26 units).
struct CheckEntry {
  // A label only: it is printed and passed to the check, but does not decide when the check runs.
  int number;
  const char* title;
  // The check receives number and title from the table, so renaming or renumbering one needs a
  // change only here.
  void (*run)(RealEngineFixtures::Report&, int, const std::string&);
};

// The checks in the order the report prints them.
const std::vector<CheckEntry>& checkOrder() {
  using namespace RealEngineChecks;
  // Built on the first call and kept afterwards. The position in this list sets the order of the
  // report, and the numbers are not ascending: 20 comes after 46, and 52 after 54. A new check
  // takes its place here with a number not yet used.
  static const std::vector<CheckEntry> order = {
      {1, "role math", roleMath},
      {2, "LR4 crossover flat sum", crossoverSum},
      {3, "delay line impulse", delayLineImpulse},
      {4, "trim \u22126 dB", trimMinus6},
      {5, "audible=false gate", audibleGate},
      {6, "exciter transient contract", exciterContract},
      {7, "render-plan channel map", channelMap},
      {8, "room-EQ cascade + trim", roomEQ},
      {9, "anchored LRA-adaptive DRC", adaptiveDRC},
      {10, "volume-curve makeup", volumeMakeup},
      {11, "comp=false unity", compOffUnity},
      {12, "separation plumbing", separationPlumbing},
      {13, "C+SUB @ separation 1", centreSubFullSeparation},
      {14, "array bass management", arrayBassManagement},
      {15, "phantom centre + real-C presence", centrePresenceAndPhantom},
      {16, "true-peak limiter @-1dBTP", truePeakLimiter},
      {17, "glitch-free delay", glitchFreeDelay},
      {18, "pilot emission gating", pilotGating},
      {19, "pilot rides content delay", pilotRidesDelay},
      {21, "dynamics (K-weight/LA/leveler)", levelerDynamics},
      {22, "bass mgmt (Brick 8)", capabilityProtection},
      {23, "dialogue rebalance", dialogueRebalance},
      {24, "height cue (Brick 17)", heightCue},
      {25, "leveler v2 (B22)", levelerWindow},
      {26, "velvet ambience bed (B26)", ambienceBed},
      {27, "dynamic excursion HP (B24)", excursionHighPass},
      {28, "discrete 5.1 mapping (Track M)", RealEngineChecks::discreteMapping},
      {29, "silent 16ch == 2ch (Track M)", RealEngineChecks::silentWideTap},
      {30, "discrete crossfade continuity (Track M)", RealEngineChecks::discreteCrossfade},
      {31, "discrete fold-down to stereo pair (Track M)", RealEngineChecks::discreteFoldDown},
      {32, "7.1.4 rear+height fold + badge (Track M)", RealEngineChecks::rearHeightFold},
      {33, "discrete NaN ingress recovery (Track M)", RealEngineChecks::nanRecovery},
      {34, "height lanes carry the tops (Track N)", RealEngineChecks::heightLanesCarryTops},
      {35, "height lane carries the side (additive)", RealEngineChecks::heightLaneAdditive},
      {37, "asymmetric height carrier conserves (Track N)", RealEngineChecks::asymmetricHeights},
      {51, "9.1.6 map: wides, six tops, badge", RealEngineChecks::map916},
      {53, "badge latch: holds, clears, re-arms", RealEngineChecks::badgeLatch},
      {54, "wide without surround carrier: front at unity", RealEngineChecks::wideWithoutSurround},
      {52, "9.1.6 map: silent middle row \u2192 9.1.4", RealEngineChecks::silentMiddleRow},
      {36, "render truth matches the plan (Track N)", RealEngineChecks::renderTruth},
      {38, "seat audition tone is role-scoped", RealEngineChecks::seatAudition},
      {39, "net node renders as a full member (Track P)", nodeFullMember},
      {40, "intent lifts, ceiling holds", intentLift},
      {41, "knob slides glide home", knobGlide},
      {42, "chorus glides, ad-blast ducks", chorusAndBlast},
      {43, "intent ceilings 4/8/full", intentCeilings},
      {44, "wide == narrow loudness", wideNarrow},
      {45, "surrounds counted", surroundsCounted},
      {46, "LFE can't zero the ride", lfeIgnored},
      {20, "array-wide equal-loudness", equalLoudness},
      {47, "two net nodes at once (Phase 1a)", twoNodes},
      {48, "pilot slots for acoustic members only", pilotSlots},
      {49, "lifecycle: leave/join is additive", leaveJoinAdditive},
      {55, "B31 switch reaches the bus", b31SwitchReachesBus},
      {50, "zone: additive, L+R lanes", zoneJoins},
  };
  return order;
}

}  // namespace

// Every title is in the basic plane, so one character is one UTF-16 unit.
std::string RealEngineSelfTest::fitTitle(std::string_view title, size_t width) {
  // Cutting comes before filling, so the result has the full width either way. A title of 21
  // characters gains 5 blanks, and one of 32 loses its last 6.
  return Text::padRight(Text::truncate(title, width), width);
}

// The fixed title width lines up the verdicts of checks whose numbers have equally many digits;
// the number itself is not padded, so [9] sits one place further left than [10].
std::string RealEngineSelfTest::checkLine(int number, std::string_view title, bool ok,
                                          std::string_view detail) {
  std::string line = "[" + std::to_string(number) + "] ";
  line += fitTitle(title, kTitleWidth);
  line += ok ? " PASS" : " FAIL";
  line += "  (";
  line += detail;
  line += ")";
  return line;
}

std::string RealEngineSelfTest::resultLine(int passed, int total) {
  // The verdict depends only on the two counts, so a check that adds no line through Report::check
  // does not show up here.
  return "RESULT: " + std::to_string(passed) + "/" + std::to_string(total) +
         (passed == total ? " PASS" : " \u2014 FAILURES ABOVE");
}

// Runs a two-term resonator tuned to freq over the samples and reads the magnitude from its last
// two states, which costs far less than a full transform for a single frequency. The sample rate
// is fixed at 48 kHz, so freq must be meant for that rate.
double RealEngineSelfTest::goertzelAmp(const float* x, size_t n, double freq) {
  if (n == 0) return 0;
  const double c = std::cos(2.0 * M_PI * freq / 48000.0);
  double s1 = 0, s2 = 0;
  for (size_t k = 0; k < n; ++k) {
    const double s = 2.0 * c * s1 - s2 + double(x[k]);
    s2 = s1;
    s1 = s;
  }
  // The squared magnitude of the spectrum at freq, without the phase.
  const double power = s1 * s1 + s2 * s2 - 2.0 * c * s1 * s2;
  // Rounding can push a power near zero slightly below it, and the square root would then be NaN.
  // The factor 2/n turns the magnitude into a sine's amplitude: one full 1000 Hz cycle of
  // amplitude 0.5 in 48 samples has magnitude 12, and 2 * 12 / 48 = 0.5.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / double(n);
}

std::string RealEngineSelfTest::run() {
  RealEngineFixtures::Report report;
  // The header goes in directly rather than through check(), so it is not counted as a result.
  report.lines.emplace_back(kHeader);
  for (const CheckEntry& e : checkOrder()) e.run(report, e.number, e.title);
  report.lines.push_back(resultLine(report.passed, report.total));
  return report.text();
}
