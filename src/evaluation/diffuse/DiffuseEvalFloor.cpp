// DiffuseEval floor (section F): the rear-to-front diffuse floor of the engaged path. At the
// app's fixed floor every floor gain is 0 and the floor bit changes no sample; the diffuse-lane
// view's gains are exactly the law's; with ρ forced far above the app's value the floor lanes
// change, every other lane stays bit for bit, and on the linear fixture the change is linear in
// the gain.
#include <algorithm>
#include <cmath>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/diffuse/DiffuseEvalDetail.hpp"
#include "platform/Text.hpp"
#include "render/LayoutDiffuse.hpp"

namespace DiffuseEval {

namespace {

using detail::join;
using detail::sameBits;
using HarnessSelfTest::LayoutDiffuseLane;

// The law's gain on one side of a floor lane, in single precision.
float lawGain(bool family, float rho, float w) {
  // The test on excess keeps the square root away from a negative argument. With w = 1, ρ = 2
  // gives excess 1 and gain 1, ρ = 5 gives excess 4 and gain 2, and any ρ up to 1 gives 0.
  const float excess = rho - w * w;
  return family && excess > 0 ? std::sqrt(excess) : 0.0f;
}

// Adds up in double so that a long lane of small squares keeps its precision. An empty lane yields
// 0.
double sumSquares(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += double(v) * double(v);
  return e;
}

using detail::ratioDB;

// One room for the floor section. force goes both to the lane view and to the renders, so the
// gains checked and the audio compared come from the same engaged state.
struct FloorFixture {
  std::string id;
  std::vector<LayoutDev> devs;
  bool force = false;
};

}  // namespace

// For each fixture, first checks the view's gains against lawGain, then renders the room four
// times and compares lane by lane. The results accumulate over both fixtures in one record, which
// harnessCase judges. full only adds the per-band texts and alters no counter.
Floor floor(bool full) {
  // Narrowed to float once, here, because the gains are later compared by their bits: carrying ρ
  // in double into lawGain would round differently and could report a mismatch where the law
  // holds.
  const float rho = float(std::pow(10.0, LayoutDiffuse::rearFloorDB / 10.0));
  const LayoutRenderEval::Fix linearFix = rears();
  const std::vector<FloorFixture> fixtures = {{linearFix.id, linearFix.devs, false}, {"F6", ownerLike().devs, true}};
  const LayoutInput input = LayoutRenderEval::withLead(prog("dlg").input);

  Floor f;
  f.lines.push_back(Text::format(
      "the floor: LayoutDiffuse.rearFloorDB %.1f dB (ρ = %.4f, energy) — UNMEASURED, the middle of the published "
      "body levels of a diffuse rear field against the front; one fixed value until the adjustment test (decision "
      "7). Gain on a floor lane = √max(0, ρ·1² − w²), w = its own pure-leg D weight (the front reference 1 = every "
      "engaged front lane's pure-leg D weight under the additive law)",
      LayoutDiffuse::rearFloorDB, double(rho)));

  for (const FloorFixture& fix : fixtures) {
    const HarnessSelfTest::LayoutDiffuseLanes view =
        HarnessSelfTest::layoutDiffuseLanes(fix.devs, 1.0, fix.force, std::nullopt, nullptr);
    std::vector<LayoutDiffuseLane> floorLanes;
    for (const LayoutDiffuseLane& lane : view.lanes) {
      if (lane.floorLane) floorLanes.push_back(lane);
    }
    f.floorLanes += int(floorLanes.size());

    std::vector<std::string> items;
    bool allZero = true;
    for (const LayoutDiffuseLane& lane : floorLanes) {
      // Left and right are judged apart, each with its own family flag and weight. One differing
      // side on one lane clears lawOK, and nothing in this function sets it again.
      if (!sameBits(lane.floorGL, lawGain(lane.leftFam, rho, lane.pureSideW)) ||
          !sameBits(lane.floorGR, lawGain(lane.rightFam, rho, lane.pureSideWR))) {
        f.lawOK = false;
      }
      if (lane.floorGL != 0 || lane.floorGR != 0) allZero = false;
      items.push_back(Text::format("%s (w %.3f/%.3f → gain %.3f/%.3f)", lane.key.c_str(), double(lane.pureSideW),
                                   double(lane.pureSideWR), double(lane.floorGL), double(lane.floorGR)));
    }
    f.lines.push_back(Text::format(
        "%s%s: floor lanes %s; at the fixed %.1f dB every floor gain is %s → the floor adds 0 in every band",
        fix.id.c_str(), fix.force ? " (forced engaged)" : "", join(items, ", ").c_str(), LayoutDiffuse::rearFloorDB,
        allZero ? "0 (own weight 1 ≥ √ρ)" : "NOT 0"));

    // The four renders share devices, input and force, so a difference between them can only come
    // from the step-5 bits or the forced floor level. 5 is binary 101 and 7 is 111, so the bit
    // worth 2 is the floor's.
    const auto render = [&](uint8_t step5, std::optional<double> floorDB) {
      return detail::render(fix.devs, input, step5, fix.force, 1, floorDB);
    };
    const HarnessSelfTest::LayoutRenderResult a = render(5, std::nullopt);
    const HarnessSelfTest::LayoutRenderResult b0 = render(7, std::nullopt);
    // The two levels are 10·log10(2) and 10·log10(5), that is ρ = 2 and ρ = 5. At w = 1 the gains
    // are √(2 − 1) = 1 and √(5 − 1) = 2, and the linearity residual further down relies on exactly
    // this 1 : 2 ratio.
    const HarnessSelfTest::LayoutRenderResult b1 = render(7, 3.010299956639812);
    const HarnessSelfTest::LayoutRenderResult b2 = render(7, 6.989700043360188);
    // bitDiff's first member is true when the lanes differ, hence the negation: the counter rises
    // only if setting the floor bit at the fixed level left the render untouched.
    if (!LayoutRenderEval::bitDiff(a.lanes, b0.lanes).first) ++f.fixedBitForBit;

    const bool linear = fix.id == linearFix.id;
    // A limiter that acts would bend the relation between the renders, so its smallest gain is
    // kept beside the linearity figure. harnessCase accepts the linear fixture only when this is
    // exactly 1.
    const float limiter = std::min({a.limiterMin, b1.limiterMin, b2.limiterMin});

    // Rendered lane index of every floor lane: the channels of the devices before its own plus
    // its channel index.
    std::vector<size_t> floorIndex;
    // Lanes are numbered through the devices in order. If a three-channel device stands before a
    // two-channel one, the second channel of the latter (index 1) gets lane 3 + 1 = 4.
    for (const LayoutDiffuseLane& lane : floorLanes) {
      size_t before = 0;
      for (const LayoutDev& d : fix.devs) {
        if (d.uid == lane.uid) break;
        before += d.chans.size();
      }
      floorIndex.push_back(before + size_t(lane.index));
    }
    const std::vector<std::string> names = LayoutGolden::laneNames(fix.devs);

    items.clear();
    for (size_t j = 0; j < a.lanes.size(); ++j) {
      const std::vector<float>& la = a.lanes[j];
      // Stands in for a lane that a forced render lacks. On a floor lane this makes the common
      // length 0, so change stays 0, the lane isn't counted as changed and the gate fails.
      static const std::vector<float> none;
      const std::vector<float>& l1 = j < b1.lanes.size() ? b1.lanes[j] : none;
      const std::vector<float>& l2 = j < b2.lanes.size() ? b2.lanes[j] : none;
      // Every lane outside floorIndex must ignore the floor altogether, so both forced renders
      // have to match the reference bit for bit before it counts as identical. It then skips the
      // measures meant for floor lanes.
      if (std::find(floorIndex.begin(), floorIndex.end(), j) == floorIndex.end()) {
        ++f.forcedFront;
        if (!LayoutRenderEval::bitDiff({la}, {l1}).first && !LayoutRenderEval::bitDiff({la}, {l2}).first) {
          ++f.forcedFrontIdentical;
        }
        continue;
      }
      double peak = 0, change = 0, residual = 0;
      const size_t n = std::min({la.size(), l1.size(), l2.size()});
      for (size_t i = 0; i < n; ++i) {
        const double x = la[i], y1 = l1[i], y2 = l2[i];
        peak = std::max(peak, std::fabs(x));
        change = std::max(change, std::fabs(y1 - x));
        // Doubling the gain must double the change. For samples 0.5, 0.6 and 0.7 the residual is
        // 0.2 − 2·0.1 = 0; whatever remains is the deviation from linearity.
        residual = std::max(residual, std::fabs((y2 - x) - 2.0 * (y1 - x)));
      }
      ++f.forcedLanes;
      if (change > 0) ++f.forcedChanged;
      // The lower bound on the peak avoids a division by zero on a silent lane.
      const double rel = residual / (peak <= 1e-9 ? 1e-9 : peak);
      // Only the linear fixture feeds the figures that the gate asserts. The other room's residual
      // goes to otherLinearWorst, which is printed.
      if (linear) {
        ++f.linearLanes;
        f.linearLimiterMin = std::min(f.linearLimiterMin, limiter);
        f.forcedLinearWorst = std::max(f.forcedLinearWorst, rel);
      } else {
        f.otherLinearWorst = std::max(f.otherLinearWorst, rel);
      }

      const std::vector<double> e0 = bandEnergy(la, wide());
      const std::vector<double> e1 = bandEnergy(l1, wide());
      const std::vector<double> ed = bandEnergy(minus(l1, la), wide());
      const std::vector<double> changes = bandRatiosDB(e1, e0);
      const std::vector<double> added = bandRatiosDB(ed, e0);
      const int fell = int(std::count_if(changes.begin(), changes.end(), [](double c) { return c < 0; }));
      f.bandsFell += fell;
      f.bandsTotal += int(changes.size());
      const std::string name = j < names.size() ? names[j] : std::to_string(j);
      const double eA = sumSquares(la);
      items.push_back(Text::format(
          "%s: broadband %+.2f dB at +3.01 dB, %+.2f dB at +6.99 dB; per third octave the change %s dB and the added "
          "term %s dB re the lane without (min / median / max); bands where the realised energy FELL %d of %d "
          "(arithmetic: E(a + b) < E(a) only through a negative cross-term 2Re⟨a, b⟩ between the addition and what "
          "the lane already plays; not split further); linearity max |(B₂ − A) − 2(B₁ − A)| %.1e re peak",
          name.c_str(), ratioDB(sumSquares(l1), eA), ratioDB(sumSquares(l2), eA), mmm(changes, "%+.2f").c_str(),
          mmm(added, "%+.2f").c_str(), fell, int(changes.size()), rel));
      if (full) items.push_back("    " + name + " per band (+3.01 dB): " + join(bandTexts(wide(), changes), ", "));
    }
    const char* chain =
        linear ? "a linear chain (tuneFLo 30, no excursion high-pass): linearity asserted"
               : "the kinds' low-corner excursion high-passes (the phone's with B24's level-dependent corner) follow "
                 "the composition: linearity printed, not asserted; the residual is not isolated (Float rounding in "
                 "those low-corner biquads is one candidate, as for step 0's A2 F6 residual)";
    f.lines.push_back(Text::format(
                          "%s forced exercise (dlg, sep 1; ρ forced to +3.01 dB = gain 1 and +6.99 dB = gain 2 — NOT "
                          "the app's value; the floor lanes' change against the floor bit off; smallest limiter gain "
                          "over the three renders %.6f; %s): ",
                          fix.id.c_str(), double(limiter), chain) +
                      join(items, "; "));
  }
  // Must equal the number of fixtures listed above, since harnessCase demands fixedBitForBit ==
  // fixedCases. A fixture added there without raising this count would fail the gate.
  f.fixedCases = 2;
  return f;
}

}  // namespace DiffuseEval
