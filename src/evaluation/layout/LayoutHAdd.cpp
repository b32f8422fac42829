/*
 * Measures how the loudness of the devices in a room changes when others join or fail. Runner
 * walks the topologies, renders each before and after state through a cache, splits the change by
 * kernel leg, and checks that the legs add up to the whole and that a render with a failure and
 * recovery midway settles to the freshly built plans. Its counters and text lines collect in one
 * Result, which caseOf turns into a verdict. Renders come from a Hook, so the same walk can run
 * over another renderer. The loudness changes are reported, while the verdict rests on
 * determinism, finiteness, leg linearity and two results passed in.
 */
#include "evaluation/layout/LayoutHAdd.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/common/ReportColumns.hpp"
#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/layout/LaneCompare.hpp"
#include "platform/ReportText.hpp"

namespace LayoutHAdd {
namespace {

using HarnessSelfTest::LayoutRenderResult;
using HarnessSelfTest::LayoutScheduleEntry;
using LayoutEval::leftColumn;
using LayoutEval::rightColumn;

constexpr int kSkip = 24000;
// Lane sample d carries input sample 23,232 + d, so a window ending at mark - 29,568 stops 6,336
// input samples short of the mark and stays clear of the change there.
constexpr int kWindowLead = 29568;  // the window ends this many lane samples before its mark
// Just above the -70 LUFS absolute gate of BS.1770; a loudness at or below it counts as silence.
constexpr double kSilent = -69.99;
constexpr double kFall = -0.5;
// Reaching the bound already counts as outside, whereas a fall has to be strictly below kFall.
constexpr double kSeatBound = 3.5;
const std::string kRowPrefix(17, ' ');

bool allFinite(const Lanes& lanes) {
  for (const auto& lane : lanes)
    for (float s : lane)
      if (!std::isfinite(s)) return false;
  return true;
}

double lufs(const Lanes& lanes) { return Harness::integratedLUFS(lanes); }

// Also forms part of the render cache key, so the device order it preserves matters there.
std::string joinUids(const std::vector<LayoutDev>& devs, const char* sep) {
  std::string out;
  for (size_t i = 0; i < devs.size(); ++i) out += (i ? sep : "") + devs[i].uid;
  return out;
}

LayoutDev dev(std::string uid, std::vector<std::vector<Role>> chans) {
  LayoutDev d;
  d.uid = std::move(uid);
  d.chans = std::move(chans);
  d.tuneFLo = 30;
  return d;
}

// Legs whose falls count against the design. The full mix is tallied separately, and the phantom
// is left out because it is expected to retire when a C joins.
bool classLeg(LayoutLeg leg) { return leg != LayoutLeg::all && leg != LayoutLeg::phantom; }

// The per-topology figures while its groups are walked.
struct TopologyFigures {
  // Starting at 0 means rises are not recorded: `where` stays "none" unless some class leg got
  // quieter.
  double worst = 0;
  std::string where = "none";
  int falls = 0;
  int cfRetired = 0;
};

// Good for a single run: run() moves the Result out at its end, and the render cache is tied to
// the one programme and law given here.
class Runner {
 public:
  Runner(const Programme& prog, bool additive, const Hook& hook) : renders_(prog.input, additive, hook) {
    r_.programme = prog.name;
    r_.additive = additive;
  }

