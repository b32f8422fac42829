/*
 * Works out a speaker's latency as a row, then compares rows to find the one that limits lip-sync.
 * The arithmetic sits in makeRow alone, so totals, tooltip and mark agree as long as they come
 * from the same rows.
 */
#include "uilogic/LatencyBudgetRules.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Text.hpp"

namespace LatencyBudgetRules {

double latencyTotal(const SpeakerDevice& speaker, const DeviceMeasurement& measurement) {
  return makeRow(speaker, measurement).totalMs;
}

Row makeRow(const SpeakerDevice& speaker, const DeviceMeasurement& measurement) {
  Row row;
  row.id = speaker.id;
  row.name = speaker.name;
  row.claimed = !measurement.measuredArrivalMs.has_value();
  row.pathMs = row.claimed ? double(speaker.lat) : *measurement.measuredArrivalMs;
  row.delayMs = speaker.dsp.delay;
  row.syncTrimMs = measurement.syncTrimMs;
  // The trim counts by size, the delay with its sign: path 40, delay 10 and trim -3 total 53, not
  // 47.
  row.totalMs = row.pathMs + row.delayMs + std::fabs(row.syncTrimMs);
  return row;
}

std::optional<std::size_t> limitingIndex(const std::vector<Row>& rows) {
  if (rows.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].totalMs > rows[best].totalMs) best = i;
  }
  return best;
}

std::optional<std::string_view> lipSyncMark(const std::vector<Row>& rows, std::size_t index) {
  // An index past the end never equals the limiting one, so the lookup below stays in range.
  if (rows.size() < 2 || limitingIndex(rows) != index) return std::nullopt;
  return rows[index].claimed ? kLimitsClaimed : kLimits;
}

double segmentWidth(double valueMs, double rowWidth) {
  const double minimum = valueMs > 0.5 ? 3.0 : 0.0;
  // In a row 320 wide, 80 ms gives 160, and 1 ms is raised from 2 to 3.
  return std::max({valueMs * rowWidth / kScaleMs, minimum, 0.0});
}

std::string tooltip(const Row& row) {
  return Text::format("%s: path %.0f ms (%s) \u00b7 applied delay %.0f ms \u00b7 sync trim %.1f ms", row.name.c_str(),
                      row.pathMs, row.claimed ? "claimed" : "measured", row.delayMs, row.syncTrimMs);
}

std::string totalText(const Row& row) { return Text::format("%.0f ms", row.totalMs); }

}  // namespace LatencyBudgetRules
