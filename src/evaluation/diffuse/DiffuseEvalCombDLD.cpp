// DiffuseEval sections C (the comb policy: HF coherence between devices per pan burst) and D
// (Δkurt_PI of every lane and DLD of lane pairs and of an ear downmix), each with step 5 and
// without.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/diffuse/DiffuseEvalDetail.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "platform/Text.hpp"
#include "render/LayoutDecision.hpp"

namespace DiffuseEval {

namespace {

using detail::join;

// The id is a label and need not be unique: comb() lists F6 twice, once forced and once not, and
// tells them apart in its text by the force flag.
struct Fixture {
  std::string id;
  std::vector<LayoutDev> devs;
  bool force = false;
};

LayoutPlanDecision decide(const Fixture& fix) { return detail::decide(fix.devs, fix.force); }

// The burst window of section C: the last 0.4 s of pan burst v in lane samples.
constexpr int kBurstHop = 33600;
// Offsets from the start of a burst: 29568 − 10368 = 19200 samples, which is 0.4 s at 48 kHz.
// Burst 1 is therefore read from 43968 to 63168. The window ends 4032 samples before the next
// burst starts, so neighbouring bursts do not mix.
constexpr int kBurstFrom = 10368;
constexpr int kBurstTo = 29568;

// The dash keeps a column for a burst without a value, so the entries in a row stay aligned with
// the pan offsets.
std::string coherenceText(const std::optional<double>& v) { return v ? Text::format("%.2f", *v) : "—"; }

}  // namespace

// For each layout and programme, renders with step 5 and without, takes one spectrum per lane and
// burst, and compares lanes of different devices pairwise. The result is text: a row per lane
// pair, then a summary per burst.
Comb comb() {
  const std::vector<Fixture> fixtures = {{"R5", LayoutRenderEval::five().devs, false},
                                         {"R4", LayoutRenderEval::four().devs, false},
                                         {"R5c", closePair().devs, false},
                                         {"F6", ownerLike().devs, true},
                                         {"F6", ownerLike().devs, false}};
  const std::vector<std::pair<std::string, LayoutInput>> programmes = {
      {"pan (dry)", LayoutRenderEval::withLead(prog("pan").input)},
      {"pan + ambience −10 dB", LayoutRenderEval::withLead(panAmbience())}};
  const auto& offsets = LayoutGolden::panOffsets();
  const size_t bursts = offsets.size();

  Comb out;
  for (const Fixture& fix : fixtures) {
    // Used only in the heading. A forced fixture counts as engaged without asking for a decision.
    const bool engaged = fix.force || decide(fix).status.engaged;
    const std::vector<std::string> names = LayoutGolden::laneNames(fix.devs);
    std::vector<std::string> laneDev;
    // Repeats the uid once per channel, so laneDev[i] names the device that owns lane i, in the
    // same device and channel order the lanes are expected in.
    for (const LayoutDev& d : fix.devs) laneDev.insert(laneDev.end(), d.chans.size(), d.uid);

    for (const auto& [label, input] : programmes) {
      const auto with = detail::render(fix.devs, input, 7, fix.force).lanes;
      const auto without = detail::render(fix.devs, input, 0, fix.force).lanes;
      out.lines.push_back(Text::format(
          "--- %s%s · %s (sep 1; engaged %s): HF coherence per burst 0°, 5° … 45° toward L — with step 5 | without",
          fix.id.c_str(), fix.force ? " FORCED" : "", label.c_str(), engaged ? "yes" : "no"));

      // specs[render][burst][lane]
      const auto spectra = [&](const std::vector<std::vector<float>>& lanes) {
        // Computed once per lane and burst, so the pair loops below reuse the spectra and do not
        // transform a lane again for each partner.
        std::vector<std::vector<CSpec>> s(bursts);
        for (size_t v = 0; v < bursts; ++v) {
          for (const auto& lane : lanes) {
            const int at = kBurstHop * int(v);
            s[v].push_back(cspec(lane, at + kBurstFrom, at + kBurstTo));
          }
        }
        return s;
      };
      const auto specW = spectra(with);
      const auto specO = spectra(without);

      std::vector<std::vector<std::pair<double, double>>> sounding(bursts);
      // The shortest of the four lists bounds the pair loops, so every index is valid in the
      // names, the owners and both renders.
      const size_t lanes = std::min({names.size(), laneDev.size(), with.size(), without.size()});
      for (size_t a = 0; a < lanes; ++a) {
        for (size_t b = a + 1; b < lanes; ++b) {
          // Channels of one device are skipped, since the figure concerns coherence between
          // devices.
          if (laneDev[a] == laneDev[b]) continue;
          std::vector<std::string> textW, textO;
          for (size_t v = 0; v < bursts; ++v) {
            const auto& sw = specW[v];
            const auto& so = specO[v];
            const std::optional<double> w = hfCoherence(sw[a], sw[b]);
            const std::optional<double> o = hfCoherence(so[a], so[b]);
            textW.push_back(coherenceText(w));
            textO.push_back(coherenceText(o));
            // A pair enters the burst's summary only when both renders give a value, so the two
            // means cover the same pairs. Its row above still shows a value found in just one
            // render.
            if (w && o) sounding[v].push_back({*w, *o});
          }
          out.lines.push_back("  " + names[a] + "–" + names[b] + ": " + join(textW, " ") + " | " + join(textO, " "));
        }
      }

      std::vector<std::string> summary;
      for (size_t v = 0; v < bursts; ++v) {
        const auto& list = sounding[v];
        // Without a sounding pair there is no first element to seed the maxima from and the mean
        // would divide by zero, so the burst gets a dash.
        if (list.empty()) {
          summary.push_back("—");
          continue;
        }
        // The maxima start from the first pair rather than from 0. With the pairs (0.2, 0.6) and
        // (0.4, 0.8) the burst reads 0.30/0.70 (max 0.40/0.80), the render with step 5 first.
        double sumW = 0, sumO = 0, maxW = list[0].first, maxO = list[0].second;
        for (const auto& [w, o] : list) {
          sumW += w;
          sumO += o;
          maxW = std::max(maxW, w);
          maxO = std::max(maxO, o);
        }
        const double n = double(list.size());
        summary.push_back(
            Text::format("%.0f° %.2f/%.2f (max %.2f/%.2f)", offsets[v], sumW / n, sumO / n, maxW, maxO));
      }
      out.lines.push_back("  " + fix.id + (fix.force ? " forced" : "") + " · " + label +
                          " — mean over sounding pairs with/without: " + join(summary, "; "));
    }
  }
  return out;
}

// Compares renders with and without step 5 against the programme's own channels, one line per
// layout and programme, and ends with a line of counts over all of them.
std::vector<std::string> b2Lines() {
  const std::vector<Fixture> fixtures = {{"R5", LayoutRenderEval::five().devs, false},
                                         {"R4", LayoutRenderEval::four().devs, false},
                                         {"R5c", closePair().devs, false}};
  // Synthesised once: every fixture renders the same two programmes.
  const std::vector<LayoutGolden::Programme> programmes = {prog("dlg"), prog("spsc")};
  // Declared outside the loops because the closing line counts over all layouts and programmes.
  int dldCells = 0, dldRises = 0, kurtRises = 0, kurtSame = 0;
  std::vector<std::string> falls;
  std::vector<std::string> lines;

  for (const Fixture& fix : fixtures) {
    const LayoutPlanDecision decision = decide(fix);
    std::vector<double> azimuths;
    for (const LayoutDev& dev : fix.devs) {
      for (int c = 0; c < int(dev.chans.size()); ++c) {
        const auto row = std::find_if(decision.rows.begin(), decision.rows.end(), [&](const LayoutLaneRow& r) {
          return r.uid == dev.uid && r.index == c;
        });
        // One azimuth is pushed for every channel, found or not, so the list stays parallel to the
        // lanes that earMix receives with it. The planned azimuth has priority, then the device's
        // own, then 0.
        azimuths.push_back(row != decision.rows.end() ? row->azimuthDeg : dev.azimuthDeg.value_or(0.0));
      }
    }
    const std::vector<std::string> names = LayoutGolden::laneNames(fix.devs);
    const std::vector<Role> roles = LayoutGolden::laneRoles(fix.devs);

    for (const LayoutGolden::Programme& programme : programmes) {
      const char* progId = programme.id.c_str();
      const LayoutInput input = LayoutRenderEval::withLead(programme.input);
      const auto with = detail::render(fix.devs, input, 7).lanes;
      const auto without = detail::render(fix.devs, input, 0).lanes;
      int n = 0;
      if (!with.empty()) {
        // The shortest rendered lane sets the length of the references, so no reference is longer
        // than the render it is compared with. With no lanes, n stays 0.
        size_t shortest = with[0].size();
        for (const auto& lane : with) shortest = std::min(shortest, lane.size());
        n = int(shortest);
      }

      std::vector<std::string> laneTexts;
      std::map<Role, Harness::Spectrogram> refSpecs;  // lanes of one role share their reference
      const size_t lanes = std::min({names.size(), roles.size(), with.size(), without.size()});
      for (size_t i = 0; i < lanes; ++i) {
        auto specR = refSpecs.find(roles[i]);
        if (specR == refSpecs.end()) {
          const std::optional<std::vector<float>> ref = LayoutGolden::reference(roles[i], programme, n);
          // A lane whose role has no reference is left out of both the text and the counts.
          if (!ref) continue;
          specR = refSpecs.emplace(roles[i], Harness::stft(*ref)).first;
        }
        const Harness::Spectrogram specW = Harness::stft(with[i]);
        const Harness::Spectrogram specO = Harness::stft(without[i]);
        const double w = Harness::deltaKurtPI(specR->second, specW, 48000);
        const double o = Harness::deltaKurtPI(specR->second, specO, 48000);
        // Measures the two renders directly against each other. It can show a change even where w
        // and o are equal, since those each compare a render with the input.
        const double d = Harness::deltaKurtPI(specO, specW, 48000);
        if (w > o) {
          ++kurtRises;
        } else if (w == o) {
          ++kurtSame;
        } else {
          // Falls are kept as text, not as a counter, so the closing line can name them; their
          // number is the size of this list.
          falls.push_back(Text::format("%s %s %s %.4f / %.4f", fix.id.c_str(), progId, names[i].c_str(), w, o));
        }
        laneTexts.push_back(Text::format("%s %.4f / %.4f (with − without %+.4f; with re without, direct, %.4f)",
                                         names[i].c_str(), w, o, w - o, d));
      }

      const auto refL = LayoutGolden::reference(Role::L, programme, n);
      const auto refR = LayoutGolden::reference(Role::R, programme, n);
      // The directional histogram needs both input channels, so without either one no line is
      // written for this programme.
      if (!refL || !refR) continue;

      // DLD of a lane pair against the input pair: Σ over the common cells of the two
      // directional histograms' absolute differences.
      const std::vector<double> refHist = Harness::directionalHistogram(*refL, *refR);
      const auto dld = [&](const std::vector<float>& l, const std::vector<float>& r) {
        const std::vector<double> h = Harness::directionalHistogram(l, r);
        double sum = 0;
        // For example, histograms 0.5, 0.3, 0.2 and 0.4, 0.4, 0.2 give 0.1 + 0.1 + 0 = 0.2.
        // Identical histograms give 0, so a higher value means a stereo image further from the
        // input's.
        for (size_t k = 0; k < std::min(refHist.size(), h.size()); ++k) sum += std::fabs(refHist[k] - h[k]);
        return sum;
      };
      std::vector<std::string> dldTexts;
      const auto lane = [&](const std::string& name) -> std::optional<size_t> {
        const auto it = std::find(names.begin(), names.end(), name);
        // An index at or beyond lanes is refused as well as an unknown name, because the caller
        // uses it on both renders without another check.
        if (it == names.end() || size_t(it - names.begin()) >= lanes) return std::nullopt;
        return size_t(it - names.begin());
      };
      // Every DLD comparison passes through here once, so rises and cells stay in step. A tie
      // counts as a cell but not as a rise.
      const auto cell = [&](double w, double o) {
        ++dldCells;
        if (w > o) ++dldRises;
      };
      for (const auto& [na, nb] : {std::pair<std::string, std::string>{"L", "R"}, {"L2", "R2"}}) {
        const auto a = lane(na), b = lane(nb);
        // A layout without the L2 / R2 pair skips it and adds no cell.
        if (!a || !b) continue;
        const double w = dld(with[*a], with[*b]);
        const double o = dld(without[*a], without[*b]);
        cell(w, o);
        // The percentage is the change relative to the render without step 5: 0.12 against 0.10
        // prints +20.0 %.
        dldTexts.push_back(
            Text::format("(%s, %s) %.4f / %.4f (%+.1f %%)", na.c_str(), nb.c_str(), w, o, (w / o - 1) * 100));
      }
      // Mixes all lanes down to two ear signals by azimuth, so the same dld measure also covers
      // the layout as a whole, not just one pair of lanes.
      const auto earW = earMix(with, azimuths);
      const auto earO = earMix(without, azimuths);
      const double w = dld(earW.first, earW.second);
      const double o = dld(earO.first, earO.second);
      cell(w, o);
      dldTexts.push_back(
          Text::format("ear pair (earMix by lane azimuth) %.4f / %.4f (%+.1f %%)", w, o, (w / o - 1) * 100));

      lines.push_back(fix.id + " · " + progId + " (sep 1) — Δkurt_PI against the lane's input channel, with / without: " +
                      join(laneTexts, "; ") + ". DLD against the input pair, with / without: " + join(dldTexts, "; "));
    }
  }

  // Stays empty when nothing fell, so the closing line then ends right after the count.
  const std::string tail = falls.empty() ? "" : " (" + join(falls, "; ") + ")";
  lines.push_back(Text::format(
      "counts over the cells above (with against without): DLD rises in %d of %d; Δkurt_PI rises on %d lanes, is "
      "unchanged on %d, falls on %d%s",
      dldRises, dldCells, kurtRises, kurtSame, int(falls.size()), tail.c_str()));
  return lines;
}

}  // namespace DiffuseEval