  Result run(const std::vector<Topology>& tops) {
    const int H = renders_.input.frames();
    r_.lines.push_back(ReportText::format(
        "Programme: %@ (%.1f s, first 0.5 s dropped), neutral DSP, one device per speaker. Cells: change of the "
        "device's BS.1770 integrated loudness (its lanes as channels) per kernel leg, dB; · silent before and "
        "after; new / gone = silent before / after. Seat sum = H18's measure (energy of the sample-wise sum of "
        "every lane, leg all), compared with H18's 3.5 dB only on cf events (the phantom retiring or engaging on "
        "a device); elsewhere the additive law raises or lowers it by construction.",
        r_.programme, H / 48000.0));
    r_.lines.push_back(
        "Legs: bed = the plain pair (all of the programme at separation 0); sc = the extracted centre on C lanes; "
        "cf = the phantom feed on L/R lanes of a no-C array (its retirement when a C joins is the design's declared "
        "exception); sl/sr = the extracted side residuals; velvet = the opt-in ambience bed (RL/RR/TL/TR only). No "
        "topology has a SUB lane: the bass leg is empty.");
    // The topologies have to run before summary(), which reads their accumulated totals.
    for (const Topology& t : tops) topology(t);
    summary();
    for (const std::string& h : r_.headline) r_.lines.push_back(h);
    // Read last, because renders are made on demand throughout the walk. Path renders bypass the
    // cache and are added to its count here.
    r_.finite = renders_.finite;
    r_.renders = pathRenders_ + renders_.count;
    return std::move(r_);
  }

 private:
  void topology(const Topology& t) {
    TopologyFigures fig;
    std::set<std::string> keysBefore;
    // Remembers which renders exist already, so that the gain printed for this topology covers the
    // ones it adds. A reused render was counted in the overall minimum by the topology that first
    // made it.
    for (const auto& [key, gain] : renders_.limiter) keysBefore.insert(key);
    std::vector<LayoutDev> joined = t.base;
    joined.insert(joined.end(), t.join.begin(), t.join.end());

    r_.lines.push_back("");
    std::string head = "--- " + t.id + " " + t.title + ": base {" + joinUids(t.base, ",") + "} → joined {" +
                       joinUids(joined, ",") + "}";
    if (t.ambience > 0) head += ReportText::format(", ambience %.1f", t.ambience);
    r_.lines.push_back(std::move(head));

    for (double sep : {0.0, 1.0}) {
      const std::vector<LayoutLeg> legs = legsOf(sep, t.ambience);
      std::string header = ReportText::format("  separation %.0f", sep) + "    " + leftColumn("event", 12) +
                           leftColumn("device", 8);
      for (LayoutLeg leg : legs) header += rightColumn(columnName(leg), 8);
      r_.lines.push_back(std::move(header));

      // Rows are the base devices alone: a newcomer has no state before the join to compare with.
      const Group join{t, sep, legs, "join +" + joinUids(t.join, "+"), t.base, {}, joined, {}, t.base};
      group(join, fig);
      // Each device of the joined room fails in turn, newcomers included. The device list stays
      // the same on both sides and the failure is passed as a set; the failed device gets no row.
      for (const LayoutDev& x : joined) {
        std::vector<LayoutDev> others;
        for (const LayoutDev& d : joined)
          if (d.uid != x.uid) others.push_back(d);
        group(Group{t, sep, legs, "fail " + x.uid, joined, {}, joined, {x.uid}, others}, fig);
      }
      deathHeal(t, joined, sep);
    }

    float gain = 1;
    for (const auto& [key, g] : renders_.limiter)
      if (!keysBefore.count(key)) gain = std::min(gain, g);
    r_.limiterMin = std::min(r_.limiterMin, gain);
    r_.headline.push_back(ReportText::format(
        "    H-add %@: worst existing-device class-leg change %+.2f dB (%@); class-leg falls > 0.5 LU: %d; cf "
        "retirements: %d; smallest limiter gain %.6f",
        t.id, fig.worst, fig.where, fig.falls, fig.cfRetired, double(gain)));
    // A strict comparison, so on a tie the earlier topology keeps the place.
    if (fig.worst < r_.worstDrop) {
      r_.worstDrop = fig.worst;
      r_.worstWhere = fig.where;
    }
    r_.dropsOver += fig.falls;
    r_.cfRetired += fig.cfRetired;
  }

  // One before/after comparison. It holds references to the topology and leg list, so it must not
  // outlive the loop body that builds it.
  struct Group {
    const Topology& t;
    double sep;
    const std::vector<LayoutLeg>& legs;
    std::string label;
    std::vector<LayoutDev> before;
    std::set<std::string> failedBefore;
    std::vector<LayoutDev> after;
    std::set<std::string> failedAfter;
    std::vector<LayoutDev> rows;
  };

