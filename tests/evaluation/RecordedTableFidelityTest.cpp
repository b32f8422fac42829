// Our renders held against the reference values recorded for the scene-bus golden run and for
// the golden lane rows that are published with their figures. Our FFT and arithmetic are not the
// reference's, so hashes match only where a lane is a plain delay of the input: energies, band
// levels, loudness and sample words are held within tolerances instead. The bit-exact comparisons against our own recordings
// (SceneBusGolden.*, LayoutGoldenGates.*) stay beside these as change detectors.
//
// A lane that cannot meet its tolerance is listed in a gap table with the difference it shows
// today; the test then holds that difference closely, so a change in either direction (the gap
// closing included: then the entry leaves the table) fails it.
//
// The sector instruments record no figure of the reference bus's own: their recorded figures are
// the constants of the confidence law and the fade (the hop counts 7, 20 and 135 each way, held
// by SectorReport.HeaderFigures, and the time constants printed beside them) and comparisons
// with the scene-bus golden table, whose lanes are held here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/layout/LayoutPlanSnapshot.hpp"
#include "evaluation/scene/SceneBusGolden.hpp"
#include "render/ExtractionBus.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Scene bus: the reference run's twelve lanes (energy as its 64-bit pattern, the four sample
// words at 1200 ... 1203).

struct SceneRow {
  const char* name;
  uint64_t hash;
  uint64_t energyBits;
  std::array<uint32_t, 4> first;
};

constexpr SceneRow kSceneReference[12] = {
    {"L", 0xF4C877E7708ED3DEull, 0x4097A402C2618048ull, {0xBD4A776Eu, 0x3C2281FCu, 0x3CACD6C6u, 0x3E677617u}},
    {"R", 0x1147420C77E089A5ull, 0x407862936C9F6AD2ull, {0x3D0F655Du, 0x3D67A85Cu, 0x3D3118E4u, 0x3DB6AC89u}},
    {"C", 0x22CA9A5E0966E7CCull, 0x409A6E1C297DE93Full, {0x3D84ACB6u, 0x3DD219D8u, 0x3DC47CFBu, 0x3E6AE2E9u}},
    {"PL", 0xD87A19AB6D8A67A9ull, 0x40A802176905C416ull, {0xBB3EB5B8u, 0x3D858B34u, 0x3D98D2C8u, 0x3EA67877u}},
    {"PR", 0xF773E807F5F8BECCull, 0x409622083A7BF7A9ull, {0x3D9B9063u, 0x3DFDF063u, 0x3DC2ACC8u, 0x3E48AF5Eu}},
    {"BS", 0x69962EFBE1FB0E98ull, 0x409F088D8FFCC451ull, {0x3D41C526u, 0x3DA7A192u, 0x3DA11F9Au, 0x3E804ED6u}},
    {"SL", 0xE87A1C77465FCA11ull, 0x40856FCAC1552AD2ull, {0xBDC481C0u, 0xBD39D56Au, 0xBD04CECAu, 0x3E01FB40u}},
    {"SR", 0xEF468DD0F04D0E22ull, 0x4058208752A16EF3ull, {0xBBC2B066u, 0xBC324036u, 0xBC0C9F22u, 0xBC9016ABu}},
    {"SC", 0x6332DBC54B3BE4CEull, 0x4096E81D1DFE6C2Aull, {0x3DBE8C12u, 0x3DE275E5u, 0x3DDB3A2Eu, 0x3E4AF5ACu}},
    {"BL", 0xD87A19AB6D8A67A9ull, 0x40A802176905C416ull, {0xBB3EB5B8u, 0x3D858B34u, 0x3D98D2C8u, 0x3EA67877u}},
    {"BR", 0xF773E807F5F8BECCull, 0x409622083A7BF7A9ull, {0x3D9B9063u, 0x3DFDF063u, 0x3DC2ACC8u, 0x3E48AF5Eu}},
    {"BC", 0x6A77ACF9DCA0F24Bull, 0x409EFF96EC809E95ull, {0x3D159AB5u, 0x3DC1BDCCu, 0x3DADBFC8u, 0x3E856813u}},
};

constexpr double kEnergyTolDB = 0.05;
constexpr double kWordTol = 1e-4;

