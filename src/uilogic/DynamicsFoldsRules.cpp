/*
 * Turns a leveler ride and a limiter reduction, both in dB, into the text, ink and bar width to
 * draw. The functions keep no state and share the thresholds below, so a bar's minimum width and
 * its number appear at the same reduction.
 */
#include "uilogic/DynamicsFoldsRules.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Text.hpp"

namespace DynamicsFoldsRules {

namespace {
constexpr double kRideQuietDB = 0.2;
constexpr double kReductionShownDB = 0.1;
constexpr double kReductionAlertDB = 3.0;
constexpr double kMinimumBar = 4.0;
}  // namespace

std::string_view foldsPlaceholder(bool live) { return live ? kNoFoldsPlaying : kNoFoldsStopped; }

std::string rideText(double rideDB) { return Text::format("%+.1f dB", rideDB); }

ColourToken rideInk(double rideDB) { return std::fabs(rideDB) > kRideQuietDB ? D::ink : D::ink3; }

double limiterBarWidth(double reductionDB, double trackWidth) {
  // On a track 110 wide, 6 dB gives 55; the cap keeps 20 dB from running past the track's end.
  const double scaled = std::min(reductionDB, kLimiterScaleDB) * trackWidth / kLimiterScaleDB;
  const double minimum = reductionDB > kReductionShownDB ? kMinimumBar : 0.0;
  // Also turns a negative reduction into width 0.
  return std::max(scaled, minimum);
}

ColourToken limiterBarInk(double reductionDB) { return reductionDB > kReductionAlertDB ? D::alert : D::ink; }

std::string limiterText(double reductionDB) {
  if (reductionDB > kReductionShownDB) return Text::format("\u2212%.1f dB", reductionDB);
  return "\u2014";
}

ColourToken limiterTextInk(double reductionDB) { return reductionDB > kReductionShownDB ? D::ink : D::ink3; }

}  // namespace DynamicsFoldsRules