  // Works in two passes: the first measures and prints every cell, the second tallies them.
  // Sorting a fall of the full mix into the right counter needs the device's phantom cell, which
  // lies further along the row.
  void group(const Group& g, TopologyFigures& fig) {
    bool groupCfMoved = false;
    std::vector<std::vector<Cell>> cells;
    for (size_t i = 0; i < g.rows.size(); ++i) {
      const std::string& uid = g.rows[i].uid;
      std::string line = kRowPrefix + leftColumn(i == 0 ? g.label : "", 12) + leftColumn(uid, 8);
      std::vector<Cell> row;
      for (LayoutLeg leg : g.legs) {
        const double b = deviceLufs(g.before, g.failedBefore, leg, g.sep, g.t.ambience, uid);
        const double a = deviceLufs(g.after, g.failedAfter, leg, g.sep, g.t.ambience, uid);
        row.push_back(cell(b, a));
        line += rightColumn(row.back().text, 8);
      }
      r_.lines.push_back(std::move(line));
      cells.push_back(std::move(row));
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      // Settled over the whole row first, since legsOf puts "all" ahead of the phantom.
      bool cfMoved = false;
      for (size_t k = 0; k < g.legs.size(); ++k)
        cfMoved = cfMoved || (g.legs[k] == LayoutLeg::phantom && (cells[i][k].text == "gone" || cells[i][k].text == "new"));
      groupCfMoved = groupCfMoved || cfMoved;
      for (size_t k = 0; k < g.legs.size(); ++k) {
        const Cell& c = cells[i][k];
        const LayoutLeg leg = g.legs[k];
        // A silenced phantom is the declared exception and a silenced class leg is counted apart;
        // a silenced full mix enters neither counter.
        if (c.gone) {
          if (leg == LayoutLeg::phantom) ++fig.cfRetired;
          else if (classLeg(leg)) ++r_.otherGone;
        }
        // Cells that are silent on either side have no delta and cannot enter the worst value or
        // the falls.
        if (!c.delta || leg == LayoutLeg::phantom) continue;
        if (classLeg(leg)) {
          if (*c.delta < fig.worst) {
            fig.worst = *c.delta;
            fig.where = ReportText::format("%@ sep %.0f %@ %@ %@", g.t.id, g.sep, g.label, g.rows[i].uid, columnName(leg));
          }
          // A change of exactly -0.50 dB is not a fall.
          if (*c.delta < kFall) ++fig.falls;
        } else if (*c.delta < kFall) {
          // The conditional picks which counter to raise: falls on a device whose phantom came or
          // went are kept apart from those without that cause.
          ++(cfMoved ? r_.allFallsAtCf : r_.allFallsOther);
        }
      }
    }
    legLinearity(g.before, g.failedBefore, g.sep, g.t.ambience);
    legLinearity(g.after, g.failedAfter, g.sep, g.t.ambience);

    const double before = seatDB(renders_.get(g.before, g.failedBefore, LayoutLeg::all, g.sep, g.t.ambience));
    const double after = seatDB(renders_.get(g.after, g.failedAfter, LayoutLeg::all, g.sep, g.t.ambience));
    const double change = after - before;
    std::string suffix;
    // At separation 0 legsOf lists no phantom, so this branch is reached at separation 1 alone.
    if (groupCfMoved) {
      // Compares magnitudes but stores the signed change: +3 is replaced by -3.2, not by -2.
      if (std::fabs(change) > std::fabs(r_.seatWorst)) {
        r_.seatWorst = change;
        r_.seatWhere = ReportText::format("%@ sep %.0f %@", g.t.id, g.sep, g.label);
      }
      if (std::fabs(change) >= kSeatBound) ++r_.seatOutside;
      ++r_.seatCfEvents;
      suffix = std::fabs(change) < kSeatBound ? "  cf event: inside H18's 3.5 dB" : "  cf event: OUTSIDE H18's 3.5 dB";
    }
    r_.lines.push_back(kRowPrefix + std::string(12, ' ') +
                       ReportText::format("seat sum %+.2f dB (%.2f → %.2f)", change, before, after) + suffix);
  }

