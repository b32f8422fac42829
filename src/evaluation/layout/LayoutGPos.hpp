#pragma once
// G-POS / G-DIR: how well today's role map points a panned source when the speakers stand at
// their TRUE azimuths. A constant-power pan of one source sweeps from the centre to full left;
// per pan offset the gains every lane gives the source (analytically from the plan's mix
// weights, and as lane RMS of real renders of the golden pan programme) are turned into an
// energy vector at the lanes' true azimuths and compared with the tangent-law angle on an ideal
// +-30 degree base. Faults move only the azimuths (one speaker turned, the seat moved, the
// speakers where the stage's auto-placement draws them), never the gains.
//
// Angles in degrees, positive to the LEFT (L at +30). Synchronous on the caller's thread;
// renders only through the offline render driver and reads (never writes) LayoutGolden::lastRun.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/layout/LayoutTypes.hpp"
#include "model/Role.hpp"

namespace LayoutGPos {

struct Fault {
  std::string id;
  std::vector<std::optional<double>> az;  // per lane; absent leaves the lane out
};

struct Row {
  std::string fault;
  std::vector<double> theta, err, rE;  // per pan offset

  double rms() const;
  double maxAbs() const;
};

struct DrawnPoint {
  std::string uid;
  double x = 0, y = 0, az = 0;
};

struct FixtureResult {
  LayoutGolden::Fixture fixture;
  std::vector<Fault> faults;
  std::vector<Row> analytic;
  std::vector<std::vector<Row>> rendered;  // separations 0, 0.5, 1
  std::vector<DrawnPoint> drawnPoints;
};

struct FaultList {
  std::vector<Fault> list;
  std::vector<DrawnPoint> drawn;
};

struct Point {
  double x = 0, y = 0;
};

// The nominal azimuth of each role (SUB has none).
const std::map<Role, double>& itu();

// The tangent-law angle of pan offset p (degrees toward L), from the 32-bit-rounded gains.
double target(double p);

// One azimuth per lane from its first role; absent for SUB.
std::vector<std::optional<double>> canonical(const std::vector<LayoutDev>& devices);

// The stage target of a device with these channel roles; absent without any role.
std::optional<Point> placeTarget(const std::vector<std::vector<Role>>& chans);

// The auto-placement replica: one stage point per device.
std::vector<Point> autoPlace(const std::vector<LayoutDev>& devices);

// The sixteen faults, "canonical" first and "drawn" last, and the drawn points.
FaultList faults(const LayoutGolden::Fixture& fixture);

// One gain per plan row for the source at pan offset p.
std::vector<double> analyticGains(const LayoutPlanSnapshot& snapshot, double p);

// The lanes of the fixture's "pan" case at this separation: from LayoutGolden::lastRun when it
// holds it, else rendered with the golden arguments; empty without a "pan" programme.
std::vector<std::vector<float>> panLanes(const LayoutGolden::Fixture& fixture, double separation);

// Per burst of the pan programme, the RMS of every lane over the burst's steady window.
std::vector<std::vector<double>> burstGains(const std::vector<std::vector<float>>& lanes);

Row row(const std::string& faultId, const std::vector<std::vector<double>>& gains,
        const std::vector<std::optional<double>>& az, const std::vector<double>& offsets);

std::vector<FixtureResult> evaluateAll();

// Values formatted with `format`, joined by single spaces.
std::string list(const std::vector<double>& values, const std::string& format);

// Section D and D2 of the layout report.
std::vector<std::string> lines(const std::vector<FixtureResult>& results);
std::vector<std::string> mirrorLines(const std::vector<FixtureResult>& results);

// The bit patterns of every theta, err and rE of every row, in order.
std::vector<uint64_t> bits(const std::vector<FixtureResult>& results);

struct Case {
  bool pass = false;
  std::string detail;
  std::vector<std::string> table;
};

// The gate: determinism, cache identity, finiteness and the centred-source identity.
Case harnessCase();

}  // namespace LayoutGPos
