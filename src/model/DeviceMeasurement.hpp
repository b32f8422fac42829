#pragma once
// DeviceMeasurement: the engine's per-device measurement result (calibrated arrival, claimed
// latency, level trim, room-EQ sections, sync trim, when calibrated, sync path, clock drift).
// Field order is part of the contract. Pure value; any thread but real-time.
#include <chrono>
#include <optional>
#include <string>

struct DeviceMeasurement {
  std::optional<double> measuredArrivalMs;  // calibrated acoustic arrival
  std::optional<double> reportedMs;         // the latency the device claims
  std::optional<double> levelTrimDB;
  int eqSections = 0;       // 0 when none
  double syncTrimMs = 0.0;  // signed, 0 when none
  std::optional<std::chrono::system_clock::time_point> calibratedAt;
  std::optional<std::string> syncVia;
  std::optional<double> clockPPM;

  bool operator==(const DeviceMeasurement&) const = default;
};