  // A device's loudness in one cached render: the groups of a topology ask for the same render's
  // devices again (every failover group starts from the joined set), so each is measured once.
  double deviceLufs(const std::vector<LayoutDev>& devs, const std::set<std::string>& failed, LayoutLeg leg,
                    double sep, double ambience, const std::string& uid) {
    // The same key as the render cache plus the uid. It stays correct because a cached render does
    // not change once stored.
    const std::string k = Renders::key(devs, failed, leg, sep, ambience) + "|" + uid;
    if (const auto it = deviceLufs_.find(k); it != deviceLufs_.end()) return it->second;
    const double v = lufs(lanesOf(devs, uid, renders_.get(devs, failed, leg, sep, ambience)));
    deviceLufs_.emplace(k, v);
    return v;
  }

  void legLinearity(const std::vector<LayoutDev>& devs, const std::set<std::string>& failed, double sep,
                    double ambience) {
    // Neighbouring groups share states, so a configuration already examined is skipped;
    // legSumChecked therefore counts distinct ones.
    if (!checked_.insert(Renders::key(devs, failed, LayoutLeg::all, sep, ambience)).second) return;
    const double residual = legSumResidual(renders_, devs, failed, sep, ambience);
    double& worst = r_.legSumWorst[sep == 0 ? 0 : 1];
    // NaN fails every comparison and would slip past `>`, so it is tested by itself. Once stored
    // it also stays, as no later residual compares greater, and legsExact then fails.
    if (std::isnan(residual) || residual > worst) worst = residual;
    ++r_.legSumChecked;
  }

  // Fails each device partway through one continuous render and clears it again, then compares
  // three windows with fresh plans for the joined, failed and healed states. A remainder of
  // carried state that fails to settle shows up as a loudness difference.
  void deathHeal(const Topology& t, const std::vector<LayoutDev>& joined, double sep) {
    const int H = renders_.input.frames();
    const std::array<std::pair<int, int>, 3> windows = pathWindows(H);
    // Integer division first, then times 512, puts both changes on multiples of 512. For 240,000
    // frames they fall at 79,872 and 159,744, close to one and two thirds.
    const std::vector<LayoutScheduleEntry> schedule = {{(H / 1536) * 512, {}}, {(H / 768) * 512, {}}};
    std::vector<std::string> entries;
    for (const LayoutDev& x : joined) {
      std::vector<LayoutScheduleEntry> s = schedule;
      s[0].failed = {x.uid};
      // The path always runs under the additive law, whatever the run's law.
      const Lanes path = renders_.hook(joined, renders_.input, sep, {}, t.ambience, LayoutLeg::all, s, true).lanes;
      if (!allFinite(path)) renders_.finite = false;
      ++pathRenders_;
      // The healed window is compared with the joined plan again, hence the empty set at both
      // ends.
      const std::array<std::set<std::string>, 3> failedOf = {std::set<std::string>{}, {x.uid}, {}};
      std::array<double, 3> worst{0, 0, 0};
      for (size_t k = 0; k < 3; ++k) {
        const Lanes& fresh = renders_.get(joined, failedOf[k], LayoutLeg::all, sep, t.ambience);
        for (const LayoutDev& d : joined) {
          const Cell c = cell(lufs(lanesOf(joined, d.uid, fresh, windows[k])),
                              lufs(lanesOf(joined, d.uid, path, windows[k])));
          // Silent in both renders is agreement and counts 0. Silent in one of them has no finite
          // difference, so it becomes infinity and dominates the worst value instead of vanishing.
          const double v = c.delta ? std::fabs(*c.delta) : (c.text == "·" ? 0.0 : kInf);
          worst[k] = std::max(worst[k], v);
        }
      }
      for (double w : worst) r_.pathWorst = std::max(r_.pathWorst, w);
      entries.push_back(ReportText::format("%@ %.3f/%.3f/%.3f", x.uid, worst[0], worst[1], worst[2]));
    }
    std::string line =
        "    heal: the healed plan is the joined plan (failedOver cleared), so its steady state is −(fail) by "
        "construction. Death/heal path (one render: plan rebuilt with failedOver {X} at 1/3 and cleared at 2/3, "
        "carried device state), max |Δ LUFS| over every device vs fresh plans in the joined / failed / healed "
        "windows: ";
    for (size_t i = 0; i < entries.size(); ++i) line += (i ? "  " : "") + entries[i];
    r_.lines.push_back(std::move(line));
  }

