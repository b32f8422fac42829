// DiffuseEval conservation (section E): on the extraction bus's own lanes of R5, the sector lanes
// with the canonical weights plus the diffuse residual D rebuild the bus input (the identity the
// gate asserts); with the lanes' own decorrelators in place of D, how far the delivered sum
// departs from the input's energy, split exactly into the decorrelator's ripple and the change
// of the cross-term; with `full`, the split per band, each engaged front lane's decorrelated
// feed, the delivered level per band, the separation law on D and the lanes with and without
// step 5.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/diffuse/DiffuseEvalDetail.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/Text.hpp"
#include "render/LayoutDiffuse.hpp"

namespace DiffuseEval {

namespace {

using detail::join;
using Lane = std::vector<float>;

constexpr int kWindowAfterEngage = 9600;  // 0.2 s after the bus's first complete hop

// Keeps the per-band percentages finite when a band of the input holds no energy.
double floored(double e) { return std::max(e, 1e-30); }

using detail::ratioDB;

// Every per-band figure here uses the same wide() bands, which is what lets the results be
// compared index by index.
std::vector<double> eb(const Lane& x) { return bandEnergy(x, wide()); }

// The left and right frames' sector lanes weighted canonically (left 1 − k/2, right 1 + k/2),
// summed in single precision from k = −2 upward over the first n samples.
Lane rebuild(const std::map<std::string, Lane>& bus, size_t n, bool right) {
  // Starts from silence at length n, so a sector lane shorter than n adds nothing past its end. A
  // sector missing from the bus makes at() throw.
  Lane out(n, 0.0f);
  for (int k = -2; k <= 2; ++k) {
    const Lane& s = bus.at("S" + std::to_string(k) + (right ? "R" : ""));
    // The weights mirror each other: k = −2 gives left 2 and right 0, k = 0 gives 1 and 1, k = 1
    // gives 0.5 and 1.5, k = 2 gives 0 and 2. For each sector the two add up to 2.
    const float w = right ? 1.0f + float(k) / 2.0f : 1.0f - float(k) / 2.0f;
    for (size_t i = 0; i < n && i < s.size(); ++i) out[i] += w * s[i];
  }
  return out;
}

}  // namespace

// Takes D, the decorrelated D, the input and the output over one common window. The input is the
// sectors plus D and the output the sectors plus the decorrelated D, so the energy change is the
// change of D's own energy plus the change of its cross-term with the sectors. The second part is
// found as the remainder, so the two always add up to the whole deviation.
ConsSplit consSplit(const Lane& d, const Lane& hd, const Lane& in, const Lane& out) {
  const std::vector<double> ed = eb(d), ehd = eb(hd), ein = eb(in), eout = eb(out);
  ConsSplit s;
  for (size_t b = 0; b < ein.size(); ++b) {
    const double ripple = ehd[b] - ed[b];
    s.rip.push_back(100.0 * ripple / floored(ein[b]));
    // With input 10, output 10.5, D 4 and decorrelated D 4.2, the ripple is 0.2, or 2 %, and the
    // cross-term (0.5 − 0.2) / 10, or 3 %; together they make the 5 % deviation.
    s.crs.push_back(100.0 * (eout[b] - ein[b] - ripple) / floored(ein[b]));
  }
  const double eIn = SepMetrics::energy(in);
  const double ripple = SepMetrics::energy(hd) - SepMetrics::energy(d);
  s.ripB = 100.0 * ripple / eIn;
  s.crsB = 100.0 * (SepMetrics::energy(out) - eIn - ripple) / eIn;
  return s;
}

// For each programme, renders R5 with step 5, rebuilds the input from the bus lanes and measures
// the error, then puts the decorrelated D in place of D and measures the energy change. The
// identity figures go into worst and measured; the rest is returned as text.
Cons conservation(bool full) {
  using LayoutRenderEval::withLead;
  const std::vector<LayoutDev> r5 = LayoutRenderEval::five().devs;
  std::vector<std::pair<std::string, LayoutInput>> programmes;
  programmes.push_back({"uncorrelated noise", withLead(noise(full ? 5 : 4, 220196958))});
  programmes.push_back({"dlg", withLead(prog("dlg").input)});
  if (full) {
    programmes.push_back({"spsc", withLead(prog("spsc").input)});
    programmes.push_back({"pan + ambience −10 dB", withLead(panAmbience())});
  }

  const HarnessSelfTest::LayoutDiffuseLanes view =
      HarnessSelfTest::layoutDiffuseLanes(r5, 1.0, false, std::nullopt, nullptr);
  const auto laneOf = [&](const char* key) -> const HarnessSelfTest::LayoutDiffuseLane& {
    const auto it = std::find_if(view.lanes.begin(), view.lanes.end(),
                                 [&](const HarnessSelfTest::LayoutDiffuseLane& l) { return l.key == key; });
    // Throws instead of returning a fallback, because every figure below depends on these two
    // lanes. The returned reference points into view, which lives until the function ends.
    if (it == view.lanes.end()) throw std::logic_error(std::string("DiffuseEval::conservation: no lane ") + key);
    return *it;
  };
  const HarnessSelfTest::LayoutDiffuseLane& laneL = laneOf("L#0");
  const HarnessSelfTest::LayoutDiffuseLane& laneR = laneOf("R#0");

  Cons cons;
  // The identity error is in dB and higher is worse, so starting at −infinity lets the first
  // measurement replace it. If no programme could be measured it stays there, and measured, not
  // worst, shows that.
  cons.worst = -std::numeric_limits<double>::infinity();
  for (const auto& [name, input] : programmes) {
    const HarnessSelfTest::LayoutRenderResult result = detail::render(r5, input, 7, false, 1, std::nullopt, true);
    const std::map<std::string, Lane>& bus = result.bus;
    // A render without the four bus lanes is skipped before measured is raised, so that count
    // covers only programmes whose identity was really computed.
    if (bus.empty() || !bus.count("PL") || !bus.count("PR") || !bus.count("DL") || !bus.count("DR")) continue;

    const Lane& PL = bus.at("PL");
    const Lane& PR = bus.at("PR");
    const Lane& DL = bus.at("DL");
    const Lane& DR = bus.at("DR");
    const size_t n = PL.size();
    const Lane rebuildL = rebuild(bus, n, false);
    const Lane rebuildR = rebuild(bus, n, true);

    // The start is clamped to n, so a short render gives an empty window and not an invalid range.
    // If the bus reported no complete hop, counting starts from sample 0.
    const size_t from = std::min(size_t(result.lfBlock.value_or(0) + kWindowAfterEngage), n);
    const auto cut = [from, n](const Lane& lane) {
      const size_t to = std::min(n, lane.size());
      // Both ends are clamped to the lane's own length, so the first iterator never passes the
      // second; a lane that ends before the window comes back empty.
      return Lane(lane.begin() + long(std::min(from, to)), lane.begin() + long(to));
    };

    // Residuals in single precision over the window.
    const auto identity = [&](const Lane& rebuilt, const Lane& d, const Lane& in) {
      const Lane r = cut(rebuilt), dd = cut(d), p = cut(in);
      Lane res(std::min({r.size(), dd.size(), p.size()}));
      // Rebuilt sectors plus D minus the input is zero where the identity holds, and what remains
      // is rounding or a real error. The energy ratio is given in dB, so −60 dB means one
      // millionth of the input's energy.
      for (size_t i = 0; i < res.size(); ++i) res[i] = r[i] + dd[i] - p[i];
      return ratioDB(SepMetrics::energy(res), SepMetrics::energy(p));
    };
    const double identityL = identity(rebuildL, DL, PL);
    const double identityR = identity(rebuildR, DR, PR);
    cons.worst = std::max({cons.worst, identityL, identityR});
    ++cons.measured;

    // The whole lane is filtered and cut afterwards. The decorrelator has delays, so the first
    // samples of the window depend on earlier input; cutting first would put a start-up transient
    // into the measurement.
    const Lane HL = filtered(DL, laneL, false);
    const Lane HR = filtered(DR, laneR, false);
    const Lane outL = plus(rebuildL, HL);
    const Lane outR = plus(rebuildR, HR);

    const double broadL = ratioDB(SepMetrics::energy(cut(outL)), SepMetrics::energy(cut(PL)));
    const double broadR = ratioDB(SepMetrics::energy(cut(outR)), SepMetrics::energy(cut(PR)));
    const std::vector<double> bandsL = bandRatiosDB(eb(cut(outL)), eb(cut(PL)));
    const std::vector<double> bandsR = bandRatiosDB(eb(cut(outR)), eb(cut(PR)));
    const double carried = ratioDB(SepMetrics::energy(cut(DL)), SepMetrics::energy(cut(PL)));
    // All four arguments are cut with the same window, which the split needs for its energies to
    // belong to the same samples.
    const ConsSplit sL = consSplit(cut(DL), cut(HL), cut(PL), cut(outL));
    const ConsSplit sR = consSplit(cut(DR), cut(HR), cut(PR), cut(outR));

    cons.lines.push_back(Text::format(
        "%s (R5, sep 1, from the bus's first complete hop + 0.2 s): the bus identity (sectors + D rebuild the input; "
        "asserted ≤ −60 dB, H70's identity — blind to step 5) L %.1f dB, R %.1f dB re input; D carries %.1f dB of "
        "L's input. With the lanes' own decorrelators in place of D (R5's L#0 on DL, R#0 on DR): broadband L %+.2f "
        "dB, R %+.2f dB re input; per third octave 50 Hz–16 kHz min / median / max L %s dB, R %s dB. The deviation "
        "split exactly, as %% of the input's energy (broadband; per band min / median / max): the ripple E(H·D) − "
        "E(D) L %+.1f %% (%s), R %+.1f %% (%s); the cross-term change L %+.1f %% (%s), R %+.1f %% (%s)",
        name.c_str(), identityL, identityR, carried, broadL, broadR, mmm(bandsL, "%+.2f").c_str(),
        mmm(bandsR, "%+.2f").c_str(), sL.ripB, mmm(sL.rip, "%+.1f").c_str(), sR.ripB, mmm(sR.rip, "%+.1f").c_str(),
        sL.crsB, mmm(sL.crs, "%+.1f").c_str(), sR.crsB, mmm(sR.crs, "%+.1f").c_str()));

    // The remaining lines of the loop are detail for two programmes; the others have already
    // contributed their identity and their summary line.
    if (!full || (name != "uncorrelated noise" && name != "dlg")) continue;

    std::vector<std::string> items;
    for (size_t b = 0; b < wide().size() && b < sL.rip.size(); ++b) {
      items.push_back(Text::format("%.0f %+.1f/%+.1f", wide()[b].fc, sL.rip[b], sL.crs[b]));
    }
    cons.lines.push_back("  the split per band, L (" + name + "; % of the input band's energy, ripple / cross-term): " +
                         join(items, ", "));

    items.clear();
    for (const HarnessSelfTest::LayoutDiffuseLane& lane : view.lanes) {
      if (!lane.row || !(lane.engL || lane.engR)) continue;
      // A lane engaged on both sides is measured on DL alone, and the label below makes the same
      // choice.
      const Lane& d = lane.engL ? DL : DR;
      const Lane hd = filtered(d, lane, false);
      items.push_back(Text::format("%s on %s broadband %+.2f dB, per band %s dB", lane.key.c_str(),
                                   lane.engL ? "DL" : "DR",
                                   ratioDB(SepMetrics::energy(cut(hd)), SepMetrics::energy(cut(d))),
                                   mmm(bandRatiosDB(eb(cut(hd)), eb(cut(d))), "%+.2f").c_str()));
    }
    cons.lines.push_back("  the decorrelated feed against the raw D per lane (" + name +
                         "; R5's engaged front lanes, the full-band variant each plays; min / median / max over "
                         "bands): " +
                         join(items, "; "));

    cons.lines.push_back("  per band, L (" + name + "): " + join(bandTexts(wide(), bandsL), ", "));

    items.clear();
    // Cut once outside the loop, because each separation value mixes the same two signals, and
    // both laws are compared with the same energy of D.
    const Lane dCut = cut(DL), hCut = cut(HL);
    const double eD = SepMetrics::energy(dCut);
    const std::vector<double> ebD = eb(dCut);
    for (const float s : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
      const float gD = LayoutDiffuse::sepGain(s);
      Lane built(std::min(dCut.size(), hCut.size())), linear(built.size());
      for (size_t i = 0; i < built.size(); ++i) {
        // Both laws fade the raw D by 1 − s and differ only in the gain on the decorrelated part.
        // At s = 0.5 the linear law would give 0.25 + 0.25 = 0.5 of the energy, about −3 dB, if
        // the two parts had equal energy and were uncorrelated.
        built[i] = (1.0f - s) * dCut[i] + gD * hCut[i];
        linear[i] = (1.0f - s) * dCut[i] + s * hCut[i];
      }
      items.push_back(Text::format(
          "s %.2f: gD (built) broadband %+.2f dB, bands %s | linear s (not built) broadband %+.2f dB, bands %s",
          double(s), ratioDB(SepMetrics::energy(built), eD), mmm(bandRatiosDB(eb(built), ebD), "%+.2f").c_str(),
          ratioDB(SepMetrics::energy(linear), eD), mmm(bandRatiosDB(eb(linear), ebD), "%+.2f").c_str()));
    }
    cons.lines.push_back("  the separation law on D (" + name +
                         "; D energy per band against the bus's D, min / median / max over bands): " +
                         join(items, "; "));
  }

  // Everything below renders R5 again, twice per programme and separation, so the short run leaves
  // before it.
  if (!full) return cons;

  const std::vector<std::string> names = LayoutGolden::laneNames(r5);
  const std::vector<std::pair<std::string, LayoutInput>> step5Programmes = {
      {"uncorrelated noise", withLead(noise(5, 220196958))}, {"dlg", withLead(prog("dlg").input)}};
  for (const auto& [name, input] : step5Programmes) {
    // Runs at full and half separation, because the law measured above changes the mix of raw and
    // decorrelated D with s.
    for (const double separation : {1.0, 0.5}) {
      const auto with = detail::render(r5, input, 7, false, separation).lanes;
      const auto without = detail::render(r5, input, 0, false, separation).lanes;
      std::vector<std::string> items;
      for (size_t j = 0; j < names.size() && j < with.size() && j < without.size(); ++j) {
        // These are energy ratios: 0 dB says that step 5 left the lane's level as it was, not that
        // the samples are the same.
        items.push_back(Text::format("%s broadband %+.2f dB, bands %s", names[j].c_str(),
                                     ratioDB(SepMetrics::energy(with[j]), SepMetrics::energy(without[j])),
                                     mmm(bandRatiosDB(eb(with[j]), eb(without[j])), "%+.2f").c_str()));
      }
      cons.lines.push_back(Text::format("delivered lanes, with against without (%s, sep %.1f; per third octave 50 "
                                        "Hz–16 kHz min / median / max): ",
                                        name.c_str(), separation) +
                           join(items, "; "));
    }
  }
  return cons;
}

}  // namespace DiffuseEval
