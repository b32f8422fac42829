/*
 * Measures how far the direction heard in a pan sweep lies from its target, for the role map and
 * for the engaged layout renderer, in a forced three-front room and in R5. Each room is decided
 * once for the analytic gains, then rendered both ways per separation and side. The RMS of each
 * burst in each lane becomes a gain, and the gains with a set of true azimuths give an
 * energy-vector angle to compare with the target. Device moves and stage aspects change only those
 * azimuths, so one pair of renders serves all the placement rows. Gains, azimuths and rows must
 * all keep the same lane order: by device, then by channel.
 */
#include "evaluation/rendereval/LayoutRenderEvalGDir.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>

#include "evaluation/metrics/GerzonVectors.hpp"
#include "evaluation/layout/LayoutGPos.hpp"
#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "render/LayoutDecision.hpp"
#include "platform/ReportText.hpp"

namespace LayoutRenderEval {

namespace {

// In delivered samples: burst k is read from 33600k + 10368 for 19200 samples, so burst 0 covers
// 10368 to 29567 and burst 1 starts at 43968. The window ends before the next stride begins, so
// neighbouring bursts never mix.
constexpr int kBurstStride = 33600, kBurstFrom = 10368, kBurstLength = 19200;

// Returns 0 for an empty list. A NaN loses the comparison and is passed over, while rms and mean
// would carry it into their result.
double maxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Keeps the sign, so it shows a pull to one side that rms cannot: errors of +5 and −5 have mean 0
// but rms 5.
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

// The drawn azimuth of every lane (0 without one).
std::vector<double> drawnLanes(const std::vector<LayoutDev>& devs) {
  std::vector<double> az;
  for (const LayoutDev& d : devs) {
    for (size_t c = 0; c < d.chans.size(); ++c) az.push_back(d.azimuthDeg.value_or(0));
  }
  return az;
}

// The lanes of `moved` at their drawn azimuth less `offset`.
std::vector<double> movedLanes(const std::vector<LayoutDev>& devs, const std::string& moved, double offset) {
  std::vector<double> az;
  for (const LayoutDev& d : devs) {
    // Subtracting makes a positive offset a move to the left, because left azimuths are negative:
    // a device at −30° with offset 10 ends at −40°. All channels of the matching device move
    // together.
    for (size_t c = 0; c < d.chans.size(); ++c) az.push_back(d.azimuthDeg.value_or(0) - (d.uid == moved ? offset : 0));
  }
  return az;
}

// The analytic engaged gains ("c = d = 1") per pan offset, one per decision row.
std::vector<std::vector<double>> analyticGains(const LayoutPlanDecision& d) {
  std::vector<std::vector<double>> out;
  for (double p : LayoutGolden::panOffsets()) {
    // The same pan law as sineInput, with the gains rounded to float before the arithmetic
    // continues in double.
    const double phi = p >= -45 ? 45 - std::min(p, 45.0) : 90;
    const double gL = double(float(std::cos(phi * kDeg))), gR = double(float(std::sin(phi * kDeg)));
    // The level a and position t of the pan. An offset of 10 gives gains 0.819 and 0.574, so a is
    // about 0.696 and t about −0.176, negative towards L. The sum gL + gR is at least about 1 over
    // this range, so the division cannot meet zero.
    const double a = (gL + gR) / 2, t = (gR - gL) / (gL + gR);
    double tau[5];
    // Triangular weights centred on t = −1, −0.5, 0, 0.5 and 1, at most two of them nonzero,
    // summing to 1 within that range. For t = −0.176 the centre sector gets about 0.647 and the
    // one to its left about 0.353.
    for (int k = -2; k <= 2; ++k) tau[k + 2] = std::max(0.0, 1 - 2 * std::fabs(t - k / 2.0));
    std::vector<double> gains;
    for (const LayoutLaneRow& r : d.rows) {
      double s = 0;
      for (size_t k = 0; k < 5 && k < r.w.size(); ++k) s += tau[k] * r.w[k];
      // The magnitude is taken because the rendered gains it stands beside are RMS values, which
      // carry no sign.
      gains.push_back(a * std::fabs(s));
    }
    out.push_back(std::move(gains));
  }
  return out;
}

std::vector<std::vector<double>> gainSets(const std::vector<std::vector<float>>& lanes) {
  std::vector<std::vector<double>> sets;
  // Set k must belong to pan offset k, since errors pairs the two lists by index.
  for (int k = 0; k < 10; ++k) sets.push_back(burstGains(lanes, k));
  return sets;
}

// The force flag goes to both the decision and the engaged render, so the analytic and the
// rendered rows describe the same state. The moved list holds the uids whose misplacement is
// tried.
struct Room {
  std::string id;
  std::string name;
  std::vector<LayoutDev> devs;
  bool force;
  std::vector<std::string> moved;
};

}  // namespace

// The labels and azimuth rows run in parallel, and index 0 must stay the unmoved room: gDir skips
// that entry for every moved device after the first.
Faults faults(const std::vector<LayoutDev>& devs, const std::string& moved) {
  Faults f;
  f.labels.push_back("as drawn");
  f.az.push_back(drawnLanes(devs));
  for (double a : {10.0, 20.0, 30.0, -10.0, -20.0, -30.0}) {
    f.labels.push_back(ReportText::format("%@ %+.0f°", moved, a));
    f.az.push_back(movedLanes(devs, moved, a));
  }
  return f;
}

std::vector<double> burstGains(const std::vector<std::vector<float>>& lanes, int k) {
  std::vector<double> g;
  const size_t from = size_t(kBurstStride) * size_t(k) + kBurstFrom;
  for (const auto& lane : lanes) {
    double s = 0;
    // A lane that ends inside the window is still divided by the full length, so its gain reads
    // lower, and a window wholly past the end gives 0.
    for (size_t j = from; j < from + kBurstLength && j < lane.size(); ++j) s += double(lane[j]) * double(lane[j]);
    g.push_back(std::sqrt(s / kBurstLength));
  }
  return g;
}

std::vector<double> errors(const std::vector<std::vector<double>>& gains, const std::vector<double>& trueAz,
                           bool mirrored) {
  std::vector<double> negated;
  // Drawn azimuths are negative to the left while pan offsets count L as positive, so the azimuths
  // are flipped to the sign of the target before the vector is formed.
  for (double a : trueAz) negated.push_back(-a);
  const auto& pans = LayoutGolden::panOffsets();
  std::vector<double> err;
  for (size_t i = 0; i < gains.size() && i < pans.size(); ++i) {
    const double target = LayoutGPos::target(pans[i]);
    // The mirrored programme swaps the sides, so its target changes sign while the true azimuths
    // stay as they are.
    err.push_back(Harness::gerzonVectors(gains[i], negated).thetaE - (mirrored ? -target : target));
  }
  return err;
}

double rms(const std::vector<double>& values) {
  double s = 0;
  for (double x : values) s += x * x;
  // The divisor is at least 1, so an empty list gives 0 and not NaN. Errors of 3 and −4 give the
  // root of 12.5, about 3.54.
  return std::sqrt(s / double(std::max<size_t>(values.size(), 1)));
}

GDir gDir(const std::vector<double>& seps, bool full) {
  GDir g;
  const Fix r5 = five(), t3 = three();
  const std::vector<Room> rooms = {{"T3", t3.name, t3.devs, true, {"L"}}, {"R5", r5.name, r5.devs, false, {"L", "L2"}}};
  LayoutInput sideL, sideR;
  for (const LayoutGolden::Programme& p : LayoutGolden::programmes()) {
    if (p.id == "pan") sideL = withLead(p.input);
  }
  // Stays empty unless full is set, which is also the only case in which the side loop below
  // reaches the R side.
  if (full) sideR = withLead(LayoutGolden::panMirrored());

  for (const Room& room : rooms) {
    // Decided at separation 1 with no memory, whatever seps holds, so the analytic rows are
    // printed once per room and do not depend on earlier rooms.
    const LayoutPlanDecision d =
        layoutDecide(HarnessSelfTest::layoutState(room.devs, 1.0, false, false), {}, true, room.force, nullptr, LayoutLaw::kGateOpen);
    std::string header = "--- " + room.id + " " + room.name + ": gate " + (d.status.gateOpen ? "open" : "closed") +
                         ReportText::format(" (cover min %.3f)", d.status.coverMin);
    header += room.force ? "; engaged by the harness's force for this print (the app plays the role map here)"
                         : d.engaged ? "; engaged by the law" : "; NOT engaged";
    g.lines.push_back(header);

    // Which (label, azimuth row) pairs a room prints: "as drawn" once, then each moved device's offsets.
    std::vector<std::pair<std::string, std::vector<double>>> rows;
    for (size_t m = 0; m < room.moved.size(); ++m) {
      const Faults f = faults(room.devs, room.moved[m]);
      // Only the first moved device contributes the unmoved row. T3 therefore gets 7 rows and R5
      // gets 7 + 6 = 13.
      for (size_t i = m == 0 ? 0 : 1; i < f.labels.size(); ++i) rows.emplace_back(f.labels[i], f.az[i]);
    }
    const auto analytic = analyticGains(d);
    for (const auto& [label, az] : rows) {
      const std::vector<double> err = errors(analytic, az, false);
      g.lines.push_back(ReportText::format("  analytic engaged (c = d = 1), L side, %@: RMS err %.2f°, max |err| %.2f°",
                                           label, rms(err), maxAbs(err)));
    }

    for (double s : seps) {
      for (int side = 0; side < (full ? 2 : 1); ++side) {
        const bool mirrored = side == 1;
        const char* sideName = mirrored ? "R" : "L";
        const LayoutInput& input = mirrored ? sideR : sideL;
        LayoutRenderOpts on;
        on.on = true;
        on.force = room.force;
        on.ceiling = 1;
        // Default options give the role map. Both renders share room, input and separation, so the
        // options alone account for the difference between their gains.
        const auto shipped = render(room.devs, input, s, LayoutLeg::all, LayoutRenderOpts{});
        const auto engaged = render(room.devs, input, s, LayoutLeg::all, on);
        const auto gs = gainSets(shipped.lanes), ge = gainSets(engaged.lanes);

        if (full && !mirrored) {
          for (const std::string& moved : room.moved) {
            std::string parts;
            for (int dir : {1, -1}) {
              double e = 0;
              std::optional<double> found;
              while (true) {
                const auto az = movedLanes(room.devs, moved, dir * e);
                // Searches outwards in 0.1° steps for the smallest misplacement at which the role
                // map does at least as well as the engaged render. Only the azimuths change
                // between steps, so nothing is rendered again.
                if (rms(errors(gs, az, false)) <= rms(errors(ge, az, false))) {
                  found = e;
                  break;
                }
                e += 0.1;
                // Repeated adding of 0.1 drifts slightly, and the small margin keeps the step at
                // 45° in the search. Written in the negative, the test would also stop on a NaN.
                if (!(e <= 45.0001)) break;
              }
              const std::string result = !found            ? std::string("none within 45°")
                                         : *found < 0.05   ? std::string("0 (not lower as drawn)")
                                                           : ReportText::format("%.1f°", *found);
              parts += (parts.empty() ? "" : "; ") +
                       ReportText::format("%@ %@", dir > 0 ? "+ (further left)" : "− (further right)", result);
            }
            g.deltaLines.push_back(ReportText::format("%@%@ sep %.1f, L side, %@ moved: δ* %@", room.id,
                                                      room.force ? " (forced)" : "", s, moved, parts));
          }
        }
        if (full && room.id == "R5") {
          for (double a : {1.5, 1.6, 2.5}) {
            std::vector<double> az;
            std::string text;
            for (const LayoutDev& dv : room.devs) {
              for (size_t c = 0; c < dv.chans.size(); ++c) {
                // Stretches the lateral distance by the aspect while the depth stays fixed. At 1.6
                // a device at −30° moves to about −42.7°, and one at 0° stays there.
                const double t = dv.azimuthDeg ? std::atan(a * std::tan(*dv.azimuthDeg * kDeg)) / kDeg : 0;
                az.push_back(t);
                text += (text.empty() ? "" : ", ") + ReportText::format("%+.1f°", t);
              }
            }
            const auto er = errors(gs, az, mirrored), ee = errors(ge, az, mirrored);
            g.aspectLines.push_back(ReportText::format(
                "R5 sep %.1f, %@ side, stage aspect %.1f (true {%@}): RMS err role map %.2f° → engaged %.2f° (max |err| "
                "%.2f° → %.2f°)",
                s, sideName, a, text, rms(er), rms(ee), maxAbs(er), maxAbs(ee)));
          }
        }
        for (const auto& [label, az] : rows) {
          // Without full only the unmoved row is printed, though the errors for it still come from
          // the same two renders.
          if (!full && label != "as drawn") continue;
          const auto er = errors(gs, az, mirrored), ee = errors(ge, az, mirrored);
          g.lines.push_back(ReportText::format(
              "  rendered sep %.1f, %@ side, %@: RMS err role map %.2f° → engaged %.2f° (max |err| %.2f° → %.2f°; mean "
              "%+.2f° → %+.2f°)",
              s, sideName, label, rms(er), rms(ee), maxAbs(er), maxAbs(ee), mean(er), mean(ee)));
          // The headline cells are filled only from this row, so seps has to contain exactly 1.0;
          // otherwise they keep the values GDir starts with.
          if (!mirrored && s == 1.0 && label == "as drawn") {
            (room.id == "R5" ? g.fiveRole : g.threeRole) = rms(er);
            (room.id == "R5" ? g.fiveEng : g.threeEng) = rms(ee);
          }
        }
        g.lines.push_back(ReportText::format(
            "  (sep %.1f, %@ side: the engaged render took the layout path from delivered sample %@; limiter min %.6f / "
            "%.6f)",
            s, sideName, engaged.lfFrom ? std::to_string(*engaged.lfFrom) : std::string("never"),
            double(shipped.limiterMin), double(engaged.limiterMin)));
      }
    }
  }
  // Composed after both rooms have run, because each room fills only its own two of the four
  // figures.
  g.headline = ReportText::format(
      "G-DIR T1 (pan sweep, L side, sep 1, as drawn — the conversion exact): five fronts (R5) role map %.2f° → engaged "
      "%.2f°; three fronts (T3, forced) %.2f° → %.2f°",
      g.fiveRole, g.fiveEng, g.threeRole, g.threeEng);
  return g;
}

}  // namespace LayoutRenderEval
