/*
 * Works out where the energy vector of each speaker layout points while a source is panned, and
 * how far that lies from the tangent-law target. Gains come from two sources, the plan's weights
 * and the burst levels of rendered lanes; row() joins either with a list of true azimuths, so one
 * set of gains serves every misplacement fault. evaluateAll builds these rows per fixture, and the
 * printers and harnessCase read them by position: canonical first, drawn last, separations in
 * kSeparations order. Rendered pan lanes come from the shared golden run when it holds them.
 */
#include "evaluation/layout/LayoutGPos.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "evaluation/metrics/GerzonVectors.hpp"
#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "platform/ReportText.hpp"

namespace LayoutGPos {
namespace {

// The position in this table is also the index into FixtureResult::rendered, and the printed
// labels s0, s05 and s1 assume this order. Separation 0 must stay first because the shift figures
// use it as their reference.
constexpr double kSeparations[3] = {0.0, 0.5, 1.0};
// Handed to every render made here. The burst windows count from the first delivered sample, so
// changing this value moves them against the bursts.
constexpr int kSkip = 24000;

double rad(double deg) { return (deg * kPi) / 180; }
double deg(double r) { return (r * 180) / kPi; }

// The pan programme's 32-bit gains of offset p: (left, right).
std::pair<double, double> panGains(double p) {
  // Constant-power pan: offset 0 gives 45° and 0.7071 on both sides, 22.5 gives 0.9239 and 0.3827,
  // 45 gives 1 and 0. Offsets beyond ±45 hold the end position. The trip through float reproduces
  // the rounding of the programme's gains before the arithmetic goes on in double.
  const double phi = p >= -45 ? 45 - std::min(p, 45.0) : 90;
  return {double(float(std::cos(rad(phi)))), double(float(std::sin(rad(phi))))};
}

std::vector<double> offsets() {
  const auto& o = LayoutGolden::panOffsets();
  return {o.begin(), o.end()};
}

// Signed, so errors of opposite direction cancel; 0 for an empty list.
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

// The fault id followed by spaces to 12 characters, or by one space when it is that long.
std::string nameColumn(const std::string& id) { return ReportText::format("%-11@ ", id); }

std::string metrics(const Row& r) {
  return ReportText::format("RMS err %6.2f  max |err| %6.2f  mean rE %.3f", r.rms(), r.maxAbs(), mean(r.rE));
}

std::string padTo22(const std::string& label) { return ReportText::format("%-22@", label); }

// Angle seen from the seat at (0.5, 0.68) in drawing coordinates, where y grows downwards. Both
// differences are turned so that ahead is 0° and left is positive: the point (0.2, 0.34) gives
// atan2(0.3, 0.34), about +41.4°. A point on the seat itself has no direction and gives 0.
double drawnAz(double x, double y) {
  const double a = -(x - 0.5), b = 0.68 - y;
  if (a == 0 && b == 0) return 0;
  return deg(std::atan2(a, b));
}

// The one place here that renders. Apart from the separation its settings are constant, and they
// must agree with those of the golden runs, because harnessCase demands that both give the same
// bits.
std::vector<std::vector<float>> renderPan(const LayoutGolden::Fixture& fixture, const LayoutInput& input,
                                          double separation) {
  return HarnessSelfTest::layoutRenderEx(fixture.devs, input, separation, {}, 0, LayoutLeg::all, {}, kSkip,
                                         true, false, LayoutRenderOpts{})
      .lanes;
}

// Takes the input out of the programme by moving it, which relies on programmes() handing over a
// list of its own on each call; a shared list would be left with an emptied entry.
std::optional<LayoutInput> panInput() {
  for (LayoutGolden::Programme& p : LayoutGolden::programmes())
    if (p.id == "pan") return std::move(p.input);
  return std::nullopt;
}

// FNV-1a 64 over each sample's bit pattern, low byte first through shifts, so the result does not
// depend on the byte order of the machine. It tells 0 from −0, which a float comparison would not.
uint64_t laneHash(const std::vector<float>& lane) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (float s : lane) {
    const uint32_t b = std::bit_cast<uint32_t>(s);
    for (int k = 0; k < 4; ++k) {
      h ^= (b >> (8 * k)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

// The worst fault among the analytic rows after the first: the first of equal rows wins.
const Row* worstFault(const FixtureResult& r) {
  // Row 0 is the canonical layout, so the search needs at least one more row. The drawn layout is
  // the last row and takes part as well.
  if (r.analytic.size() < 2) return nullptr;
  const Row* worst = &r.analytic[1];
  for (size_t i = 2; i < r.analytic.size(); ++i)
    if (r.analytic[i].rms() > worst->rms()) worst = &r.analytic[i];
  return worst;
}

// The canonical row is the first of each separation because faults() puts it first; `sep` is a
// position in kSeparations, not a separation.
const Row& canonicalAt(const FixtureResult& r, int sep) { return r.rendered[size_t(sep)].front(); }
// Reads the first pan offset as the centred source, so the offset list has to begin with 0.
double centre(const Row& r) { return r.theta.empty() ? 0 : r.theta[0]; }

}  // namespace

// Root of the mean squared error in degrees: errors 3 and −4 give √12.5, about 3.54. No errors
// give 0.
double Row::rms() const {
  if (err.empty()) return 0;
  double s = 0;
  for (double e : err) s += e * e;
  return std::sqrt(s / double(err.size()));
}

double Row::maxAbs() const {
  double m = 0;
  for (double e : err) m = std::max(m, std::abs(e));
  return m;
}

// Azimuths in degrees, positive to the left. The SUB role is left out, which is how its lanes drop
// out of the vectors; TL and TR share the angles of L and R because only the horizontal direction
// is modelled.
const std::map<Role, double>& itu() {
  static const std::map<Role, double> table = {{Role::L, 30},   {Role::R, -30},  {Role::C, 0},   {Role::RL, 110},
                                               {Role::RR, -110}, {Role::TL, 30}, {Role::TR, -30}};
  return table;
}

// Tangent law: tan θ = tan 30° · (gL − gR) / (gL + gR), with 0.57735 as tan 30°. Offset 45 gives
// 30°, offset 22.5 gives 0.4142 · 0.57735 and so about 13.45°, offset 0 gives 0°. The test guards
// the division.
double target(double p) {
  const auto [gL, gR] = panGains(p);
  if (gL + gR > 0) return deg(std::atan((gL - gR) * 0.5773502691896256 / (gL + gR)));
  return 0;
}

// One entry per lane in laneRoles order. A role without an angle still takes its place as an empty
// entry, since row() pairs gains and azimuths by index.
std::vector<std::optional<double>> canonical(const std::vector<LayoutDev>& devices) {
  std::vector<std::optional<double>> az;
  for (Role role : LayoutGolden::laneRoles(devices)) {
    const auto it = itu().find(role);
    az.push_back(it == itu().end() ? std::nullopt : std::optional<double>(it->second));
  }
  return az;
}

// Merges the roles of all channels of a device into one point. A device with roles on one side
// only goes to x 0.2 or 0.8; both sides, or neither, mean the middle.
std::optional<Point> placeTarget(const std::vector<std::vector<Role>>& chans) {
  std::set<Role> roles;
  for (const auto& c : chans) roles.insert(c.begin(), c.end());
  if (roles.empty()) return std::nullopt;
  const auto has = [&](Role r) { return roles.count(r) > 0; };
  const bool left = has(Role::L) || has(Role::RL), right = has(Role::R) || has(Role::RR);
  Point p;
  p.x = left == right ? 0.5 : left ? 0.2 : 0.8;
  // The order of the tests matters: a device with C and L would also satisfy the later branches
  // and has to be caught first. Rear roles come next, so a device with L and RL lands at (0.2,
  // 0.86).
  if (has(Role::C) && (has(Role::L) || has(Role::R)))
    p.y = 0.42;
  else if (has(Role::RL) || has(Role::RR))
    p.y = 0.86;
  else if (has(Role::C))
    p.y = 0.52;
  else if (has(Role::L) || has(Role::R))
    p.y = 0.34;
  else
    p.y = 0.56;
  return p;
}

// Gives each device its target point and pushes it away from the points already taken. A device
// without roles keeps (0.5, 0.5) and reserves nothing. The result is in device order, although
// placing runs from the smallest y upwards.
std::vector<Point> autoPlace(const std::vector<LayoutDev>& devices) {
  std::vector<Point> points(devices.size(), Point{0.5, 0.5});
  // The first reserved spot is there before any device, so none settles on it unless its moves run
  // out.
  std::vector<Point> occupied = {{0.5, 0.72}};
  std::vector<std::pair<size_t, Point>> targets;
  for (size_t i = 0; i < devices.size(); ++i)
    if (const auto t = placeTarget(devices[i].chans)) targets.emplace_back(i, *t);
  // Stable, so devices with equal y are placed in list order; otherwise which of two equal devices
  // has to move could change.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const auto& a, const auto& b) { return a.second.y < b.second.y; });
  for (const auto& [index, t] : targets) {
    double x = t.x, y = t.y;
    if (x <= 0.08) x = 0.08;
    if (x > 0.92) x = 0.92;
    if (y <= 0.26) y = 0.26;
    if (y > 0.88) y = 0.88;
    int moves = 0;
    // A collision needs both distances to be small. After each move the scan starts again at the
    // first point, since the new position may hit one already passed. After 8 moves the position
    // is accepted as it is, which bounds the loop.
    for (size_t k = 0; k < occupied.size() && moves < 8;) {
      const Point& o = occupied[k];
      if (std::abs(o.x - x) < 0.22 && std::abs(o.y - y) < 0.13) {
        // The step of 0.14 exceeds the 0.13 limit, so one move clears the point that was hit: a
        // second device aiming at (0.2, 0.34) ends at (0.2, 0.48). Past the lower edge it steps
        // sideways by 0.24, again more than the 0.22 limit.
        y += 0.14;
        if (y > 0.88) {
          x = x <= 0.5 ? x + 0.24 : x - 0.24;
          y = 0.88;
        }
        ++moves;
        k = 0;
      } else {
        ++k;
      }
    }
    occupied.push_back({x, y});
    points[index] = {x, y};
  }
  return points;
}

// Builds the azimuth sets that row() applies to unchanged gains. Canonical has to remain the first
// entry and drawn the last, because the printers fetch them with front() and back().
FaultList faults(const LayoutGolden::Fixture& fixture) {
  const std::vector<LayoutDev>& devs = fixture.devs;
  const std::vector<std::optional<double>> canon = canonical(devs);
  const std::vector<Role> roles = LayoutGolden::laneRoles(devs);
  // Lists the owning device of each channel in device order, so that index i means the same lane
  // here as in `canon`.
  std::vector<std::string> laneUid;
  for (const LayoutDev& d : devs)
    for (size_t c = 0; c < d.chans.size(); ++c) laneUid.push_back(d.uid);

  std::string lUid;
  for (const LayoutDev& d : devs) {
    const bool hasL = std::any_of(d.chans.begin(), d.chans.end(), [](const std::vector<Role>& c) {
      return std::find(c.begin(), c.end(), Role::L) != c.end();
    });
    // The first device carrying L is the one to be turned; later ones stay in place.
    if (hasL) {
      lUid = d.uid;
      break;
    }
  }

  FaultList out;
  out.list.push_back({"canonical", canon});
  for (double off : {10.0, 20.0, 30.0, -10.0, -20.0, -30.0}) {
    Fault f{ReportText::format("%@ %+.0f°", lUid, off), canon};
    // Turns the whole device: if L and R sit in one box, +10° moves them from 30 and −30 to 40 and
    // −20. Lanes without an azimuth stay empty.
    for (size_t i = 0; i < f.az.size(); ++i)
      if (f.az[i] && laneUid[i] == lUid) *f.az[i] += off;
    out.list.push_back(std::move(f));
  }
  const struct {
    const char* id;
    double x, y;
  } seats[] = {{"seat x+0.5", 0.5, 0},  {"seat x+1", 1, 0},  {"seat x-0.5", -0.5, 0}, {"seat x-1", -1, 0},
               {"seat y+0.5", 0, 0.5},  {"seat y+1", 0, 1},  {"seat y-0.5", 0, -0.5}, {"seat y-1", 0, -1}};
  for (const auto& s : seats) {
    Fault f{s.id, canon};
    // Places the speaker on a circle of radius 2 and takes its direction from the moved seat. Left
    // is positive, so moving right adds to the sideways part: with x+1, L goes from 30° to
    // atan2(2, 1.732), about 49.1°, and R from −30° to 0°.
    for (auto& a : f.az)
      if (a) a = deg(std::atan2(2 * std::sin(rad(*a)) + s.x, 2 * std::cos(rad(*a)) - s.y));
    out.list.push_back(std::move(f));
  }
  const std::vector<Point> placed = autoPlace(devs);
  for (size_t i = 0; i < devs.size(); ++i)
    out.drawn.push_back({devs[i].uid, placed[i].x, placed[i].y, drawnAz(placed[i].x, placed[i].y)});
  Fault drawn{"drawn", {}};
  // Counts on across devices, so the drawn azimuths line up with the lanes. All channels of a
  // device share its drawn angle except SUB lanes, which stay empty here too.
  size_t lane = 0;
  for (size_t i = 0; i < devs.size(); ++i)
    for (size_t c = 0; c < devs[i].chans.size(); ++c, ++lane)
      drawn.az.push_back(roles[lane] == Role::SUB ? std::nullopt : std::optional<double>(out.drawn[i].az));
  out.list.push_back(std::move(drawn));
  return out;
}

// Predicts a lane's level from the plan alone, one value per plan row; the rows must follow the
// lane order because row() matches them by index.
std::vector<double> analyticGains(const LayoutPlanSnapshot& snapshot, double p) {
  // Flags: L R C SUB RL RR TL TR cf; weights: gain cfGain bedL bedR pureR bedC ...
  const auto [gL, gR] = panGains(p);
  std::vector<double> gains;
  for (const LayoutPlanRow& r : snapshot.rows) {
    // A left-side flag lets the left input through with its bed weight, and the right side works
    // alike. The centre share below takes half the sum of both inputs: at offset 0 a row with only
    // bedC 1 and gain 1 gives 0.7071.
    const double left = (r.flags[0] || r.flags[4] || r.flags[6]) ? gL * double(r.weights[2]) : 0;
    const double right = (r.flags[1] || r.flags[5] || r.flags[7]) ? gR * double(r.weights[3]) : 0;
    // The parts are added with their signs before the magnitude is taken, as signals in one lane
    // would add.
    gains.push_back(std::abs((left + right + (gL + gR) * double(r.weights[5]) * 0.5) * double(r.weights[0])));
  }
  return gains;
}

// Looks in the shared golden run first and renders only when fixture, programme or separation is
// not found. The exact comparison of separations is harmless, since a miss costs just a render.
// Without a pan programme the result is empty.
std::vector<std::vector<float>> panLanes(const LayoutGolden::Fixture& fixture, double separation) {
  if (const auto& runs = LayoutGolden::lastRun())
    for (const LayoutGolden::CaseRun& run : *runs)
      if (run.fixture.id == fixture.id && run.prog.id == "pan" && run.sep == separation) return run.lanes;
  const std::optional<LayoutInput> input = panInput();
  if (!input) return {};
  return renderPan(fixture, *input, separation);
}

// Returns the gains as [offset][lane], the order row() expects, using one window per pan offset.
std::vector<std::vector<double>> burstGains(const std::vector<std::vector<float>>& lanes) {
  std::vector<std::vector<double>> gains;
  for (size_t k = 0; k < LayoutGolden::panOffsets().size(); ++k) {
    // Windows are 19200 samples long and repeat every 33600: the first covers 10368 to 29568, the
    // second 43968 to 63168. They depend on the programme's burst timing and on the samples
    // dropped by the render.
    const size_t from = 10368 + 33600 * k, to = 29568 + 33600 * k;
    std::vector<double> g;
    for (const std::vector<float>& lane : lanes) {
      double s = 0;
      for (size_t i = from; i < to && i < lane.size(); ++i) s += double(lane[i]) * double(lane[i]);
      // Divides by the full window length even when the lane ends inside it, so the missing
      // samples count as silence.
      g.push_back(std::sqrt(s / 19200));
    }
    gains.push_back(std::move(g));
  }
  return gains;
}

// Evaluates one fault: for each pan offset it drops the lanes without an azimuth, forms the energy
// vector of the rest and subtracts the target. All three result lists get one entry per offset.
Row row(const std::string& faultId, const std::vector<std::vector<double>>& gains,
        const std::vector<std::optional<double>>& az, const std::vector<double>& offsets) {
  Row r;
  r.fault = faultId;
  for (size_t i = 0; i < gains.size(); ++i) {
    std::vector<double> g, a;
    for (size_t l = 0; l < std::min(gains[i].size(), az.size()); ++l)
      if (az[l]) {
        g.push_back(gains[i][l]);
        a.push_back(*az[l]);
      }
    const Harness::GerzonVectors v = Harness::gerzonVectors(g, a);
    r.theta.push_back(v.thetaE);
    r.err.push_back(v.thetaE - target(i < offsets.size() ? offsets[i] : 0));
    r.rE.push_back(v.rE);
  }
  return r;
}

// The costly parts run once per fixture: one plan snapshot and one set of pan lanes per
// separation. Faults only swap the azimuths, so they reuse these gains.
std::vector<FixtureResult> evaluateAll() {
  const std::vector<double> offs = offsets();
  std::vector<FixtureResult> results;
  for (const LayoutGolden::Fixture& fixture : LayoutGolden::fixtures()) {
    FixtureResult res;
    res.fixture = fixture;
    FaultList fl = faults(fixture);
    res.faults = std::move(fl.list);
    res.drawnPoints = std::move(fl.drawn);
    LayoutGolden::PlanCase pc;
    pc.key = fixture.id;
    pc.fixture = fixture;
    const LayoutPlanSnapshot snap = LayoutGolden::planSnapshot(pc);
    std::vector<std::vector<double>> analytic;
    for (double p : offs) analytic.push_back(analyticGains(snap, p));
    // Rows follow the order of res.faults, here and for every separation below, which is what lets
    // the readers find them by position.
    for (const Fault& f : res.faults) res.analytic.push_back(row(f.id, analytic, f.az, offs));
    for (double sep : kSeparations) {
      const std::vector<std::vector<double>> gains = burstGains(panLanes(fixture, sep));
      std::vector<Row> rows;
      for (const Fault& f : res.faults) rows.push_back(row(f.id, gains, f.az, offs));
      res.rendered.push_back(std::move(rows));
    }
    results.push_back(std::move(res));
  }
  return results;
}

std::string list(const std::vector<double>& values, const std::string& format) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += " ";
    out += ReportText::format(format, values[i]);
  }
  return out;
}

// Prints the details per fixture, then a summary with one line per fixture from the same rows.
std::vector<std::string> lines(const std::vector<FixtureResult>& results) {
  const std::vector<double> offs = offsets();
  std::vector<double> targets;
  for (double p : offs) targets.push_back(target(p));
  std::vector<std::string> out;
  out.push_back(
      "Azimuth + = left (L at +30°); 2-D; SUB lanes excluded; target θ_t = tangent law on the ±30° base; err = "
      "θ_E − θ_t (degrees); rE = energy-vector length. Faults move only the true azimuths (the role map's gains "
      "never move). Seat faults: speakers on a 2 m circle, the seat moved (x + = right, y + = forward). roomWidthM "
      "and the stage aspect never reach the role map: unchanged by construction, not printed. δ* needs the "
      "renderer.");
  out.push_back(padTo22("pan offset (°):") + list(offs, "%6.0f"));
  out.push_back(padTo22("target θ_t (°):") + list(targets, "%6.2f"));
  for (const FixtureResult& r : results) {
    out.push_back("");
    out.push_back("--- " + r.fixture.id + " " + r.fixture.name);
    std::string drawn;
    for (const DrawnPoint& d : r.drawnPoints) {
      if (!drawn.empty()) drawn += "; ";
      drawn += ReportText::format("%@ (%.2f, %.2f) → %+.1f°", d.uid, d.x, d.y, d.az);
    }
    out.push_back("  drawn (autoPlace replica: reserves (0.5, 0.72), azimuths from (0.5, 0.68)): " + drawn);
    out.push_back("  ANALYTIC (plan weights, separation 0, exact)");
    for (const Row& row : r.analytic) {
      out.push_back("    " + nameColumn(row.fault) + metrics(row));
      out.push_back("      err: " + list(row.err, "%+6.2f"));
      out.push_back("      rE:  " + list(row.rE, "%6.3f"));
    }
    for (size_t s = 0; s < r.rendered.size(); ++s) {
      out.push_back(ReportText::format("  RENDERED (real chain, lane RMS per burst), separation %.1f", kSeparations[s]));
      for (const Row& row : r.rendered[s]) {
        std::string line = "    " + nameColumn(row.fault) + metrics(row);
        // The angles are printed for the canonical layout only; the other faults get just their
        // summary figures.
        if (row.fault == "canonical")
          line += "\n      θ_E: " + list(row.theta, "%+6.2f") + "\n      rE:  " + list(row.rE, "%6.3f");
        out.push_back(std::move(line));
      }
    }
    // Compares rendered and predicted angles at separation 0, the case the analytic gains
    // describe, and keeps the largest gap over the pan offsets.
    double delta = 0;
    const std::vector<double>& a = r.analytic.front().theta;
    const std::vector<double>& b = canonicalAt(r, 0).theta;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) delta = std::max(delta, std::abs(a[i] - b[i]));
    out.push_back(ReportText::format(
        "  consistency: canonical θ_E rendered at sep 0 vs analytic, max |Δ| %.3f° (filters and band limits the "
        "analytic model leaves out)",
        delta));
  }
  out.push_back("");
  out.push_back("D summary (RMS err over 0–45°, degrees):");
  for (const FixtureResult& r : results) {
    const Row* worst = worstFault(r);
    out.push_back(ReportText::format(
        "  %@ analytic canonical %.2f, worst fault %@ %.2f, drawn %.2f | rendered canonical s0 %.2f s05 %.2f s1 "
        "%.2f; mean rE canonical analytic %.3f, rendered s1 %.3f; centred source (0°) rendered θ_E s0/s05/s1 "
        "%+.2f/%+.2f/%+.2f",
        r.fixture.id, r.analytic.front().rms(), worst ? worst->fault : std::string(), worst ? worst->rms() : 0.0,
        r.analytic.back().rms(), canonicalAt(r, 0).rms(), canonicalAt(r, 1).rms(), canonicalAt(r, 2).rms(),
        mean(r.analytic.front().rE), mean(canonicalAt(r, 2).rE), centre(canonicalAt(r, 0)),
        centre(canonicalAt(r, 1)), centre(canonicalAt(r, 2))));
  }
  return out;
}

// Sets the left half from the golden sweep beside a right half rendered here. The shared run holds
// only the golden sweep, so the mirrored input is always rendered anew, three times per fixture.
std::vector<std::string> mirrorLines(const std::vector<FixtureResult>& results) {
  const std::vector<double> offs = offsets();
  std::vector<double> negated, targets;
  for (double p : offs) {
    negated.push_back(-p);
    targets.push_back(target(-p));
  }
  std::vector<std::string> out;
  out.push_back(
      "--- D2. Mirrored sweep (R half; LayoutGolden.panMirrored, not a golden): canonical layout, rendered, err = "
      "θ_E − θ_t(−p). L = the golden sweep above (0 … +45°), R = its mirror (0 … −45°). mean = signed mean err; "
      "shift = mean − mean at sep 0 (degrees).");
  out.push_back(padTo22("target θ_t R (°):") + list(targets, "%6.2f"));
  const LayoutInput mirrored = LayoutGolden::panMirrored();
  for (const FixtureResult& r : results) {
    out.push_back("  " + r.fixture.id + " " + r.fixture.name);
    const std::vector<std::optional<double>> canon = canonical(r.fixture.devs);
    std::vector<Row> rRows;
    for (double sep : kSeparations)
      rRows.push_back(row("canonical", burstGains(renderPan(r.fixture, mirrored, sep)), canon, negated));
    for (size_t j = 0; j < rRows.size(); ++j) {
      const Row& l = canonicalAt(r, int(j));
      const Row& rr = rRows[j];
      // The signs of the means tell two effects apart: a pull towards the centre makes L negative
      // and R positive, while a drift to the left makes both positive.
      out.push_back(ReportText::format(
          "    sep %.1f  L: RMS %6.2f mean %+6.2f shift %+6.2f   R: RMS %6.2f mean %+6.2f shift %+6.2f",
          kSeparations[j], l.rms(), mean(l.err), mean(l.err) - mean(canonicalAt(r, 0).err), rr.rms(), mean(rr.err),
          mean(rr.err) - mean(rRows[0].err)));
      out.push_back("      R θ_E: " + list(rr.theta, "%+6.2f"));
      out.push_back("      R err: " + list(rr.err, "%+6.2f"));
    }
  }
  return out;
}

// Flattens all rows into bit patterns in a fixed order. Comparing these finds any difference,
// including 0 against −0, and lets equal NaNs match, which comparing doubles would not.
std::vector<uint64_t> bits(const std::vector<FixtureResult>& results) {
  std::vector<uint64_t> out;
  const auto add = [&](const Row& r) {
    for (const auto* v : {&r.theta, &r.err, &r.rE})
      for (double x : *v) out.push_back(std::bit_cast<uint64_t>(x));
  };
  for (const FixtureResult& r : results) {
    for (const Row& row : r.analytic) add(row);
    for (const auto& rows : r.rendered)
      for (const Row& row : rows) add(row);
  }
  return out;
}

// Combines four pass conditions with figures that are only printed. The evaluation runs twice in
// full, so the case is slow when no golden run is cached.
Case harnessCase() {
  const std::vector<FixtureResult> first = evaluateAll();
  const std::vector<FixtureResult> second = evaluateAll();
  const std::vector<uint64_t> firstBits = bits(first);
  const bool deterministic = firstBits == bits(second);

  // Stays false when there is no pan input or no fixture, so the case cannot pass without having
  // compared anything. If the shared run lacks these lanes, panLanes renders them and two fresh
  // renders are compared.
  bool cache = false;
  const std::vector<LayoutGolden::Fixture>& fixtures = LayoutGolden::fixtures();
  if (const std::optional<LayoutInput> input = panInput(); input && !fixtures.empty()) {
    const std::vector<std::vector<float>> cached = panLanes(fixtures.front(), 0.5);
    const std::vector<std::vector<float>> fresh = renderPan(fixtures.front(), *input, 0.5);
    cache = !cached.empty() && cached.size() == fresh.size();
    // The sizes were checked above, so both indices are valid; the loop ends at the first unequal
    // lane.
    for (size_t i = 0; cache && i < cached.size(); ++i) cache = laneHash(cached[i]) == laneHash(fresh[i]);
  }

  // An exponent field of all ones means infinity or NaN, so the test works on the stored bits
  // directly.
  const bool finite = std::all_of(firstBits.begin(), firstBits.end(), [](uint64_t b) {
    return ((b >> 52) & 0x7ff) != 0x7ff;
  });
  // Starts at infinity when there are no results, which fails the limit below. A NaN angle would
  // slip past std::max, but the finite test catches it.
  double identity = first.empty() ? std::numeric_limits<double>::infinity() : 0;
  for (const FixtureResult& r : first) identity = std::max(identity, std::abs(centre(r.analytic.front())));

  std::string analytic, renderedS1, worstCentres;
  for (const FixtureResult& r : first) {
    if (!analytic.empty()) analytic += ", ", renderedS1 += ", ";
    analytic += ReportText::format("%@ %.2f", r.fixture.id, r.analytic.front().rms());
    renderedS1 += ReportText::format("%@ %.2f", r.fixture.id, canonicalAt(r, 2).rms());
  }
  // Picks the fixture with the largest centred-source angle for each separation, ignoring its
  // sign; of equal ones the first stays.
  for (int k = 0; k < 3; ++k) {
    const FixtureResult* worst = nullptr;
    for (const FixtureResult& r : first)
      if (!worst || std::abs(centre(canonicalAt(r, k))) > std::abs(centre(canonicalAt(*worst, k)))) worst = &r;
    if (!worst) continue;
    if (!worstCentres.empty()) worstCentres += ", ";
    worstCentres += ReportText::format("%@ %.2f° (%@)", LayoutGolden::sepToken(kSeparations[k]),
                                       std::abs(centre(canonicalAt(*worst, k))), worst->fixture.id);
  }

  Case c;
  // The accuracy figures take no part in the verdict: a layout that points badly still passes as
  // long as the measurement is repeatable, finite and centred.
  c.pass = deterministic && cache && finite && identity <= 1e-9;
  const auto yes = [](bool v) { return v ? "yes" : "NO"; };
  c.detail = ReportText::format(
      "identity: canonical layout, source at 0°, analytic (separation-0 plan weights) |θ_E| max %.1e° over 6/6 "
      "layouts (≤ 1e-9; symmetric weights); deterministic: evaluation twice bit-identical %@, fresh re-render of "
      "F1 pan sep 0.5 = the cached lanes bit for bit %@; finite: %@. PRINTED: RMS err over 0–45° (L side only) at "
      "the canonical layout, analytic %@; rendered sep 1 %@ (degrees); centred source (0°) rendered, worst |θ_E| "
      "per separation: %@ (printed only; LAYOUT_EVAL D2 prints the R side). Baseline the renderer must beat; δ* "
      "comes with the renderer",
      identity, yes(deterministic), yes(cache), yes(finite), analytic, renderedS1, worstCentres);
  for (const FixtureResult& r : first) {
    const Row* worst = worstFault(r);
    c.table.push_back(ReportText::format(
        "    G-POS %@: RMS err analytic canonical %.2f°, worst fault %@ %.2f°, drawn %.2f°; rendered canonical "
        "s0/s05/s1 %.2f/%.2f/%.2f°; centred source rendered θ_E s0/s05/s1 %+.2f/%+.2f/%+.2f°",
        r.fixture.id, r.analytic.front().rms(), worst ? worst->fault : std::string(), worst ? worst->rms() : 0.0,
        r.analytic.back().rms(), canonicalAt(r, 0).rms(), canonicalAt(r, 1).rms(), canonicalAt(r, 2).rms(),
        centre(canonicalAt(r, 0)), centre(canonicalAt(r, 1)), centre(canonicalAt(r, 2))));
  }
  return c;
}

}  // namespace LayoutGPos