  // Uses the totals over all topologies; the values are matched to the format's placeholders by
  // position, so both lists must be edited together.
  void summary() {
    r_.lines.push_back("");
    r_.lines.push_back(ReportText::formatArgs(
        "C summary: worst existing-device class-leg change (bed, sc, sl/sr, velvet) %+.2f dB (%@); class-leg falls "
        "> 0.5 LU: %d; class legs going silent: %d; cf cells retired (declared): %d; 'all' falls > 0.5 LU where the "
        "device's cf moved: %d, elsewhere: %d; seat sum on the %d cf events (H18's comparison): worst %+.2f dB "
        "(%@), %d outside 3.5 dB; death/heal path worst |Δ| vs fresh plans %.3f dB; %d renders, finite: %@; leg "
        "linearity max |Σ legs − all| sep 0 %.2e, sep 1 %.2e over %d configurations; smallest limiter gain %.6f; "
        "buildRenderPlan additive: %@",
        {r_.worstDrop, r_.worstWhere, r_.dropsOver, r_.otherGone, r_.cfRetired, r_.allFallsAtCf, r_.allFallsOther,
         r_.seatCfEvents, r_.seatWorst, r_.seatWhere, r_.seatOutside, r_.pathWorst, pathRenders_ + renders_.count,
         renders_.finite ? "yes" : "NO", r_.legSumWorst[0], r_.legSumWorst[1], r_.legSumChecked,
         double(r_.limiterMin), r_.additive ? "true" : "false (NEGATIVE CONTROL)"}));
  }

