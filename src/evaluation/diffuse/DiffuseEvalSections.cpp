// DiffuseEval sections A (the per-device filter table) and B (the pair trigger and the pair
// allpass).
#include <algorithm>
#include <cmath>
#include <set>

#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "platform/Text.hpp"
#include "render/LayoutDecision.hpp"
#include "render/LayoutDiffuse.hpp"

namespace DiffuseEval {

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// At 48 kHz this is about 115 ms, well past the 30 ms bound on the taps, which leaves room for the
// one-pole's decay. It is not a multiple of 512: ten full blocks are followed by one of 416.
constexpr int kResponse = 5536;

// The lane's impulse response through the kernel's own routine: blocks of 512 over a fresh
// mirrored ring, the tail one-pole carried across blocks.
std::vector<float> kernelResponse(const HarnessSelfTest::LayoutDiffuseLane& lane, bool bandLimited) {
  // Feeds a unit impulse through push and apply block by block, as a stream would arrive, so the
  // table measures the routine that plays the filter and not the tap list. Both gain sets share
  // the same delays; bandLimited picks the gains and tells apply to run the tail one-pole.
  constexpr int kBlock = 512;
  const std::vector<float>& gains = bandLimited ? lane.gainsBand : lane.gainsFull;
  // The shorter list sets the count, so apply is not told to read past either array.
  const int count = int(std::min(lane.delays.size(), gains.size()));
  // Twice kRing because the ring is mirrored: a block can then be read in one run without
  // wrapping.
  std::vector<float> ring(2 * size_t(LayoutDiffuse::kRing), 0.0f), in(kBlock), out(kBlock), tail(kBlock);
  std::vector<float> response;
  response.reserve(kResponse);
  float lp = 0;
  for (int at = 0; at < kResponse; at += kBlock) {
    const int n = std::min(kBlock, kResponse - at);
    std::fill(in.begin(), in.end(), 0.0f);
    // The input is cleared for each block and the impulse set in the first alone, so the response
    // holds exactly one.
    if (at == 0) in[0] = 1.0f;
    // The block has to be in the ring before apply reads it, since a tap may point into the block
    // being rendered. Both calls take the same position, and lp carries the one-pole's state on to
    // the next block.
    LayoutDiffuse::push(ring.data(), at, in.data(), n);
    LayoutDiffuse::apply(ring.data(), at, n, lane.delays.data(), gains.data(), count, lane.split, lane.lpA,
                         bandLimited, lp, out.data(), tail.data());
    response.insert(response.end(), out.begin(), out.begin() + n);
  }
  return response;
}

// Sums squares in double from the given index; a start at or past the end gives 0. For a response
// to a unit impulse this is the filter's power gain on white noise, so 1 means 0 dB.
double energy(const std::vector<float>& x, size_t from = 0) {
  double e = 0;
  for (size_t i = from; i < x.size(); ++i) e += double(x[i]) * x[i];
  return e;
}

struct SectionsFixture {
  std::string id;
  std::vector<LayoutDev> devs;
  bool force = false;
};

std::vector<LayoutDev> joined(const LayoutRenderEval::Join& j) {
  // Base devices keep their places and the joining ones follow, so positions in the base list stay
  // valid.
  std::vector<LayoutDev> devs = j.base;
  devs.insert(devs.end(), j.join.begin(), j.join.end());
  return devs;
}

}  // namespace

