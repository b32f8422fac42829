/*
 * Measures how much louder or quieter a room's existing devices become when others join, with the
 * layout renderer switched on. hAdd selects the joins and shares one result and one render cache
 * among them; runCase renders the room before and after each join, cuts out each existing device's
 * lanes and compares their loudness leg by leg. If both rooms engage, a device is put down as
 * phantom retired, as re-panned, or checked for bit-identical lanes. Devices are matched by
 * position, so the joining ones must stand behind the existing ones.
 */
#include "evaluation/rendereval/LayoutRenderEvalHAdd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/common/ReportColumns.hpp"
#include "evaluation/layout/LayoutHAdd.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/LayoutFNV.hpp"
#include "render/LayoutDecision.hpp"

namespace LayoutRenderEval {
namespace {

using Lanes = std::vector<std::vector<float>>;
using LayoutEval::leftColumn;
using LayoutEval::rightColumn;

// The device of `uid` moved to `azimuth`: one channel with the first role of its first channel.
LayoutDev mv(const LayoutDev& d, double azimuth) {
  // Further channels and further roles are dropped: a device with channels {L, R} and {R} comes
  // back with the single channel {L}. A device without a first role gets one channel with no
  // roles. Fields not set here keep their defaults.
  LayoutDev out;
  out.uid = d.uid;
  if (!d.chans.empty() && !d.chans[0].empty()) out.chans = {{d.chans[0][0]}};
  else out.chans = {{}};
  out.tuneFLo = 30;
  out.builtin = false;
  out.azimuthDeg = azimuth;
  return out;
}

// Always decided at separation 1 and without decision memory, so one answer holds for both
// separations that runCase renders.
LayoutPlanDecision decide(const std::vector<LayoutDev>& devs, bool force) {
  return layoutDecide(HarnessSelfTest::layoutState(devs, 1.0, false, false), {}, true, force, nullptr,
                      LayoutLaw::kGateOpen);
}

bool engaged(const std::vector<LayoutDev>& devs, bool force) { return decide(devs, force).status.engaged; }

uint64_t fingerprint(const std::vector<float>& lane) {
  LayoutFNV f;
  for (float s : lane) f.f32(s);
  return f.hash;
}

// Lanes lie in device order, one per channel. With devices of 1, 2 and 1 channels, position 2
// starts at lane 3. Lanes missing at the end make the slice shorter instead of reading past it.
Lanes deviceSlice(const std::vector<LayoutDev>& devs, size_t position, const Lanes& lanes) {
  size_t offset = 0;
  for (size_t i = 0; i < position; ++i) offset += devs[i].chans.size();
  Lanes out;
  for (size_t c = 0; c < devs[position].chans.size() && offset + c < lanes.size(); ++c) out.push_back(lanes[offset + c]);
  return out;
}

// Keeps each render for the life of one hAdd call, since runCase asks for the same room several
// times. It writes into the result it was given, which must outlive it.
class Cache {
 public:
  explicit Cache(HAdd& result) : result_(result), input_(programme("dlg")) {}

  const Lanes& get(const std::vector<LayoutDev>& devs, LayoutLeg leg, double sep, bool force) {
    std::string key;
    // Only uid and azimuth of a device enter the key, so rooms given to one cache must not differ
    // in channels alone. %.17g keeps different doubles apart; a device at −40° adds "L@-40;", and
    // one without an azimuth is keyed as 999.
    for (const LayoutDev& d : devs) key += d.uid + "@" + ReportText::format("%.17g;", d.azimuthDeg.value_or(999));
    key += std::string(toRaw(leg)) + ReportText::format("|%.17g|", sep) + (force ? "f" : "-");
    if (auto it = renders_.find(key); it != renders_.end()) return it->second;
    LayoutRenderOpts opts;
    opts.on = true;
    opts.force = force;
    Lanes lanes = render(devs, input_, sep, leg, opts).lanes;
    for (const auto& lane : lanes)
      for (float s : lane)
        if ((std::bit_cast<uint32_t>(s) & 0x7f800000u) == 0x7f800000u) result_.finite = false;
    // The reference points into the map, whose entries do not move on insertion, so it stays valid
    // while further renders are added.
    return renders_.emplace(key, std::move(lanes)).first->second;
  }