  Renders renders_;
  Result r_;
  // Keys of the configurations whose leg sum has been examined.
  std::set<std::string> checked_;
  std::map<std::string, double> deviceLufs_;
  // Path renders have a schedule, which the cache key does not express, so they are made outside
  // the cache and counted here.
  int pathRenders_ = 0;
};

}  // namespace

// The default Hook. It fixes the skip at kSkip, on which kWindowLead and the window positions
// depend.
LayoutRenderResult hookRender(const std::vector<LayoutDev>& devs, const LayoutInput& input, double separation,
                              const std::set<std::string>& failed, double ambience, LayoutLeg leg,
                              const std::vector<LayoutScheduleEntry>& schedule, bool additive) {
  return HarnessSelfTest::layoutRenderEx(devs, input, separation, failed, ambience, leg, schedule, kSkip, additive,
                                         false, LayoutRenderOpts{});
}

Renders::Renders(LayoutInput in, bool add, Hook h) : input(std::move(in)), additive(add), hook(std::move(h)) {}

// Holds uids but not channel roles, so a uid has to mean the same device throughout one Renders
// object; input and law are fixed per object and left out too. Device order matters because lanes
// follow it, while the set sorts the failed uids.
std::string Renders::key(const std::vector<LayoutDev>& devices, const std::set<std::string>& failed, LayoutLeg leg,
                         double separation, double ambience) {
  std::string k = joinUids(devices, ",") + "|";
  bool first = true;
  for (const std::string& uid : failed) {
    k += (first ? "" : ",") + uid;
    first = false;
  }
  // Seventeen significant digits tell any two different doubles apart, so close separations do not
  // share an entry.
  return k + "|" + std::string(toRaw(leg)) + "|" + ReportText::format("%.17g|%.17g", separation, ambience);
}

// Renders on the first request and returns the stored lanes afterwards. Callers hold the returned
// reference while asking for more renders, so the cache's container must keep its entries in place
// as it grows.
const Lanes& Renders::get(const std::vector<LayoutDev>& devices, const std::set<std::string>& failed, LayoutLeg leg,
                          double separation, double ambience) {
  const std::string k = key(devices, failed, leg, separation, ambience);
  if (auto it = cache_.find(k); it != cache_.end()) return it->second;
  LayoutRenderResult r = hook(devices, input, separation, failed, ambience, leg, {}, additive);
  // The flag can only be cleared, so one bad sample in any render marks the whole run.
  if (!allFinite(r.lanes)) finite = false;
  limiter[k] = r.limiterMin;
  ++count;
  return cache_.emplace(k, std::move(r.lanes)).first->second;
}

// Joins the stereo programmes end to end, so `full` gives one signal named "dlg+spsc+pan"; without
// it "dlg" stands alone. Discrete programmes are passed over, since this signal has two channels.
Programme programme(bool full) {
  Programme p;
  p.input.chans.resize(2);
  std::vector<std::string> ids;
  for (LayoutGolden::Programme& g : LayoutGolden::programmes()) {
    if (g.discrete || (!full && g.id != "dlg")) continue;
    for (size_t c = 0; c < 2 && c < g.input.chans.size(); ++c)
      p.input.chans[c].insert(p.input.chans[c].end(), g.input.chans[c].begin(), g.input.chans[c].end());
    ids.push_back(g.id);
  }
  for (size_t i = 0; i < ids.size(); ++i) p.name += (i ? "+" : "") + ids[i];
  return p;
}

// The order matters: deterministic() takes T2 by its index 1. T3 to T6 already have a C in their
// base, which leaves T1 and T2 as the ones that start without one.
const std::vector<Topology>& topologies() {
  static const std::vector<Topology> tops = [] {
    const LayoutDev L = dev("L", {{Role::L}}), R = dev("R", {{Role::R}}), C = dev("C", {{Role::C}});
    return std::vector<Topology>{
        {"T1", "a front inserted between L and R (a second L+R device M, two channels [L] [R])", {L, R},
         {dev("M", {{Role::L}, {Role::R}})}, 0},
        {"T2", "C joins L/R (the declared cf retirement)", {L, R}, {C}, 0},
        {"T3", "wides join as extra L/R carriers (WL [L], WR [R])", {L, R, C},
         {dev("WL", {{Role::L}}), dev("WR", {{Role::R}})}, 0},
        {"T4", "a 4th front joins (F4 [L])", {L, R, C}, {dev("F4", {{Role::L}})}, 0},
        {"T5", "a 5th front joins (F5 [R])", {L, R, C, dev("F4", {{Role::L}})}, {dev("F5", {{Role::R}})}, 0},
        {"T6", "rears join with the velvet bed on (ambience 1.0)", {L, R, C},
         {dev("RL", {{Role::RL}}), dev("RR", {{Role::RR}})}, 1.0},
    };
  }();
  return tops;
}

// Apart from "all", the legs listed must add up to the full render, because legSumResidual sums
// exactly these. A topology with a SUB lane would need the bass leg here as well.
std::vector<LayoutLeg> legsOf(double separation, double ambience) {
  std::vector<LayoutLeg> legs = separation == 0
                                    ? std::vector<LayoutLeg>{LayoutLeg::all, LayoutLeg::bed}
                                    : std::vector<LayoutLeg>{LayoutLeg::all, LayoutLeg::centre, LayoutLeg::phantom,
                                                             LayoutLeg::side};
  if (ambience > 0) legs.push_back(LayoutLeg::velvet);
  return legs;
}

std::string columnName(LayoutLeg leg) {
  switch (leg) {
    case LayoutLeg::all: return "all";
    case LayoutLeg::bed: return "bed";
    case LayoutLeg::side: return "sl/sr";
    case LayoutLeg::centre: return "sc";
    case LayoutLeg::phantom: return "cf";
    case LayoutLeg::bass: return "bass";
    case LayoutLeg::velvet: return "velvet";
  }
  return "";
}

Cell cell(double before, double after) {
  const bool silentBefore = before <= kSilent, silentAfter = after <= kSilent;
  if (silentBefore && silentAfter) return {"·", std::nullopt, false};
  if (silentBefore) return {"new", std::nullopt, false};
  if (silentAfter) return {"gone", std::nullopt, true};
  const double delta = after - before;
  return {ReportText::format("%+.2f", delta), delta, false};
}

// Sums the lanes sample by sample before squaring, so equal signals add in amplitude: two lanes at
// 0.5 give 0 dB, one alone about -6.02 dB. Lanes are read up to the shortest, and -160 is the
// level of the 1e-16 floor.
double seatDB(const Lanes& lanes) {
  if (lanes.empty()) return -160;
  size_t n = lanes.front().size();
  for (const auto& lane : lanes) n = std::min(n, lane.size());
  if (n < 1) return -160;
  double energy = 0;
  for (size_t j = 0; j < n; ++j) {
    float sum = 0;
    for (const auto& lane : lanes) sum += lane[j];
    energy += double(sum) * double(sum);
  }
  return 10 * std::log10(std::max(energy / double(n), 1e-16));
}

// Finds a device's lanes by counting the channels of those ahead of it, so `devices` must be the
// list, in the same order, that the lanes were rendered from. An unknown uid gives no lanes.
Lanes lanesOf(const std::vector<LayoutDev>& devices, const std::string& uid, const Lanes& lanes,
              std::optional<std::pair<int, int>> range) {
  size_t offset = 0;
  for (const LayoutDev& d : devices) {
    if (d.uid == uid) {
      Lanes out;
      for (size_t c = 0; c < d.chans.size() && offset + c < lanes.size(); ++c) {
        const std::vector<float>& lane = lanes[offset + c];
        if (!range) {
          out.push_back(lane);
          continue;
        }
        // Negative or overlong ranges are clamped and the end never precedes the start, so a
        // window outside the lane becomes empty.
        const size_t from = std::min(size_t(std::max(range->first, 0)), lane.size());
        const size_t to = std::clamp(size_t(std::max(range->second, 0)), from, lane.size());
        out.emplace_back(lane.begin() + long(from), lane.begin() + long(to));
      }
      return out;
    }
    offset += d.chans.size();
  }
  return {};
}

double legSumResidual(Renders& renders, const std::vector<LayoutDev>& devices, const std::set<std::string>& failed,
                      double separation, double ambience) {
  const Lanes& all = renders.get(devices, failed, LayoutLeg::all, separation, ambience);
  // Pointers into the cache avoid copying whole renders; they rely on the stored entries staying
  // put while later legs are added.
  std::vector<const Lanes*> legs;
  for (LayoutLeg leg : legsOf(separation, ambience))
    if (leg != LayoutLeg::all) legs.push_back(&renders.get(devices, failed, leg, separation, ambience));
  double worst = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all[i].size(); ++j) {
      // Accumulated in 64-bit, which keeps the summing itself from adding float rounding to the
      // residual.
      double sum = 0;
      for (const Lanes* leg : legs)
        if (i < leg->size() && j < (*leg)[i].size()) sum += (*leg)[i][j];
      const double diff = std::fabs(sum - double(all[i][j]));
      // Returned at once, because std::max(worst, NaN) would yield `worst` and hide it.
      if (std::isnan(diff)) return diff;
      worst = std::max(worst, diff);
    }
  }
  return worst;
}