// A scene lane that does not meet the tolerances today: its energy difference in dB (ours
// against the reference) and its largest word difference. 0 in a field means that field meets
// its tolerance. Our centre mask is not quite the reference's, so the lanes built from the mask
// differ a little in energy (C and SR meet the energy tolerance, not the words), and the first
// words of every mask lane and of BS differ.
//
// The readings of the bus that were rendered against these rows, with the energies of
// L / R / C / SL / SR / SC in dB, the largest word gap of those six lanes and, where the
// reading moves it, BS. None brings every row within tolerance, so the bus keeps its reading
// and the gaps stay pinned:
//   ours: slow spectra rising from silence, onset gate on this hop's slow power, target = the
//     in-phase share of the delay-compensated slow cross-spectrum, mask from the floor
//                                               +0.09 +0.07 -0.05 +0.32 +0.00 -0.08, words 0.040, BS words 0.0058
//   slow spectra (and the fast ones) seeded with the first hop
//                                               +0.09 +0.07 -0.05 +0.32 +0.03 -0.07, words 0.044, BS words 0.0065
//   onset gate against the slow power before this hop's update
//                                               +0.09 +0.07 -0.05 +0.31 +0.00 -0.07, words 0.040
//   no onset path                               +0.18 +0.16 -0.10 +0.57 +0.06 -0.17, words 0.040
//   target over the geometric mean of the powers (coherence)
//                                               -0.52 -0.35 +0.33 -1.79 +1.83 +0.61, words 0.024
//   no delay compensation of the target         -0.08 -0.09 +0.05 -0.25 +0.05 +0.10, words 0.008
//   centre and fold phasors from the slow cross-spectrum before this hop's update
//                                               +0.10 +0.09 -0.05 +0.33 +0.12 -0.08, words 0.037, BS -0.006 dB, words 0.0064
//   the same without delay compensation         -0.07 -0.07 +0.05 -0.23 +0.17 +0.09, words 0.011
//   fold phasor from the fast / this hop's cross-spectrum: BS +0.07 / +0.10 dB, words 0.0059 / 0.0065
//   mask state starting at 0                    +0.09 +0.07 -0.05 +0.32 +0.01 -0.08, words 0.042
//   mask state starting at 1                    +0.07 +0.05 -0.04 +0.25 -0.02 -0.06, words 0.041
//   delay step from unit-weighted neighbour products
//                                               -0.07 -0.07 +0.05 -0.22 +0.06 +0.08, words 0.048
//   delay step from square-root-weighted products
//                                               +0.14 +0.13 -0.07 +0.48 +0.28 -0.10, words 0.049
//   target smoothed again, weight 0.5 per hop   +0.17 +0.17 -0.10 +0.57 +0.18 -0.16, words 0.097
//     (weight 0.0263: SL +1.46; weight 0.1: SL +0.98)
//   no delay compensation, target smoothed at 0.5
//                                               -0.04 -0.04 +0.03 -0.12 +0.04 +0.05, words 0.052
// The delay compensation is the reading that carries SL across zero (+0.32 with ours, -0.25
// without it, -0.22 with unit weights); the reference's lies between these and is none of them.
struct SceneGap {
  const char* name;
  double energyDB;
  double word;
};

constexpr SceneGap kSceneGaps[] = {
    {"L", 0.0916, 0.0190}, {"R", 0.0712, 0.0199},  {"C", 0, 0.0190},       {"BS", 0, 0.0058},
    {"SL", 0.3152, 0.0379}, {"SR", 0, 0.0398},     {"SC", -0.0770, 0.0379},
};

const SceneGap* sceneGap(const std::string& name) {
  for (const SceneGap& g : kSceneGaps)
    if (name == g.name) return &g;
  return nullptr;
}

double energyDB(double ours, double reference) { return 10.0 * std::log10(ours / reference); }

double worstWord(const std::vector<uint32_t>& ours, const std::array<uint32_t, 4>& reference) {
  double worst = 0;
  for (size_t k = 0; k < 4; ++k)
    worst = std::max(worst, std::fabs(double(std::bit_cast<float>(ours[k])) -
                                      double(std::bit_cast<float>(reference[k]))));
  return worst;
}

// One fresh golden run, shared by the scene tests of this file.
const std::vector<SceneBusGolden::Lane>& sceneRun() {
  static const std::vector<SceneBusGolden::Lane> lanes = [] {
    ExtractionBus bus(48000);
    return SceneBusGolden::run(bus);
  }();
  return lanes;
}