// Collects one row per distinct lane over the fixtures. For each, it builds a plan view, runs both
// variants through kernelResponse and derives gain, length, tail energy and spread from the two
// responses.
std::vector<FilterRow> filterRows() {
  std::vector<SectionsFixture> fixtures = {{"R5", LayoutRenderEval::five().devs, false},
                                   {"R4", LayoutRenderEval::four().devs, false},
                                   {"R5c", closePair().devs, false},
                                   {"J4+", rears().devs, false},
                                   {"F6", ownerLike().devs, true}};
  for (const LayoutRenderEval::Join& j : joins()) fixtures.push_back({j.id + "+", joined(j), j.force});

  std::vector<FilterRow> rows;
  std::set<std::string> seen;
  for (const SectionsFixture& fix : fixtures) {
    // Full separation, the default floor and no decision memory, so a fixture's view does not
    // depend on those before it.
    const HarnessSelfTest::LayoutDiffuseLanes view =
        HarnessSelfTest::layoutDiffuseLanes(fix.devs, 1.0, fix.force, std::nullopt, nullptr);
    for (const HarnessSelfTest::LayoutDiffuseLane& lane : view.lanes) {
      // A lane found in several fixtures is measured once, in the first. Its fixture name, variant
      // text and floor gains describe that layout, so reordering the list can change the row.
      if (!seen.insert(lane.key).second) continue;
      const std::vector<float> full = kernelResponse(lane, false);
      const std::vector<float> band = kernelResponse(lane, true);
      FilterRow row;
      row.key = lane.key;
      row.fixture = fix.id;
      row.gainDB = 10.0 * std::log10(energy(full));
      const double eBand = energy(band);
      row.gainBandDB = 10.0 * std::log10(eBand);
      // The last tap's index over the rate: a length of 1441 gives 1440 / 48000, or 30 ms.
      row.lengthMs = double(lane.length - 1) / 48000.0 * 1000.0;
      // Sample 1440 is 30 ms, so this is the share of energy the one-pole leaves after the taps'
      // bound. The 1e-30 floors keep the logarithm finite: no tail against unit energy reads −300
      // dB.
      row.afterDB = 10.0 * std::log10(std::max(energy(band, 1440), 1e-30) / std::max(eBand, 1e-30));
      // The spread is taken from the variant the lane carries for its role: band-limited for a
      // floor lane without a row, full band otherwise.
      const std::vector<float>& played = (!lane.row && lane.floorLane) ? band : full;
      const std::vector<BandDB> levels = responseDB(played, 50, 16000);
      row.thirdsMin = row.thirdsMax = NAN;
      for (const BandDB& b : levels) {
        // The NaN test lets the first band set the value; with no bands both ends stay NaN.
        if (std::isnan(row.thirdsMin) || b.db < row.thirdsMin) row.thirdsMin = b.db;
        if (std::isnan(row.thirdsMax) || b.db > row.thirdsMax) row.thirdsMax = b.db;
      }
      // The order matters for rows: one with an engaged side is caught first, and the next branch
      // then takes the rows that have none.
      if (lane.row && (lane.engL || lane.engR)) {
        row.variant = "full band (played: the decorrelated D on its front side)";
      } else if (lane.row) {
        row.variant = "not played (a row with no front side carries no D)";
      } else if (lane.floorLane) {
        row.variant = Text::format(
            "not played (no row; floor gain %.0f under the additive law) — carries the band-limited variant "
            "(tail ≥ %.0f ms → %.0f Hz one-pole); the spread is that carried variant's",
            double(std::max(lane.floorGL, lane.floorGR)), 10.0, 3000.0);
      } else {
        row.variant = "not played (no row, no side family)";
      }
      row.lane = lane;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

namespace {

std::string allpassBandsText(const std::vector<BandDB>& bands) {
  std::vector<std::string> parts;
  for (const BandDB& b : bands) parts.push_back(Text::format("%.0f %+.2f", b.fc, b.db));
  return join(parts, ", ");
}

struct Extremes {
  double min = NAN, minFc = NAN, max = NAN, maxFc = NAN;
};

// Comparisons are strict, so of equal levels the lowest-placed band in the list is kept. Without
// bands all four fields stay NaN.
Extremes extremes(const std::vector<BandDB>& bands) {
  Extremes e;
  for (const BandDB& b : bands) {
    if (std::isnan(e.min) || b.db < e.min) e.min = b.db, e.minFc = b.fc;
    if (std::isnan(e.max) || b.db > e.max) e.max = b.db, e.maxFc = b.fc;
  }
  return e;
}

}  // namespace

// Reports the trigger in three parts: what the decision does in each fixture, the allpass measured
// alone with either sign, and the two signs summed. The first part calls layoutDecide directly and
// builds no plan; the others work on impulse responses.
std::vector<std::string> triggerLines() {
  const double trigger = LayoutDiffuse::kPairTriggerDeg;
  const float g = LayoutDiffuse::kPairG;
  std::vector<std::string> lines;
  lines.push_back(Text::format("trigger: lanes of DIFFERENT devices under %.1f° apart at the seat (in line is inside it: "
                         "the plan knows no range); clusters alternate +%.1f / \u2212%.1f in azimuth order, left "
                         "first; every other lane 0 (nothing changes)",
                         trigger, double(g), double(g)));

  std::vector<SectionsFixture> fixtures = {{"R5", LayoutRenderEval::five().devs, false},
                                   {"R4", LayoutRenderEval::four().devs, false},
                                   {"R5c", closePair().devs, false},
                                   {"T3", threeFront(), true},
                                   {"F6", ownerLike().devs, true},
                                   {"J4+", rears().devs, false}};
  for (const LayoutRenderEval::Join& j : joins()) fixtures.push_back({j.id + " joined", joined(j), j.force});

  for (const SectionsFixture& fix : fixtures) {
    const LayoutPlanDecision d = layoutDecide(HarnessSelfTest::layoutState(fix.devs, 1.0, false, false), {}, true,
                                              fix.force, nullptr, 1.9);
    std::vector<std::string> triggered;
    for (const LayoutLaneRow& r : d.rows) {
      // A gain of 0 is how a row says it is outside any cluster.
      if (r.pairG != 0) {
        triggered.push_back(Text::format("%s#%d %+.1f° → %+.1f", r.uid.c_str(), r.index, r.azimuthDeg, double(r.pairG)));
      }
    }
    const std::string list = triggered.empty() ? "no lane triggered (nothing changes)" : join(triggered, ", ");
    int pairs = 0, same = 0;
    for (size_t i = 0; i < d.rows.size(); ++i) {
      for (size_t j = i + 1; j < d.rows.size(); ++j) {
        const LayoutLaneRow& a = d.rows[i];
        const LayoutLaneRow& b = d.rows[j];
        // Each pair is visited once. Lanes of one device do not count, and writing the test as a
        // negated "less than" also skips a pair whose azimuth is NaN.
        if (a.uid == b.uid || !(std::abs(a.azimuthDeg - b.azimuthDeg) < trigger)) continue;
        ++pairs;
        // Counts pairs the alternation could not separate. Three lanes all within the trigger take
        // +, −, +: three pairs, one of them with equal signs. Two lanes both left at 0 count as
        // equal too.
        if (a.pairG == b.pairG) ++same;
      }
    }
    // A forced fixture is listed as engaged whatever the decision's own status says.
    const char* engaged = (fix.force || d.status.engaged) ? "yes" : "no";
    lines.push_back(Text::format("%s%s (engaged %s): %s; pairs under the trigger %d, of them left at the same sign %d",
                           fix.id.c_str(), fix.force ? " forced" : "", engaged, list.c_str(), pairs, same));
  }

  // 48000 / 16384 gives the 2.93 Hz bin width quoted in the text, so the two must change together.
  constexpr int kIr = 16384;
  for (const float gain : {g, -g}) {
    const std::vector<float> ir = apImpulse(gain, kIr);
    const std::vector<BandDB> bands = responseDB(ir, 200, 16000);
    const Extremes e = extremes(bands);
    const BinsDB bins = binsDB(ir, 200, 16000);
    const double en = 10.0 * std::log10(energy(ir));
    lines.push_back(Text::format(
        "B12's HF allpass on one lane, g %+.1f (four one-poles at 0.382, 96-sample Schroeder allpass on the HF, "
        "recombined; impulse response of the Float routine, one 16384-point FFT): power per third octave "
        "200 Hz–16 kHz min %+.2f dB (%.0f Hz) / max %+.2f dB (%.0f Hz); per FFT bin (2.93 Hz) 200 Hz–16 kHz "
        "min %+.2f dB (%.0f Hz) / max %+.2f dB (%.0f Hz); bands 200 Hz–16 kHz %s; impulse-response energy "
        "%+.2f dB (the white-noise gain). NOT magnitude-flat per lane: the lo + AP(hi) recombination ripples "
        "where the split's two legs overlap (the same arithmetic as the shipped phantom chain's cf block at "
        "mix 1; that chain's own total magnitude is unmeasured — cfComp, cfShelf and presence sit ahead of "
        "its split)",
        double(gain), e.min, e.minFc, e.max, e.maxFc, bins.min, bins.fMin, bins.max, bins.fMax,
        allpassBandsText(bands).c_str(), en));
  }

  // The two signs are combined before the bands are taken, because levels measured per lane cannot
  // show cancellation between them.
  const std::vector<float> s = halfSum(apImpulse(g, kIr), apImpulse(-g, kIr));
  const std::vector<BandDB> bands = responseDB(s, 200, 16000);
  const Extremes e = extremes(bands);
  const BinsDB bins = binsDB(s, 200, 16000);
  // Section C looks at 2 to 16 kHz, so a deepest bin below 2 kHz would not show up there; the note
  // tells the reader so.
  const char* note = bins.fMin < 2000 ? ": below the comb metric's 2–16 kHz bands" : "";
  lines.push_back(Text::format(
      "the pair summed at equal level, AP(+%.1f) + AP(\u2212%.1f) re dry + dry (offline, no acoustic path): per "
      "third octave 200 Hz–16 kHz min %+.2f dB / max %+.2f dB; per FFT bin min %+.2f dB (%.0f Hz%s) / max "
      "%+.2f dB (%.0f Hz); bands %s",
      double(g), double(g), e.min, e.max, bins.min, bins.fMin, note, bins.max, bins.fMax,
      allpassBandsText(bands).c_str()));
  return lines;
}

}  // namespace DiffuseEval
