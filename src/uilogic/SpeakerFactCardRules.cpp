/*
 * Turns a device's measurement and capability values into display text for the fact card. Optional
 * values are tested before they are read: summaryLine leaves a missing one out, while the grids
 * keep its cell and show a dash or a word, so the grids' cell count and order stay fixed.
 * latencyMismatch decides the dimming of the claims cell.
 */
#include "uilogic/SpeakerFactCardRules.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Text.hpp"

namespace SpeakerFactCardRules {

namespace {
constexpr const char* kDash = "\u2014";
}

bool isCalibrated(const DeviceMeasurement& m) { return m.calibratedAt.has_value(); }

std::string summaryLine(const DeviceMeasurement& m) {
  std::vector<std::string> parts;
  if (m.measuredArrivalMs) parts.push_back(Text::format("+%.0f ms", *m.measuredArrivalMs));
  // 0.05 is where one decimal starts to show: a trim of 0.04 would print as +0.0 dB.
  if (m.levelTrimDB && std::fabs(*m.levelTrimDB) > 0.05) parts.push_back(Text::format("%+.1f dB", *m.levelTrimDB));
  if (m.eqSections > 0) parts.push_back(std::to_string(m.eqSections) + " EQ");
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += " \u00b7 ";
    out += part;
  }
  return out;
}

bool latencyMismatch(const DeviceMeasurement& m) {
  // The comparison is strict: 40 ms claimed against 25 measured differs by exactly 15 and is no
  // mismatch.
  return m.reportedMs && m.measuredArrivalMs && std::fabs(*m.reportedMs - *m.measuredArrivalMs) > kMismatchMs;
}

std::vector<FactCell> factsGrid(const DeviceMeasurement& m, const std::string& calibratedTime) {
  std::vector<FactCell> cells;
  cells.push_back({"claims", m.reportedMs ? Text::format("%.0f ms", *m.reportedMs) : kDash, latencyMismatch(m)});
  cells.push_back({"measured", m.measuredArrivalMs ? Text::format("+%.0f ms", *m.measuredArrivalMs) : "never", false});
  cells.push_back({"level", m.levelTrimDB ? Text::format("%+.1f dB", *m.levelTrimDB) : kDash, false});
  cells.push_back({"room EQ", m.eqSections >= 1 ? std::to_string(m.eqSections) + " sections" : "none", false});
  std::string sync;
  // At half a millisecond or less the trim would print as zero, so only syncVia or the dash is
  // shown; 3 ms without a syncVia reads "+3 ms · —".
  if (std::fabs(m.syncTrimMs) > 0.5) {
    sync = Text::format("%+.0f ms \u00b7 %s", m.syncTrimMs, m.syncVia ? m.syncVia->c_str() : kDash);
  } else {
    sync = m.syncVia ? *m.syncVia : kDash;
  }
  cells.push_back({"sync", sync, false});
  cells.push_back({"clock", m.clockPPM ? Text::format("%+.0f ppm", *m.clockPPM) : kDash, false});
  cells.push_back({"calibrated", calibratedTime, false});
  return cells;
}

std::vector<FactCell> capabilityCells(const MeasureDSP::DeviceCapability& c) {
  return {
      {"reaches", Text::format("%.0f Hz", c.fLo), false},
      {"quality", Text::format("%.1f / 10", c.score), false},
      {"compression", c.compLFDB > 0.5 ? Text::format("%.1f dB hidden", c.compLFDB) : "none seen", false},
      {"sens", Text::format("%+.1f dB", c.relSensDB), false},
      {"direct", c.dirSensDB ? Text::format("%+.1f dB", *c.dirSensDB) : kDash, false},
      {"D/R", c.c50DB ? Text::format("%.0f dB", *c.c50DB) : kDash, false},
  };
}

std::optional<std::string> suggestionLine(const std::optional<std::string>& role) {
  if (!role) return std::nullopt;
  return std::string(kSuggestsPrefix) + *role;
}

// Level 0.5 gives 7.5; the clamp keeps out-of-range levels within 3 to 12.
double levelBarHeight(double level) { return 3.0 + 9.0 * std::clamp(level, 0.0, 1.0); }

}  // namespace SpeakerFactCardRules