// Each window is a sixth of the programme long and ends kWindowLead before its mark, late in its
// state. For 240,000 frames they are 10,304 to 50,304, 90,176 to 130,176 and 170,432 to 210,432. A
// short programme can give negative bounds, which lanesOf clamps.
std::array<std::pair<int, int>, 3> pathWindows(int frames) {
  const int marks[3] = {(frames / 1536) * 512, (frames / 768) * 512, frames};
  const int L = frames / 6;
  std::array<std::pair<int, int>, 3> w;
  for (size_t k = 0; k < 3; ++k) w[k] = {marks[k] - kWindowLead - L, marks[k] - kWindowLead};
  return w;
}

Result run(bool full, bool additive) { return run(programme(full), topologies(), additive, hookRender); }

Result run(const Programme& prog, const std::vector<Topology>& tops, bool additive, const Hook& hook) {
  return Runner(prog, additive, hook).run(tops);
}

bool deterministic() { return deterministic(hookRender); }

bool deterministic(const Hook& hook) {
  const Programme dlg = programme(false);
  const Topology& t2 = topologies()[1];
  std::vector<LayoutDev> joined = t2.base;
  joined.insert(joined.end(), t2.join.begin(), t2.join.end());
  for (LayoutLeg leg : {LayoutLeg::all, LayoutLeg::phantom}) {
    // Calls the hook directly: through Renders the second request would return the first render
    // and prove nothing.
    const Lanes a = hook(joined, dlg.input, 1, {}, 0, leg, {}, true).lanes;
    const Lanes b = hook(joined, dlg.input, 1, {}, 0, leg, {}, true).lanes;
    if (a.size() != b.size() || !LayoutRenderEval::sameLaneHashes(a, b)) return false;
  }
  return true;
}

