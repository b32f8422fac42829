#pragma once
// TuneFit: the pure rules of the Tune task's fitting stage: the transport word a capability
// carries, the fit's low limit, the effort cap from the speaker's previous response, the
// normalised response, the section response of fitted rows, the inter-speaker match, the bass
// response of a speaker and the summary sentence. Pure functions; any normal thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measure/MeasureDSP.hpp"

namespace TuneFit {

inline constexpr double kMinFLoHz = 45, kMaxFLoHz = 350;
inline constexpr double kDefaultEffortCapDB = 8, kMinEffortCapDB = 3;
inline constexpr double kDefaultBassShelfDB = 4.0, kTrebleShelfDB = -2.0;
inline constexpr double kBassCapableBelowHz = 140;
inline constexpr double kMatchedAtMostDB = 1.0;
// The single-bin frequencies the bass polarity compares.
inline constexpr double kBassFrequencies[] = {60, 80, 100, 120, 140};

// "bt" for Bluetooth (and LE), "builtin", "usb", else "other" (0: a device the audio system does
// not know).
std::string transportWord(uint32_t transportCode);
// The capability's low limit clamped to 45 ... 350 Hz; 45 when it is not a number.
double clampedFLo(double fLo);
// 1.5 x the 95th percentile (index trunc((n - 1) x 0.95) of the sorted absolute differences) of
// resp against the stored previous response, clamped to 3 ... 8 dB; 8 dB when none is stored,
// it does not decode as an array of numbers or its length differs.
double effortCapDB(const std::optional<std::vector<uint8_t>>& storedPrevious, const std::vector<double>& resp);
// resp less the median of its values at the grid frequencies from 400 Hz to 2 kHz.
std::vector<double> normalised(const std::vector<double>& grid, const std::vector<double>& resp);
// The largest mean |a - b| over 250 Hz ... 2 kHz between two curves (uids in ascending order);
// 0 with fewer than two.
double matchDB(const std::vector<double>& grid, const std::map<std::string, std::vector<double>>& curves);
// The complex response at each bass frequency.
std::vector<std::pair<double, double>> bassResponse(const MeasureDSP::ESSDeconv& deconv);
// "Tuned N speakers (a/b correction filters) — Room EQ now applies them." with the match
// sentence (given with two or more corrected curves) and the built-in sentence.
std::string summary(const std::vector<std::string>& filterCounts, std::optional<double> match, int builtInCount);

}  // namespace TuneFit