TEST(RecordedTableFidelity, SceneBusLanesAgainstTheReferenceTable) {
  const auto& lanes = sceneRun();
  ASSERT_EQ(lanes.size(), 12u);
  for (size_t j = 0; j < 12; ++j) {
    const SceneRow& ref = kSceneReference[j];
    const SceneBusGolden::Lane& ours = lanes[j];
    ASSERT_EQ(ours.name, ref.name);
    ASSERT_EQ(ours.first.size(), 4u);
    const double dB = energyDB(ours.energy, std::bit_cast<double>(ref.energyBits));
    const double word = worstWord(ours.first, ref.first);
    std::printf("scene %-2s energy %+8.4f dB, words within %.2e%s\n", ref.name, dB, word,
                sceneGap(ref.name) ? "  (listed gap)" : "");
    const SceneGap* gap = sceneGap(ref.name);
    if (!gap || gap->energyDB == 0) {
      EXPECT_LT(std::fabs(dB), kEnergyTolDB) << ref.name;
    } else {
      EXPECT_NEAR(dB, gap->energyDB, 0.002) << ref.name << ": the listed energy gap moved";
    }
    if (!gap || gap->word == 0) {
      EXPECT_LT(word, kWordTol) << ref.name;
    } else {
      EXPECT_NEAR(word, gap->word, 0.0005) << ref.name << ": the listed word gap moved";
    }
  }
}

// The plain and bed lanes are delayed copies of the input and hold no arithmetic of the
// bus's own, so they match the reference bit for bit: hash (every sample in place), energy and
// words. That pins the bus's timing with 480-frame calls: output sample 1200 carries input
// sample 240, and the delay steps from 960 to 992 where the reference's does.
TEST(RecordedTableFidelity, SceneBusPlainLanesMatchTheReferenceBitForBit) {
  const auto& lanes = sceneRun();
  for (size_t j : {size_t(ExtractionBus::PL), size_t(ExtractionBus::PR), size_t(ExtractionBus::BL),
                   size_t(ExtractionBus::BR), size_t(ExtractionBus::BC)}) {
    EXPECT_EQ(lanes[j].hash, kSceneReference[j].hash) << lanes[j].name;
    EXPECT_EQ(std::bit_cast<uint64_t>(lanes[j].energy), kSceneReference[j].energyBits) << lanes[j].name;
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(lanes[j].first[k], kSceneReference[j].first[k]) << lanes[j].name;
  }
  const auto m = SceneBusGolden::mixture();
  EXPECT_EQ(std::bit_cast<uint32_t>(m.l[240]), kSceneReference[ExtractionBus::PL].first[0]);
}

// ---------------------------------------------------------------------------------------------
// Layout golden lanes: the rows published with their figures.

constexpr double kLoudnessTolLU = 0.1;
constexpr double kThirdsTolDB = 0.5;

struct LaneRow {
  double lufs = 0;
  double peak = 0;
  std::vector<double> thirds;
};

// "key hash energy lufs dk dld peak thirds".
LaneRow parseRow(const std::string& line) {
  std::istringstream in(line);
  std::string key, hash, energy, lufs, dk, dld, peak, thirds;
  in >> key >> hash >> energy >> lufs >> dk >> dld >> peak >> thirds;
  LaneRow row;
  row.lufs = std::stod(lufs);
  row.peak = std::stod(peak);
  std::istringstream t(thirds);
  for (std::string v; std::getline(t, v, ',');) row.thirds.push_back(std::stod(v));
  return row;
}

struct LayoutReference {
  const char* fixture;
  const char* prog;
  double sep;
  const char* line;
};

const LayoutReference kLayoutReference[] = {
    {"F1", "dlg", 0.0,
     "F1|dlg|s0|L E849AC0E7D911317 403E37461D0C764C -35.2468 0.0000 0.0000 0.173357 "
     "25.721,29.679,27.107,31.237,33.418,33.335,34.388,35.272,35.994,36.794,37.594,38.034,38.672,38.630,"
     "39.118,39.057,39.395"},
    {"F1", "dlg", 0.0,
     "F1|dlg|s0|R 58FBC09A1E3EE4F7 4030BCFE6F771E70 -37.8066 0.0000 - 0.060618 "
     "25.121,29.072,26.480,30.366,32.674,33.107,33.916,34.886,35.374,36.048,36.777,37.090,37.504,37.312,"
     "36.868,36.628,36.087"},
    {"F3", "d51", 0.5,
     "F3|d51|s05|SUB 058E9CE6179E6AA1 40B66B4F6BD57F49 -22.2409 0.1423 - 0.611063 "
     "45.439,41.005,29.370,28.379,24.588,20.008,17.151,14.051,10.911,8.217,5.132,1.968,-0.760,-3.891,"
     "-7.006,-10.069,-13.325"},
    {"F6", "d71", 1.0,
     "F6|d71|s1|phone.TR D0C9476F30791B6F 3E69FFD1F76F42DB -70.0000 - - 0.000003 "
     "-49.671,-44.346,-47.502,-43.908,-53.720,-54.135,-53.873,-56.801,-57.735,-56.795,-54.745,-53.312,"
     "-52.371,-52.552,-52.783,-52.632,-52.712"},
};

