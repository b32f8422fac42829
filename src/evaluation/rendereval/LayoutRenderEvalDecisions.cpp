/*
 * Prints what the layout decision makes of many rooms without rendering audio. decide() is the way
 * into the decision for all the tables: decisionLines walks the fixtures, centreRuleLines moves
 * R5's centre and redraws the room on a 16:10 stage, and threeFrontLines counts over grids of
 * three-device rooms. Decisions are fresh, with no memory, except through decideHeld, which first
 * decides plain R5 so that a held state is in place. decideGrid spreads its rooms over a few
 * threads and joins them before returning.
 */
#include "evaluation/rendereval/LayoutRenderEvalDecisions.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "platform/ReportText.hpp"

namespace LayoutRenderEval {

namespace {


const char* openClosed(bool v) { return v ? "open" : "closed"; }

// R5 with its device "C" drawn at a instead.
std::vector<LayoutDev> fiveWithCentreAt(double a) {
  std::vector<LayoutDev> devs = five().devs;
  for (LayoutDev& d : devs) {
    if (d.uid == "C") d = dev("C", Role::C, a);
  }
  return devs;
}

// Decided after a decision on R5 as drawn, with one new memory for both.
LayoutPlanDecision decideHeld(const std::vector<LayoutDev>& devs) {
  LayoutMemory memory;
  // The result is dropped on purpose; the call is made for what it leaves in memory. Without it
  // the next decision would be a fresh one.
  decide(five().devs, &memory);
  return decide(devs, &memory);
}

// The room on a 16:10 stage: one channel of its first role, 30 Hz, azimuth atan(tan φ / 1.6);
// outer: the true angle of a device drawn at ±30°, when given.
std::vector<LayoutDev> onStage(const std::vector<LayoutDev>& devs, std::optional<double> outer) {
  std::vector<LayoutDev> out;
  for (const LayoutDev& d : devs) {
    // A device without an angle is taken as straight ahead. The mapping then narrows the room: 30°
    // becomes atan(0.5774 / 1.6) = 19.84°.
    double phi = d.azimuthDeg.value_or(0);
    // Just the devices drawn at ±30° take the new angle, and copysign keeps their side: with outer
    // = 31, −30 becomes −31.
    if (outer && std::fabs(std::fabs(phi) - 30) <= 1e-9) phi = std::copysign(*outer, phi);
    std::optional<Role> role;
    // A device with no channels keeps an empty role, and of several roles the first one is used.
    if (!d.chans.empty() && !d.chans[0].empty()) role = d.chans[0][0];
    out.push_back(dev(d.uid, role, std::atan(std::tan(phi * kDeg) / 1.6) / kDeg));
  }
  return out;
}

std::vector<double> stride(double first, double last, double step) {
  std::vector<double> v;
  for (int i = 0;; ++i) {
    // Each value is computed from its index, so rounding errors do not build up, and the small
    // slack keeps the last value in. step must be positive or the loop does not end. From −32 to
    // −28 by 0.25 gives 17 values.
    const double x = first + double(i) * step;
    if (x > last + 1e-9) break;
    v.push_back(x);
  }
  return v;
}

struct Grid {
  const char* label;
  const char* shortLabel;
  std::vector<double> u, v, w;
};

const std::vector<Grid>& grids() {
  // Built once on first use and read-only from then on, so the worker threads can share it. The
  // grids hold 17 × 33 × 17 = 9,537 and 31 × 31 × 31 = 29,791 rooms.
  static const std::vector<Grid> g = {
      {"0.25° grid, L −32…−28°, middle −4…+4°, R +28…+32°", "0.25° grid", stride(-32, -28, 0.25),
       stride(-4, 4, 0.25), stride(28, 32, 0.25)},
      {"1° grid, L −45…−15°, middle −15…+15°, R +15…+45°", "1° grid", stride(-45, -15, 1),
       stride(-15, 15, 1), stride(15, 45, 1)},
  };
  return g;
}

// Keeps the few status fields the tables need, so a grid of tens of thousands of rooms does not
// hold on to every decision's lane rows.
struct RoomResult {
  bool open = false, canonical = false, engaged = false;
  double coverMin = 0;
  std::vector<double> cover;
};

// The middle device has the uid X whatever its role, so code that looks for a row named "C" will
// not find it here.
std::vector<LayoutDev> threeFront(double u, double v, double w, Role middle) {
  return {dev("L", Role::L, u), dev("X", middle, v), dev("R", Role::R, w)};
}

// Every room of the grid in u-major, then v, then w order, decided fresh at floor.
std::vector<RoomResult> decideGrid(const Grid& g, Role middle, double floor) {
  const size_t nv = g.v.size(), nw = g.w.size();
  std::vector<RoomResult> out(g.u.size() * nv * nw);
  // hardware_concurrency may return 0 when the count is unknown; the outer max still leaves one
  // worker.
  const unsigned workers = std::max(1u, std::min(3u, std::thread::hardware_concurrency()));
  auto work = [&](unsigned from) {
    // Workers take the u values in turn: with three of them, worker 0 gets 0, 3, 6 and worker 1
    // gets 1, 4, 7. No two write the same element of out, which has its full size beforehand, so
    // no lock is needed. It must not be resized while they run.
    for (size_t iu = from; iu < g.u.size(); iu += workers) {
      for (size_t iv = 0; iv < nv; ++iv) {
        for (size_t iw = 0; iw < nw; ++iw) {
          // No memory is passed, so a room's result does not depend on which rooms were decided
          // before it or on which thread.
          const LayoutPlanDecision d = decide(threeFront(g.u[iu], g.v[iv], g.w[iw], middle), nullptr, floor);
          RoomResult& r = out[(iu * nv + iv) * nw + iw];
          r.open = d.status.gateOpen;
          r.canonical = d.status.canonical;
          r.engaged = d.status.engaged;
          r.coverMin = d.status.coverMin;
          r.cover = d.status.cover;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work, t);
  // The calling thread does the first share itself. The joins must come before the return because
  // the workers use out and the sizes by reference.
  work(0);
  for (std::thread& t : threads) t.join();
  return out;
}

}  // namespace

std::string centreStatus(const LayoutPlanDecision& d) {
  // A room without a row for "C" also reads as "full tent"; with several such rows the first one
  // decides.
  bool centre = false;
  for (const LayoutLaneRow& r : d.rows) {
    if (r.uid == "C") {
      centre = r.centre;
      break;
    }
  }
  return ReportText::format("C %@, min %.3f, gate %@%@, engaged %@", centre ? "a centre device" : "full tent",
                            d.status.coverMin, openClosed(d.status.gateOpen),
                            d.status.gateHeld ? " (held)" : "", yesNo(d.status.engaged));
}

// Gives nothing when the decision has no row for "C", which lets the caller leave the line out.
std::optional<std::string> centreRowLine(double a, bool held, const LayoutPlanDecision& d) {
  for (const LayoutLaneRow& r : d.rows) {
    if (r.uid != "C") continue;
    return ReportText::format("C row at %.2f° (%@): W %@ (sum %.3f)", a, held ? "held" : "fresh", fmtV(r.w, "%.3f"),
                              std::accumulate(r.w.begin(), r.w.end(), 0.0));
  }
  return std::nullopt;
}

// A null memory gives a fresh decision. A memory passed to successive calls carries the held state
// from one to the next, and coverFloor is the opening threshold that the gate sweep varies.
LayoutPlanDecision decide(const std::vector<LayoutDev>& devs, LayoutMemory* memory, double coverFloor) {
  return layoutDecide(HarnessSelfTest::layoutState(devs, 1.0, false, false), {}, true, false, memory,
                      coverFloor);
}

std::string decisionLine(const std::string& id, const std::vector<LayoutDev>& devs) {
  const LayoutPlanDecision d = decide(devs);
  return ReportText::format("%@: cover %@ min %.3f · gate %@ · canonical %@ · engaged %@", id,
                            fmtV(d.status.cover, "%.3f"), d.status.coverMin, openClosed(d.status.gateOpen),
                            yesNo(d.status.canonical), yesNo(d.status.engaged));
}

std::vector<Fix> decisionFixtures() {
  std::vector<Fix> list = pairs();
  // The elements of a braced list are const, so the loop takes copies that can then be moved into
  // the result.
  for (Fix f : {three(), five(), four(), f1d(), f2d(), f6d()}) list.push_back(std::move(f));
  for (const Join& j : joins()) {
    Fix f{j.id + " joined", j.name, j.base};
    // The joining devices go after the base ones, so the base keeps its order in the joined room.
    f.devs.insert(f.devs.end(), j.join.begin(), j.join.end());
    list.push_back(std::move(f));
  }
  return list;
}

std::vector<std::string> decisionLines() {
  std::vector<std::string> lines;
  for (const Fix& f : decisionFixtures()) {
    lines.push_back(decisionLine(f.id, f.devs) + "  — " + f.name);
    // The room is decided a second time for its rows. Both decisions are fresh, so the rows belong
    // to the status line above them.
    for (const LayoutLaneRow& r : decide(f.devs).rows) {
      lines.push_back(ReportText::format("    %@#%d φ %+.2f° t %+.3f tent %@ → W %@ S0 via %@", r.uid, r.index,
                                         r.azimuthDeg, r.t, fmtV(r.tent, "%.3f"), fmtV(r.w, "%.3f"), r.s0));
    }
  }
  return lines;
}

std::vector<std::string> centreRuleLines() {
  std::vector<std::string> lines;
  const double tan30 = std::tan(30 * kDeg);
  // Several angles stand in close pairs around round values of t = tan a / tan 30°: 1.65° gives
  // 0.0499 and 1.66° gives 0.0502, while 3.30° gives 0.0999 and 3.31° gives 0.1002. A change of
  // status between two neighbours shows on which side the limit lies.
  for (double a : {1.0, 1.6, 1.65, 1.66, 2.0, 3.0, 3.3, 3.31, 4.0, 4.95, 4.96, 5.0}) {
    const std::vector<LayoutDev> room = fiveWithCentreAt(a);
    lines.push_back(ReportText::format("R5, C drawn at %+.2f° (t %.4f): fresh — %@; held after R5 with C at 0° — %@",
                                       a, std::tan(a * kDeg) / tan30, centreStatus(decide(room)),
                                       centreStatus(decideHeld(room))));
  }
  // The two angles on either side of t = 0.05 are shown with their full weights, fresh and held,
  // to tell whether the memory changes the row.
  for (double a : {1.65, 1.66}) {
    const std::vector<LayoutDev> room = fiveWithCentreAt(a);
    for (bool held : {false, true}) {
      if (auto line = centreRowLine(a, held, held ? decideHeld(room) : decide(room))) lines.push_back(*line);
    }
  }

  // Without a replacement angle the outer pair keeps its true ±30°, which the stage turns into
  // ±19.84°.
  const std::vector<LayoutDev> stage = onStage(five().devs, std::nullopt);
  const LayoutPlanDecision s = decide(stage);
  std::string azimuths;
  for (const LayoutDev& d : stage) {
    azimuths += (azimuths.empty() ? "" : ", ") + ReportText::format("%+.2f°", *d.azimuthDeg);
  }
  lines.push_back(ReportText::format("R5 drawn on a 16:10 stage reads {%@}: cover %@ min %.3f, gate %@, engaged %@",
                                     azimuths, fmtV(s.status.cover, "%.3f"), s.status.coverMin,
                                     openClosed(s.status.gateOpen), yesNo(s.status.engaged)));

  std::string items;
  // The end is set a little above 31 so that 31.0 itself is included, which makes eleven angles.
  // Each one is decided fresh, so the scan shows the opening threshold and no held gate.
  for (double x : stride(30.0, 31.0001, 0.1)) {
    const LayoutPlanDecision d = decide(onStage(five().devs, x));
    items += (items.empty() ? "" : "; ") + ReportText::format("%.1f° → min %.3f %@", x, d.status.coverMin,
                                                              d.status.engaged ? "engaged" : "closed");
  }
  lines.push_back("R5 on a 16:10 stage, the outer pair's true angle scanned (inner pair at ±16.10° true): " + items);
  lines.push_back(ReportText::format("(a drawn 45° on a 16:10 stage reads %.2f°)", std::atan(1.0 / 1.6) / kDeg));
  return lines;
}

std::vector<std::string> threeFrontLines() {
  std::vector<std::string> lines;
  const std::pair<Role, const char*> kinds[] = {{Role::C, "{L, C, R}"},
                                                {Role::R, "{L, X, R}, X an R-role device (no C)"}};
  for (const Grid& g : grids()) {
    for (const auto& [middle, kind] : kinds) {
      const std::vector<RoomResult> rooms = decideGrid(g, middle, LayoutLaw::kGateOpen);
      int open = 0, canonical = 0, engaged = 0;
      std::optional<size_t> best;
      // The extents start inverted so that the first engaged room sets both ends. They are printed
      // only when best is set, so the infinities do not reach the text.
      double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
      const size_t nv = g.v.size(), nw = g.w.size();
      for (size_t i = 0; i < rooms.size(); ++i) {
        const RoomResult& r = rooms[i];
        if (r.open) {
          ++open;
          if (r.canonical) ++canonical;
        }
        // Open rooms are counted before this point, canonical ones included; the extents and the
        // best room come from engaged rooms alone.
        if (!r.engaged) continue;
        ++engaged;
        // Undoes the index that decideGrid builds. On the 0.25° grid, with 33 middle and 17 right
        // values, i = 1000 gives u index 1, v index 25 and w index 14, the room {−31.75°, 2.25°,
        // 31.5°}.
        const double at[3] = {g.u[i / (nv * nw)], g.v[(i / nw) % nv], g.w[i % nw]};
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], at[k]);
          hi[k] = std::max(hi[k], at[k]);
        }
        // The strict comparison keeps the earliest room in grid order when several share the
        // largest cover minimum.
        if (!best || r.coverMin > rooms[*best].coverMin) best = i;
      }
      std::string line = ReportText::format("%@, %@: %d rooms; the gate opens on %d (%d of them canonical); engaged %d",
                                            g.label, kind, int(rooms.size()), open, canonical, engaged);
      if (best) {
        const size_t i = *best;
        line += ReportText::format(
            "; the largest margin engaged: {%+.2f°, %+.2f°, %+.2f°} cover %@; the engaged set's extents: L "
            "%+.2f…%+.2f°, middle %+.2f…%+.2f°, R %+.2f…%+.2f°",
            g.u[i / (nv * nw)], g.v[(i / nw) % nv], g.w[i % nw], fmtV(rooms[i].cover, "%.3f"), lo[0], hi[0], lo[1],
            hi[1], lo[2], hi[2]);
      }
      lines.push_back(line);
    }
  }
  // The grids are decided again for each threshold, with a C-role middle device only, to show how
  // many rooms a lower opening threshold would let in.
  for (double e : {1.9, 1.5, 1.0}) {
    std::string items;
    for (const Grid& g : grids()) {
      const std::vector<RoomResult> rooms = decideGrid(g, Role::C, e);
      const auto engaged = std::count_if(rooms.begin(), rooms.end(), [](const RoomResult& r) { return r.engaged; });
      items += (items.empty() ? "" : "; ") +
               ReportText::format("%@: %d of %d", g.shortLabel, int(engaged), int(rooms.size()));
    }
    const LayoutPlanDecision t3 = decide(three().devs, nullptr, e);
    // P3 is picked by its position in pairs(), so a change of order there would put another room
    // under this label.
    const LayoutPlanDecision p3 = decide(pairs()[2].devs, nullptr, e);
    lines.push_back(ReportText::format(
        "gate sweep, opening threshold %.2f: {L, C, R} rooms engaged — %@; T3 min %.3f → %@; P3 {±20°} min %.3f → %@",
        e, items, t3.status.coverMin, t3.status.engaged ? "engaged" : "not engaged", p3.status.coverMin,
        p3.status.engaged ? "engaged" : "not engaged"));
  }
  return lines;
}

}  // namespace LayoutRenderEval
