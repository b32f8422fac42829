#pragma once
// The Engineer panel's "Folds" and "Dynamics" bodies without a toolkit: the folds placeholder,
// the leveler ride's text and ink, and each limiter bar's width, ink and number.
// Any thread but real-time.
#include <string>
#include <string_view>

#include "uilogic/ColourTokens.hpp"

namespace DynamicsFoldsRules {

inline constexpr std::string_view kNoFoldsPlaying = "no folds \u2014 every lane has a carrier";
inline constexpr std::string_view kNoFoldsStopped = "start the array to see the plan's folds";
inline constexpr std::string_view kRideLabel = "Leveler ride";
inline constexpr std::string_view kRideTooltip = "Ride history \u2014 last 12 s, scale 0\u2026\u221212 dB";
inline constexpr std::string_view kFooter = "leveler: last 12 s \u00b7 0\u2026\u221212 dB \u2014 limiter bars: 12 dB scale";
inline constexpr double kRideLower = -12.0;
inline constexpr double kRideUpper = 0.0;
inline constexpr double kLimiterScaleDB = 12.0;
inline constexpr double kBarWidth = 110.0;

// The one line shown when the running plan has no folds.
std::string_view foldsPlaceholder(bool live);

// "%+.1f dB" of the ride, and its ink: D.ink above 0.2 dB of magnitude, else D.ink3.
std::string rideText(double rideDB);
ColourToken rideInk(double rideDB);

// The limiter bar over a track `trackWidth` wide: min(r, 12) × W / 12, at least 4 points above
// 0.1 dB of reduction; D.alert above 3 dB, else D.ink.
double limiterBarWidth(double reductionDB, double trackWidth);
ColourToken limiterBarInk(double reductionDB);
// "−%.1f dB" (a true minus) above 0.1 dB in D.ink, else "—" in D.ink3.
std::string limiterText(double reductionDB);
ColourToken limiterTextInk(double reductionDB);

}  // namespace DynamicsFoldsRules
