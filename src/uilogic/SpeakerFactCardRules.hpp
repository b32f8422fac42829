#pragma once
// The speaker fact card's texts without a toolkit: the one-line summary of a calibration, the
// facts grid and the capability cells, and the level bars' geometry. Any thread but real-time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceCapability.hpp"
#include "model/DeviceMeasurement.hpp"

namespace SpeakerFactCardRules {

inline constexpr std::string_view kUnmeasured = "unmeasured \u2014 run Calibrate in Tune";
inline constexpr std::string_view kLimiting = "limiting";
inline constexpr std::string_view kSyncTrimCaption = "sync trim, last 12 s \u00b7 \u00b18 ms";
inline constexpr std::string_view kSuggestsPrefix = "Tune suggests: ";
// The sync-trim row shows from this many history values on, over \u00b1kSyncTrimRangeMs.
inline constexpr std::size_t kSyncTrimRowMinValues = 5;
inline constexpr double kSyncTrimRangeMs = 8.0;
// "claims" is dimmed when claimed and measured latencies differ by more than this.
inline constexpr double kMismatchMs = 15.0;

// One label over one value; a dimmed value is drawn in the faintest ink.
struct FactCell {
  std::string label;
  std::string value;
  bool dim = false;
  bool operator==(const FactCell&) const = default;
};

// A speaker counts as calibrated when its calibration time is known.
bool isCalibrated(const DeviceMeasurement& m);

// "+23 ms · -1.3 dB · 3 EQ": the arrival, a level trim above 0.05 dB of magnitude and the EQ
// section count, each only when it applies, joined by " · "; empty when none applies.
std::string summaryLine(const DeviceMeasurement& m);

// Both latencies present and more than 15 ms apart.
bool latencyMismatch(const DeviceMeasurement& m);

// The seven cells of the facts grid in reading order (claims, measured, level, room EQ, sync,
// clock, calibrated); `calibratedTime` is the calibration's time of day as the locale shows it.
std::vector<FactCell> factsGrid(const DeviceMeasurement& m, const std::string& calibratedTime);

// The six capability cells in reading order (reaches, quality, compression, sens, direct, D/R).
std::vector<FactCell> capabilityCells(const MeasureDSP::DeviceCapability& c);

// "Tune suggests: " + the role, or none without a suggested role.
std::optional<std::string> suggestionLine(const std::optional<std::string>& role);

// Height of one level bar: 3 points at silence, 12 at full level (levels clamped to 0 … 1).
double levelBarHeight(double level);

}  // namespace SpeakerFactCardRules