// A NaN residual fails these comparisons, and the count must be positive so that a run that
// examined nothing cannot pass.
bool legsExact(const std::array<double, 2>& legSumWorst, int legSumChecked) {
  return legSumWorst[0] <= 1e-6 && legSumWorst[1] <= 1e-6 && legSumChecked > 0;
}

bool verdict(bool det, bool finite, bool h17, bool h18, const std::array<double, 2>& legSumWorst, int legSumChecked) {
  return det && finite && h17 && h18 && legsExact(legSumWorst, legSumChecked);
}

Case caseOf(const Result& r, bool det, bool h17, bool h18) {
  const bool exact = legsExact(r.legSumWorst, r.legSumChecked);
  Case c;
  // The loudness changes, falls and seat sums do not enter here; they go into the text alone.
  c.pass = verdict(det, r.finite, h17, h18, r.legSumWorst, r.legSumChecked);
  c.table = r.headline;
  c.detail = ReportText::formatArgs(
      "deterministic (T2 joined, sep 1, legs all and cf, two renders bit-identical): %@; finite over %d renders: "
      "%@; H17 %@, H18 %@. PRINTED (programme %@, 5 s; LAYOUT_EVAL C runs dlg+spsc+pan): worst existing-device "
      "class-leg change %+.2f dB (%@); class-leg falls > 0.5 LU: %d; cf retirements (declared): %d; 'all' falls > "
      "0.5 LU where the device's cf moved: %d, elsewhere: %d; seat sum on cf events worst %+.2f dB (%@), %d of %d "
      "outside H18's 3.5 dB; death/heal path worst |Δ| vs fresh plans %.3f dB; leg linearity max |Σ legs − all| "
      "sep 0 %.1e, sep 1 %.1e over %d configurations (≤ 1e-6: %@); smallest limiter gain %.6f",
      {det ? "yes" : "NO", r.renders, r.finite ? "yes" : "NO", h17 ? "PASS" : "FAIL", h18 ? "PASS" : "FAIL",
       r.programme, r.worstDrop, r.worstWhere, r.dropsOver, r.cfRetired, r.allFallsAtCf, r.allFallsOther,
       r.seatWorst, r.seatWhere, r.seatOutside, r.seatCfEvents, r.pathWorst, r.legSumWorst[0], r.legSumWorst[1],
       r.legSumChecked, exact ? "yes" : "NO", double(r.limiterMin)});
  return c;
}

// Runs the short programme under the additive law. The H17 and H18 results come from the caller,
// so those checks have to be made beforehand.
Case harnessCase(bool h17, bool h18) {
  const Result r = run(false, true);
  return caseOf(r, deterministic(), h17, h18);
}

}  // namespace LayoutHAdd