 private:
  HAdd& result_;
  const LayoutInput input_;
  std::map<std::string, Lanes> renders_;
};

// `all` comes first in both lists, and the phantom leg is absent at separation 0, so no phantom
// retirement can be seen there.
std::vector<LayoutLeg> legsAt(double sep) {
  if (sep == 0) return {LayoutLeg::all, LayoutLeg::bed};
  return {LayoutLeg::all, LayoutLeg::centre, LayoutLeg::phantom, LayoutLeg::side};
}

void runCase(const Join& j, Cache& cache, HAdd& r) {
  // Appending keeps every existing device at its index, so position i names the same device in
  // both rooms.
  std::vector<LayoutDev> joined = j.base;
  joined.insert(joined.end(), j.join.begin(), j.join.end());
  const bool before = engaged(j.base, j.force), after = engaged(joined, j.force);
  const bool both = before && after;
  const std::map<std::string, std::vector<std::string>> repanned =
      both ? repans(j.base, joined, j.force) : std::map<std::string, std::vector<std::string>>{};
  r.lines.push_back("--- " + j.id + " " + j.name + ": engaged " + (before ? "yes" : "no") + " → " +
                    (after ? "yes" : "no") + (j.force ? " (the harness's force)" : ""));
  for (double sep : {0.0, 1.0}) {
    const std::vector<LayoutLeg> legs = legsAt(sep);
    std::string header = ReportText::format("  separation %.0f   device  ", sep);
    for (LayoutLeg leg : legs) header += rightColumn(LayoutHAdd::columnName(leg), 8);
    r.lines.push_back(std::move(header));
    for (size_t i = 0; i < j.base.size(); ++i) {
      std::vector<LayoutHAdd::Cell> cells;
      bool phantomMoved = false;
      for (LayoutLeg leg : legs) {
        const double a = Harness::integratedLUFS(deviceSlice(j.base, i, cache.get(j.base, leg, sep, j.force)));
        const double b = Harness::integratedLUFS(deviceSlice(joined, i, cache.get(joined, leg, sep, j.force)));
        cells.push_back(LayoutHAdd::cell(a, b));
        if (leg == LayoutLeg::phantom && (cells.back().text == "gone" || cells.back().text == "new"))
          phantomMoved = true;
      }
      // Runs after all legs are measured: `all` is the first leg, but whether its change counts
      // depends on the phantom leg found later.
      for (size_t k = 0; k < legs.size(); ++k) {
        if (!cells[k].delta) continue;
        const double delta = *cells[k].delta;
        const LayoutLeg leg = legs[k];
        // With both rooms engaged, a change in either direction counts: +0.3 and −0.5 give at
        // least 0.5. Otherwise only the lowest signed change is kept. Re-panned devices enter
        // worstBoth too, and the phantom leg's own delta enters neither.
        if (leg == LayoutLeg::bed || leg == LayoutLeg::side || leg == LayoutLeg::centre) {
          if (both) r.worstBoth = std::max(r.worstBoth, std::fabs(delta));
          else r.worstChanged = std::min(r.worstChanged, delta);
        } else if (leg == LayoutLeg::all && both && phantomMoved) {
          r.worstAllCf = std::min(r.worstAllCf, delta);
        }
      }
      std::string suffix;
      // Re-panning is looked up only above separation 0; at 0 such a device goes on to the bit
      // comparison.
      const auto repan = sep > 0 ? repanned.find(j.base[i].uid) : repanned.end();
      // The first explanation that fits wins, so a device lands in one counter per separation. An
      // unaffected device adds 2 to devicesBoth over a join, once for each separation.
      if (both && phantomMoved) {
        ++r.cfMovedBoth;
        suffix = "  (phantom retired: decision 1)";
      } else if (both && repan != repanned.end()) {
        ++r.repannedBoth;
        for (size_t k = 0; k < legs.size(); ++k) {
          const LayoutLeg leg = legs[k];
          if (cells[k].delta && (leg == LayoutLeg::bed || leg == LayoutLeg::side || leg == LayoutLeg::centre))
            r.worstRepan = std::min(r.worstRepan, *cells[k].delta);
        }
        suffix = "  (re-panned: " + repanReason(repan->second) + ")";
      } else if (both) {
        ++r.devicesBoth;
        const auto [identical, text] = identitySuffix(deviceSlice(j.base, i, cache.get(j.base, LayoutLeg::all, sep, j.force)),
                                                      deviceSlice(joined, i, cache.get(joined, LayoutLeg::all, sep, j.force)));
        r.bitIdenticalBoth += identical ? 1 : 0;
        suffix = text;
      }
      std::string row = std::string(19, ' ') + leftColumn(j.base[i].uid, 8);
      for (const LayoutHAdd::Cell& c : cells) row += rightColumn(c.text, 8);
      r.lines.push_back(row + suffix);
    }
  }
  r.bothEngaged += both ? 1 : 0;
}

}  // namespace

std::vector<Join> namedHAdd() {
  std::vector<Join> out;
  LayoutDev r2 = dev("R2", Role::R, a16);
  out.push_back({"HA1", "R2 +16.10° joins the three-front T3 {L −40°, C 0°, R +40°} (forced: T3's gate is closed)",
                 three().devs, {r2}, true});
  struct Move {
    const char* label;
    const char* uid;
    double az;
  };
  // Plus moves a device further left and minus towards the centre: with a16 at 16.10°, "L2 +10" is
  // drawn at −26.10° and "L2 −10" at −6.10°.
  const Move moves[] = {{"L +10", "L", -40},
                        {"L \u221210", "L", -20},
                        {"L2 +10", "L2", -10 - a16},
                        {"L2 \u221210", "L2", 10 - a16}};
  for (const Move& m : moves) {
    std::vector<LayoutDev> base = five().devs;
    for (LayoutDev& d : base)
      if (d.uid == m.uid) d = mv(d, m.az);
    // Spaces are left out, so "L2 +10" becomes "HA-L2+10".
    std::string id = "HA-";
    for (const char* p = m.label; *p; ++p)
      if (*p != ' ') id += *p;
    out.push_back({id, ReportText::format("L3 \u221245° joins R5 with %@ drawn (%@ at %.2f°)", m.label, m.uid, m.az),
                   base, {dev("L3", Role::L, -45)}, false});
  }
  return out;
}

// Only the lanes and samples both sides have are compared. The largest difference and the first
// differing sample are sought over all lanes together, so they may come from different lanes.
std::pair<bool, std::string> identitySuffix(const Lanes& base, const Lanes& joined) {
  const size_t n = std::min(base.size(), joined.size());
  bool identical = true;
  for (size_t c = 0; c < n; ++c) identical = identical && fingerprint(base[c]) == fingerprint(joined[c]);
  if (identical) return {true, "  (lanes bit-identical)"};
  // Starting at −1 lets even a zero difference set the reported sample; ties keep the earlier one.
  // `first` stays −1 if no pair compares unequal.
  double maxDiff = -1, atA = 0, atB = 0;
  int at = 0, first = -1;
  for (size_t c = 0; c < n; ++c) {
    const size_t len = std::min(base[c].size(), joined[c].size());
    for (size_t s = 0; s < len; ++s) {
      const float a = base[c][s], b = joined[c][s];
      const double d = double(std::fabs(a - b));
      if (d > maxDiff) {
        maxDiff = d;
        at = int(s);
        atA = a;
        atB = b;
      }
      if (a != b && (first < 0 || int(s) < first)) first = int(s);
    }
  }
  return {false, ReportText::format("  (lanes differ: max |Δ| %.2e at delivered sample %d (%.6e vs %.6e); first "
                                    "differing sample %d)",
                                    maxDiff, at, atA, atB, first)};
}

// Returns only the devices whose weights changed purely downwards. A lane missing after the join,
// or a weight that did not fall, refuses the whole device.
std::map<std::string, std::vector<std::string>> repans(const std::vector<LayoutDev>& base,
                                                      const std::vector<LayoutDev>& joined, bool force) {
  const LayoutPlanDecision before = decide(base, force), after = decide(joined, force);
  std::map<std::string, std::vector<std::string>> texts;
  std::set<std::string> refused;
  // The centre direction leaving for a joining centre device is decision 1's retirement.
  bool centreJoins = false;
  for (const LayoutLaneRow& row : after.rows) centreJoins = centreJoins || (row.centre && row.w[2] > 0);
  for (const LayoutLaneRow& row : before.rows) {
    const auto dev = after.lanes.find(row.uid);
    // The empty iterator only fills the place when the device is gone; the test below stops at its
    // first half then and never compares it.
    const auto lane = dev == after.lanes.end() ? std::map<int, int>::const_iterator{} : dev->second.find(row.index);
    if (dev == after.lanes.end() || lane == dev->second.end()) {
      refused.insert(row.uid);
      continue;
    }
    const LayoutLaneRow& now = after.rows[size_t(lane->second)];
    for (size_t k = 0; k < row.w.size() && k < now.w.size(); ++k) {
      if (std::bit_cast<uint64_t>(row.w[k]) == std::bit_cast<uint64_t>(now.w[k])) continue;
      if (k == 2 && centreJoins && !row.centre && now.w[2] == 0) continue;
      // Written as a negated less-than so that a NaN, or +0 against −0, refuses the device as
      // well.
      if (!(now.w[k] < row.w[k])) refused.insert(row.uid);
      // Direction k of the tangent law over ±30°: k = 0 gives −30°, k = 1 gives atan(−0.5 · tan
      // 30°) = −16.10°, k = 2 gives 0°.
      const double theta = std::atan((double(k) - 2) / 2 * std::tan(M_PI / 6)) * 180 / M_PI;
      texts[row.uid].push_back(
          ReportText::format("%@#%d %+.2f° %.3g → %.3g", row.uid, row.index, theta, row.w[k], now.w[k]));
    }
  }
  // Done last because a later row can refuse a device whose earlier rows already left texts.
  for (const std::string& uid : refused) texts.erase(uid);
  return texts;
}

std::string repanReason(const std::vector<std::string>& texts) {
  std::string out = "the bracket re-pan: ";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  return out;
}

// Without `full`, only J1 and J3 run and the named cases are left out. The one cache lets joins
// that share a room reuse its renders.
HAdd hAdd(bool full) {
  HAdd r;
  Cache cache(r);
  std::vector<Join> cases;
  for (const Join& j : joins())
    if (full || j.id == "J1" || j.id == "J3") cases.push_back(j);
  if (full)
    for (Join& j : namedHAdd()) cases.push_back(std::move(j));
  for (const Join& j : cases) runCase(j, cache, r);
  return r;
}

}  // namespace LayoutRenderEval
