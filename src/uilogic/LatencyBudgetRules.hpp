#pragma once
// The Engineer panel's latency budget without a toolkit: each routed speaker's total (path +
// applied delay + |sync trim|), which speaker limits lip-sync, the bar segments on the fixed
// 160 ms scale and the row's tooltip. Works on one snapshot of the measurements per draw.
// Any thread but real-time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceMeasurement.hpp"
#include "model/SpeakerDevice.hpp"

namespace LatencyBudgetRules {

inline constexpr double kScaleMs = 160.0;
inline constexpr std::string_view kClaimedTag = "claimed";
inline constexpr std::string_view kLimits = "limits lip-sync";
inline constexpr std::string_view kLimitsClaimed = "limits lip-sync \u00b7 claim-derived";
inline constexpr std::string_view kLegendPath = "path";
inline constexpr std::string_view kLegendDelay = "applied delay";
inline constexpr std::string_view kLegendTrim = "sync trim";
inline constexpr std::string_view kCaption = "160 ms scale \u00b7 hollow = claimed, not measured";
// Opacities of D.ink for the segments: measured path, claimed path outline, delay, trim.
inline constexpr double kPathAlpha = 0.55;
inline constexpr double kClaimedPathAlpha = 0.40;
inline constexpr double kDelayAlpha = 0.30;
inline constexpr double kTrimAlpha = 0.18;

// One routed speaker's figures, from the speaker and one read of its measurement.
struct Row {
  std::string id;
  std::string name;
  double pathMs = 0;  // measured arrival, else the claimed latency
  bool claimed = false;
  double delayMs = 0;     // applied alignment delay, sign kept
  double syncTrimMs = 0;  // signed
  double totalMs = 0;
};

// path + applied delay + |sync trim|.
double latencyTotal(const SpeakerDevice& speaker, const DeviceMeasurement& measurement);
Row makeRow(const SpeakerDevice& speaker, const DeviceMeasurement& measurement);

// Index of the row with the largest total (ties keep the earlier row); none without rows.
std::optional<std::size_t> limitingIndex(const std::vector<Row>& rows);
// The mark a row carries: only the limiting row, and only with at least two rows.
std::optional<std::string_view> lipSyncMark(const std::vector<Row>& rows, std::size_t index);

// A segment's width: max(v × W / 160, 3 when v > 0.5 else 0); zero for v ≤ 0.
double segmentWidth(double valueMs, double rowWidth);

// "%@: path %.0f ms (%@) · applied delay %.0f ms · sync trim %.1f ms".
std::string tooltip(const Row& row);
// "%.0f ms" of the total.
std::string totalText(const Row& row);

}  // namespace LatencyBudgetRules
