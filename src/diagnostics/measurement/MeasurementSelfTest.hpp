#pragma once
// diagnostics/measurement: the measurement, calibration and sync DSP's self-test, one file per
// group of checks.
//
// MeasurementSelfTest: the offline self-test of the measurement, calibration and sync DSP. It
// builds synthetic signals in memory, runs the production estimators over them and reports one
// numbered line per check. No device, network or file; runs on the calling thread.
#include <string>

class Settings;

namespace MeasurementSelfTest {

// The report: header, one line per check, result line (28 lines). Reads "tune.target.bass" from
// a private, empty settings domain, so a user's saved target never changes the result.
std::string run();
// The same, reading "tune.target.bass" from the given domain.
std::string run(const Settings& settings);

}  // namespace MeasurementSelfTest