// A published row that does not meet the tolerances: its loudness gap (LU) and its largest
// third-octave gap (dB), ours against the reference, and why we keep ours.
struct LayoutGap {
  const char* key;
  double lufs;
  double thirds;
  const char* reason;
};

constexpr LayoutGap kLayoutGaps[] = {
    {"F6|d71|s1|phone.TR", 0, 256.092,
     "the recorded row leaks: its discrete crossfade stalls a hair below 1 (a one-pole glide in "
     "single precision), so the height lane of a 7.1 bed without heights keeps the stereo "
     "composition about 97 dB down. That is the discrete-lane leak fault; our crossfade reaches "
     "exactly 1 and the lane is silent (band floor -300 dB), the sound behaviour we keep. Both "
     "sit at the -70 LUFS floor."},
};

const LayoutGap* layoutGap(const std::string& key) {
  for (const LayoutGap& g : kLayoutGaps)
    if (key == g.key) return &g;
  return nullptr;
}

const LayoutGolden::Fixture& fixtureById(const std::string& id) {
  const auto& all = LayoutGolden::fixtures();
  return *std::find_if(all.begin(), all.end(), [&](const LayoutGolden::Fixture& f) { return f.id == id; });
}

TEST(RecordedTableFidelity, LayoutRowsAgainstThePublishedFigures) {
  const auto progs = LayoutGolden::programmes();
  for (const LayoutReference& ref : kLayoutReference) {
    const std::string key = std::string(ref.line).substr(0, std::string(ref.line).find(' '));
    SCOPED_TRACE(key);
    const auto prog = std::find_if(progs.begin(), progs.end(),
                                   [&](const LayoutGolden::Programme& p) { return p.id == ref.prog; });
    ASSERT_NE(prog, progs.end());
    const LayoutGolden::CaseRun run = LayoutGolden::runCase(fixtureById(ref.fixture), *prog, ref.sep, true);
    const auto fig = std::find_if(run.figs.begin(), run.figs.end(),
                                  [&](const LayoutGolden::LaneFig& f) { return f.key == key; });
    ASSERT_NE(fig, run.figs.end());
    const LaneRow want = parseRow(ref.line);
    const LaneRow got = parseRow(fig->line());
    ASSERT_EQ(got.thirds.size(), want.thirds.size());
    const double dLufs = got.lufs - want.lufs;
    double dThirds = 0;
    for (size_t b = 0; b < want.thirds.size(); ++b)
      dThirds = std::max(dThirds, std::fabs(got.thirds[b] - want.thirds[b]));
    std::printf("layout %-20s loudness %+8.4f LU, thirds within %.3f dB, peak %.6f (reference %.6f)%s\n",
                key.c_str(), dLufs, dThirds, got.peak, want.peak, layoutGap(key) ? "  (listed gap)" : "");
    const LayoutGap* gap = layoutGap(key);
    if (gap) std::printf("  listed gap: %s\n", gap->reason);
    if (!gap || gap->lufs == 0) {
      EXPECT_LT(std::fabs(dLufs), kLoudnessTolLU);
    } else {
      EXPECT_NEAR(dLufs, gap->lufs, 0.01) << "the listed loudness gap moved";
    }
    if (!gap || gap->thirds == 0) {
      EXPECT_LT(dThirds, kThirdsTolDB);
    } else {
      EXPECT_NEAR(dThirds, gap->thirds, 0.01) << "the listed band gap moved";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// G-ID plan rows: the recorded field counts. Among the main cases the count depends only on the
// fixture (F1 232, F2 324, F3 436, F4 508, F5 692, F6 456); five lines are published whole (the
// telling rows). Our snapshot feeds fields beyond the recorded format (the field audit names
// them; layoutFieldsBeyondDesign counts them), so our count minus that amount is the format's
// count; where our plan builder builds a different plan from the recorded one, the difference is
// listed with its reason.

struct PlanRow {
  const char* key;  // a case key, or a fixture id: each of that fixture's main cases
  int fields;       // the recorded numeric field count
  int builder;      // fields the recorded plan holds beyond ours; 0: none
  const char* why;
};

const PlanRow kPlanRows[] = {
    // Every main case, fixture by fixture.
    {"F1", 232, 0, ""},
    {"F2", 324, 0, ""},
    {"F3", 436, 0, ""},
    {"F4", 508, 0, ""},
    {"F5", 692, 0, ""},
    // 20 = four optional coefficient sets (presence, hpLow or hp; 5 values each) present in the
    // recorded plans of this room and absent from ours: the room has no capability table, so our
    // builder puts no protective high-pass on the bar, box and phone (their tuned limits are
    // guarded by the excursion high-pass, one of our own fields). The presence row below carries
    // the same 20 on top of its three presence filters.
    {"F6", 456, 20, "F6 filters"},
    // The telling rows, as published: "F1|tap2|s0 5CA77BF07E54B942 232 A32C4CF0A9ECFE79",
    // "F1|tap2|s1 6BBC2E69EF23F567 232 C7DCDDC87D2296BB", "F6|tap8|s1 BD0BC77718D89E55 456
    // 71E294938984A29E", "F2|tap2|s1|fail-C 9BBE0B96633766BD 324 580188684B9AE2AA" and
    // "F6|tap2|s1|presence 2B9E7F77E7FCB631 471 71E294938984A29E".
    {"F1|tap2|s0", 232, 0, ""},
    {"F1|tap2|s1", 232, 0, ""},
    {"F6|tap8|s1", 456, 20, "F6 filters"},
    // 92 = one single-channel device block (64 + 28): the recorded plan keeps the failed centre
    // as a device (its count is F2's own), ours leaves a device that fails before it was ever
    // placed out of the plan, as a failed-over device is, so its count is F1's.
    {"F2|tap2|s1|fail-C", 324, 92, "failed device left out"},
    {"F6|tap2|s1|presence", 471, 20, "F6 filters"},
};

TEST(RecordedTableFidelity, PlanRowsFieldCountsThroughTheDocumentedOffsets) {
  const auto main = LayoutGolden::planCases();
  auto cases = main;
  for (const auto& c : LayoutGolden::planCasesExtra()) cases.push_back(c);
  for (const PlanRow& row : kPlanRows) {
    SCOPED_TRACE(row.key);
    std::vector<LayoutGolden::PlanCase> held;
    for (const auto& c : main) {
      if (c.fixture.id == row.key) held.push_back(c);
    }
    if (held.empty()) {
      const auto c = std::find_if(cases.begin(), cases.end(), [&](const auto& x) { return x.key == row.key; });
      ASSERT_NE(c, cases.end());
      held.push_back(*c);
    } else {
      EXPECT_EQ(held.size(), 5u) << "main cases of the fixture";
    }
    for (const auto& c : held) {
      const auto plan = LayoutGolden::planBuild(c);
      const LayoutPlanSnapshot snap = layoutSnapshot(*plan, false);
      const int beyond = layoutFieldsBeyondDesign(*plan);
      std::printf("plan %-22s ours %d - beyond %d = %d, recorded %d%s%s\n", c.key.c_str(), snap.numericFields, beyond,
                  snap.numericFields - beyond, row.fields, row.builder ? ", builder difference: " : "", row.why);
      EXPECT_EQ(snap.numericFields - beyond + row.builder, row.fields) << c.key;
    }
  }
}

// The text fingerprint of a room without a centre speaker moves with the separation below 1 (its
// phantom centre row carries the separation's share), as the recorded rows' does; a room with a
// centre speaker keeps one text whatever the separation and tap width.
TEST(RecordedTableFidelity, PlanTextMovesWithSeparationOnlyForThePhantomRoom) {
  std::map<std::string, std::set<uint64_t>> texts;  // fixture -> distinct text fingerprints
  std::map<std::string, uint64_t> f1;
  for (const auto& c : LayoutGolden::planCases()) {
    const uint64_t t = LayoutGolden::planSnapshot(c).text;
    texts[c.fixture.id].insert(t);
    f1[c.key] = t;
  }
  for (const auto& [id, set] : texts) EXPECT_EQ(set.size(), id == "F1" ? 3u : 1u) << id;
  EXPECT_EQ(f1.at("F1|tap2|s1"), f1.at("F1|tap6|s1"));
  EXPECT_EQ(f1.at("F1|tap2|s1"), f1.at("F1|tap8|s1"));
  EXPECT_NE(f1.at("F1|tap2|s0"), f1.at("F1|tap2|s1"));
  EXPECT_NE(f1.at("F1|tap2|s05"), f1.at("F1|tap2|s1"));
}

}  // namespace
