// The golden rooms and programmes, the lane figures with their line and recorded-map rules, and
// the plan cases with their weight table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include "evaluation/GoldenFixture.hpp"
#include "evaluation/TestSignals.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/layout/LayoutGoldenRecorded.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/LayoutFNV.hpp"

namespace {

using namespace LayoutGolden;

// Builds the five programmes on first use and keeps them in a function-local static, so the tests
// share one immutable set. Signal generation is paid once per process, and references into the
// vector stay valid until exit.
const std::vector<Programme>& progs() {
  static const std::vector<Programme> p = programmes();
  return p;
}

// Linear search by id. The returned reference points into the static vector of progs(), so callers
// may hold it. An unknown id throws, which fails the calling test instead of handing back a wrong
// programme.
const Programme& prog(const std::string& id) {
  for (const Programme& p : progs())
    if (p.id == id) return p;
  throw std::runtime_error("no programme " + id);
}

// Cuts the n samples starting at kReferenceFrom, the offset reference() is expected to use.
// Nothing is clamped here: x must hold at least kReferenceFrom + n samples, or the iterators run
// past its end.
std::vector<float> from(const std::vector<float>& x, size_t n) {
  return std::vector<float>(x.begin() + kReferenceFrom, x.begin() + kReferenceFrom + std::ptrdiff_t(n));
}

// ---- rooms and programmes ----

TEST(LayoutGoldenProgrammes, RoomsAsTabled) {
  const char* names[] = {"{L,R}", "{L,R,C}", "{L,R,C,SUB}", "{L,R,C,RL,RR}", "{L,R,C,RL,RR,TL,TR}",
                         "owner-like: bar L/C/R + BT box RL/RR + phone TL/TR"};
  // ASSERT, not EXPECT: the loop below indexes six rooms and six names, so a shorter list has to
  // stop the test first.
  ASSERT_EQ(fixtures().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(fixtures()[i].id, "F" + std::to_string(i + 1));
    EXPECT_EQ(fixtures()[i].name, names[i]);
    for (const LayoutDev& d : fixtures()[i].devs) {
      EXPECT_FALSE(d.builtin);
      EXPECT_FALSE(d.azimuthDeg);
    }
  }
  // A device with several channels names its lanes "device.role", while a device with a single
  // channel gives its bare id, as F3 shows below.
  EXPECT_EQ(laneNames(goldenFixture("F6").devs),
            (std::vector<std::string>{"bar.L", "bar.C", "bar.R", "box.RL", "box.RR", "phone.TL", "phone.TR"}));
  EXPECT_EQ(laneNames(goldenFixture("F3").devs), (std::vector<std::string>{"L", "R", "C", "SUB"}));
  EXPECT_EQ(panOffsets().front(), 0.0);
  EXPECT_EQ(panOffsets().back(), 45.0);
  EXPECT_EQ(separations, (std::array<double, 3>{0, 0.5, 1}));
}

// The number of channels, not of roles, decides the name: "dual" has one channel with two roles
// and stays bare. "two" has two channels, so its roles are joined with "+", and its empty channel
// leaves "two." with nothing after the dot. A lane's single role is the first of its channel, and
// an empty channel falls back to L.
TEST(LayoutGoldenProgrammes, LaneNamesAndRolesOfOddChannels) {
  const std::vector<LayoutDev> devs = {
      LayoutDev{"dual", {{Role::L, Role::C}}, 30, false, std::nullopt},
      LayoutDev{"two", {{Role::R, Role::SUB}, {}}, 30, false, std::nullopt}};
  EXPECT_EQ(laneNames(devs), (std::vector<std::string>{"dual", "two.R+SUB", "two."}));
  EXPECT_EQ(laneRoles(devs), (std::vector<Role>{Role::L, Role::R, Role::L}));
}

TEST(LayoutGoldenProgrammes, FiveProgrammesInOrderAndRepeatable) {
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"dlg", "dialogueFilm (H9's item, 5 s, ×0.35)"},
      {"spsc", "speech proxy (centred) over the score bed at −6 dB, 5 s, ×0.5"},
      {"pan", "pan sweep 0–45° toward L, ten 0.6 s noise bursts (constant power)"},
      {"d51", "discrete 5.1 (L R C LFE Ls Rs), 5 s"},
      {"d71", "discrete 7.1 (+ rears: applause ×0.5), 5 s"}};
  // A second, independent generation beside the cached one. Comparing the two sample for sample
  // below shows that the signals depend on no state carried over between calls, which bit-exact
  // recordings need.
  const std::vector<Programme> again = programmes();
  ASSERT_EQ(progs().size(), 5u);
  const size_t channels[] = {2, 2, 2, 6, 8};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(progs()[i].id, expected[i].first);
    EXPECT_EQ(progs()[i].name, expected[i].second);
    EXPECT_EQ(progs()[i].discrete, i >= 3);
    ASSERT_EQ(progs()[i].input.chans.size(), channels[i]);
    // The pan programme (i == 2) is longer: a lead-in of 24000 samples plus ten slots of 33600
    // gives 360000. The others are 5 s at 48 kHz, 240000.
    for (const auto& ch : progs()[i].input.chans) EXPECT_EQ(ch.size(), i == 2 ? 360000u : 240000u);
    EXPECT_EQ(again[i].input.chans, progs()[i].input.chans) << i;
  }
  // The LFE is normalised to RMS 0.05.
  double e = 0;
  for (float v : prog("d51").input.chans[3]) e += double(v) * v;
  EXPECT_NEAR(std::sqrt(e / 240000), 0.05, 1e-6);
}

// Each slot of 33600 samples is a burst of 28800 followed by 4800 of silence, and the first slot
// starts after 24000 samples of lead-in. The gap loop checks the left channel of the first slot
// only.
TEST(LayoutGoldenProgrammes, PanBurstsCentreToHardLeftAndMirrored) {
  const auto& pan = prog("pan").input.chans;
  const LayoutInput mirrored = panMirrored();
  // Silent gap after each burst; the first burst centred, the last hard left.
  for (int k = 28800; k < 33600; ++k) ASSERT_EQ(pan[0][size_t(24000 + k)], 0.0f);
  EXPECT_EQ(pan[0][24000 + 1000], pan[1][24000 + 1000]);
  // A point 1000 samples into the tenth burst: 24000 + 9 × 33600 + 1000 = 327400. The same
  // 1000-sample offset is used for the first burst, so both probes fall well inside the sound.
  const size_t last = 24000 + 9 * 33600 + 1000;
  EXPECT_NE(pan[0][last], 0.0f);
  // At hard left the right channel is held to a tiny bound and not to exact zero, while the gaps
  // above must be exactly 0.
  EXPECT_LT(std::fabs(pan[1][last]), 1e-8f);
  EXPECT_EQ(mirrored.chans[0][24000 + 1000], pan[0][24000 + 1000]);
  EXPECT_LT(std::fabs(mirrored.chans[0][last]), 1e-8f);
  EXPECT_EQ(mirrored.chans[1][last], pan[0][last]);
  EXPECT_EQ(mirrored.chans[0][100], pan[0][100]);  // the same lead-in
}

// Two-channel programmes give every role tested here a reference: C is the half-sum of left and
// right, TL the left channel. Discrete programmes map roles to their own channels and have none
// for the tops, so the optional comes back empty.
TEST(LayoutGoldenProgrammes, ReferencesByRoleAndProgramme) {
  const auto& dlg = prog("dlg").input.chans;
  const auto c = reference(Role::C, prog("dlg"), 1000);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1000u);
  for (size_t i = 0; i < 1000; ++i)
    ASSERT_EQ((*c)[i], dlg[0][kReferenceFrom + i] * 0.5f + dlg[1][kReferenceFrom + i] * 0.5f) << i;
  EXPECT_EQ(*reference(Role::TL, prog("dlg"), 10), from(dlg[0], 10));

  EXPECT_FALSE(reference(Role::TL, prog("d51"), 10));
  EXPECT_FALSE(reference(Role::TR, prog("d71"), 10));
  EXPECT_EQ(*reference(Role::RL, prog("d51"), 10), from(prog("d51").input.chans[4], 10));
  const auto& d71 = prog("d71").input.chans;
  const auto rl = reference(Role::RL, prog("d71"), 10);
  // For 7.1 the rear-left reference folds channel 6 into channel 4 at 1/√2. The comparison is
  // exact, so the float constant and the order of the arithmetic must match the implementation;
  // computing in double could change the last bit.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ((*rl)[i], d71[4][kReferenceFrom + i] + d71[6][kReferenceFrom + i] * 0.70710677f);
  EXPECT_EQ(*reference(Role::SUB, prog("d71"), 10), from(d71[3], 10));
  EXPECT_EQ(*reference(Role::C, prog("d51"), 10), from(prog("d51").input.chans[2], 10));

  // A count past the end gives what is left; zero gives nothing.
  EXPECT_EQ(reference(Role::L, prog("dlg"), 1000000)->size(), 240000u - kReferenceFrom);
  // An empty vector inside a filled optional: "no samples asked for" stays distinct from "this
  // role has no reference", which is an empty optional.
  EXPECT_TRUE(reference(Role::L, prog("dlg"), 0)->empty());
}

// Pairs are lane indices of left/right partners. F5's lanes run L, R, C, RL, RR, TL, TR, giving
// (0,1), (3,4) and (5,6). With d71 the top pair disappears because the tops have no reference
// there, leaving 2. F3 has only L/R to pair.
TEST(LayoutGoldenProgrammes, Pairs) {
  const auto f1 = pairs(laneRoles(goldenFixture("F1").devs), prog("dlg"), 100);
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(std::make_pair(f1[0].first, f1[0].second), std::make_pair(0, 1));
  EXPECT_EQ(f1[0].refFirst, from(prog("dlg").input.chans[0], 100));
  const auto f5 = pairs(laneRoles(goldenFixture("F5").devs), prog("spsc"), 100);
  ASSERT_EQ(f5.size(), 3u);
  EXPECT_EQ(std::make_pair(f5[1].first, f5[1].second), std::make_pair(3, 4));
  EXPECT_EQ(std::make_pair(f5[2].first, f5[2].second), std::make_pair(5, 6));
  EXPECT_EQ(pairs(laneRoles(goldenFixture("F5").devs), prog("d71"), 100).size(), 2u);
  EXPECT_TRUE(pairs(laneRoles(goldenFixture("F3").devs), prog("d71"), 100).size() == 1);
}

// ---- lane figures ----

TEST(LayoutGoldenLanes, SeparationTokens) {
  // Only 0 and 1 get the short form; other values are written with one decimal and lose the point,
  // so 2 becomes "s20". The exact ties 0.25 and 0.75 round to the even digit, giving "s02" and
  // "s08".
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "s0"}, {0.5, "s05"}, {1, "s1"}, {0.25, "s02"}, {0.75, "s08"}, {2, "s20"}};
  for (const auto& [sep, token] : cases) EXPECT_EQ(sepToken(sep), token) << sep;
}

TEST(LayoutGoldenLanes, ZeroLaneAndNoMetricsLines) {
  const Fixture& f1 = goldenFixture("F1");
  // The lanes differ in length on purpose: one second of silence, and two samples whose hash and
  // energy can be worked out by hand.
  const std::vector<std::vector<float>> lanes = {std::vector<float>(48000, 0.0f), {0.5f, -0.25f}};
  const auto figs = figures(f1, prog("dlg"), 0.5, lanes, true);
  ASSERT_EQ(figs.size(), 2u);
  LayoutFNV zeros;
  // The hash takes in every sample, so even a silent lane's hash depends on its length.
  for (int i = 0; i < 48000; ++i) zeros.f32(0.0f);
  EXPECT_EQ(figs[0].hash, zeros.hash);
  EXPECT_EQ(figs[0].energy, 0.0);
  EXPECT_EQ(figs[0].peak, 0.0f);
  // Silence gives fixed floor values, -70 for loudness and -300 for each third, so no infinity
  // reaches a recorded line. Kurtosis has no value at all.
  EXPECT_EQ(figs[0].lufs, -70);
  EXPECT_FALSE(figs[0].dk);
  ASSERT_EQ(figs[0].thirds.size(), 17u);
  for (double t : figs[0].thirds) EXPECT_EQ(t, -300);
  EXPECT_EQ(figs[0].key, "F1|dlg|s05|L");
  EXPECT_TRUE(figs[0].dld);  // first lane of the pair

  const auto bare = figures(f1, prog("dlg"), 1, lanes, false);
  LayoutFNV two;
  two.f32(0.5f);
  two.f32(-0.25f);
  // With metrics off, loudness prints as 0.0000, kurtosis and histogram distance as "-", and the
  // empty thirds leave a trailing space. Energy is printed as the bits of a double: 0.5² + 0.25² =
  // 0.3125 is 3FD4000000000000.
  EXPECT_EQ(bare[1].line(),
            ReportText::format("F1|dlg|s1|R %016llX 3FD4000000000000 0.0000 - - 0.500000 ", two.hash));
  EXPECT_EQ(bare[1].energy, 0.3125);

  // A NaN clears the finite flag but does not spoil the peak, which is the largest magnitude among
  // the other samples: |-2| = 2.
  const auto withNan = figures(f1, prog("dlg"), 0, {{std::numeric_limits<float>::quiet_NaN(), -2.0f}}, false);
  EXPECT_FALSE(withNan[0].finite);
  EXPECT_EQ(withNan[0].peak, 2.0f);
}

// A reference analysis shared by several cases gives every figure exactly as a fresh one does,
// and keeps one entry per distinct reference: equal samples share it, a zero's sign does not.
TEST(LayoutGoldenLanes, SharedReferenceAnalysisGivesTheSameFigures) {
  const Fixture& f1 = goldenFixture("F1");
  ReferenceAnalysis shared;
  const std::vector<std::pair<double, double>> cases = {{0, 220}, {0.5, 330}, {1, 1000}};
  for (const auto& [sep, hz] : cases) {
    const std::vector<std::vector<float>> lanes = {sine(hz, 0.3, 24000), sine(hz * 1.5, 0.1, 24000)};
    const std::vector<LaneFig> fresh = figures(f1, prog("dlg"), sep, lanes, true);
    const std::vector<LaneFig> reused = figures(f1, prog("dlg"), sep, lanes, true, &shared);
    ASSERT_EQ(fresh.size(), 2u);
    ASSERT_EQ(reused.size(), 2u);
    // Both optional figures must be present, otherwise the line comparison could pass on two "-"
    // fields without ever using the shared analysis.
    ASSERT_TRUE(fresh[0].dld && fresh[0].dk);
    for (size_t j = 0; j < 2; ++j) EXPECT_EQ(reused[j].line(), fresh[j].line()) << sep << " lane " << j;
  }

  const std::vector<float> zeros(4096, 0.0f), negativeZeros(4096, -0.0f);
  // This reference is held while further entries are added below, so the cache must not move its
  // stored spectrograms when it grows.
  const Harness::Spectrogram& first = shared.spectrum(zeros);
  EXPECT_EQ(&shared.spectrum(std::vector<float>(4096, 0.0f)), &first);
  EXPECT_NE(&shared.spectrum(negativeZeros), &first);
  EXPECT_EQ(shared.spectrum(negativeZeros).size(), first.size());
  const std::vector<float> l = sine(440, 0.3, 4096), r = sine(440, 0.1, 4096);
  EXPECT_EQ(shared.histogram(l, r), Harness::directionalHistogram(l, r));
}

TEST(LayoutGoldenLanes, RecordedMapParsing) {
  // Lines are trimmed and keyed by the text before the first space. Blank lines and lines without
  // a space are dropped, and a repeated key keeps its last line, so "A 3" replaces "A 1 2".
  const auto map = recordedMap("  A 1 2\t\n\nnospace\nB x\n\tA 3  \n");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("A"), "A 3");
  EXPECT_EQ(map.at("B"), "B x");
  EXPECT_TRUE(recordedMap("").empty());
}

// Two renders of F1 dlg s0 agree bit for bit and reproduce the recorded dialogue rows; one
// changed recorded line costs exactly that lane.
TEST(LayoutGoldenLanes, DialogueRowsRepeatAndJudge) {
  const CaseRun a = runCase(goldenFixture("F1"), prog("dlg"), 0, true);
  // The second run skips the metrics, yet judge() still counts it as bit-identical: the repeat is
  // compared on the rendered audio, not on the full text line.
  const CaseRun b = runCase(goldenFixture("F1"), prog("dlg"), 0, false);
  ASSERT_EQ(a.figs.size(), 2u);
  EXPECT_EQ(a.figs[0].line(),
            "F1|dlg|s0|L E849AC0E7D911317 403E37461D0C764C -35.2468 0.0000 0.0000 0.173357 "
            "25.721,29.679,27.107,31.237,33.418,33.335,34.388,35.272,35.994,36.794,37.594,38.034,"
            "38.672,38.630,39.118,39.057,39.395");
  EXPECT_EQ(a.figs[1].line(),
            "F1|dlg|s0|R 58FBC09A1E3EE4F7 4030BCFE6F771E70 -37.8066 0.0000 - 0.060618 "
            "25.121,29.072,26.480,30.366,32.674,33.107,33.916,34.886,35.374,36.048,36.777,37.090,"
            "37.504,37.312,36.868,36.628,36.087");
  EXPECT_EQ(alignmentResidual({a}), 0.0);
  EXPECT_FALSE(alignmentResidual({}));

  std::map<std::string, std::string> map;
  for (const LaneFig& f : a.figs) map[f.key] = f.line();
  const H65 good = judge({a}, {b}, map, "here");
  EXPECT_TRUE(good.pass) << good.detail;
  EXPECT_NE(good.detail.find("2/2 lanes"), std::string::npos);
  EXPECT_NE(good.detail.find("second run bit-identical 2/2; finite 2/2"), std::string::npos);
  EXPECT_EQ(good.detail.find("first mismatch"), std::string::npos);

  // One extra character is enough, since the gate compares whole lines as text with no numeric
  // tolerance.
  map["F1|dlg|s0|R"] += "0";
  const H65 bad = judge({a}, {b}, map, "here");
  EXPECT_FALSE(bad.pass);
  EXPECT_EQ(bad.detail.substr(0, 9), "1/2 lanes");
  EXPECT_TRUE(bad.detail.ends_with("; first mismatch F1|dlg|s0|R")) << bad.detail;
  EXPECT_FALSE(judge({a}, {b}, {}, "here").pass);

  // The recorded block holds both rows verbatim.
  const auto recorded = recordedMap();
  // The six rooms have 28 lanes together; times five programmes and three separations that is 420.
  EXPECT_EQ(recorded.size(), 420u);
  EXPECT_EQ(recorded.at("F1|dlg|s0|L"), a.figs[0].line());
  EXPECT_EQ(recorded.at("F1|dlg|s0|R"), a.figs[1].line());
}

// One golden case per room, between them every programme and every separation: each lane's line
// (sample hash, energy bits, loudness, kurtosis, histogram distance, peak, thirds) equals its line
// in the recorded lane block. A subset of the full gate that renders in seconds, so an emulated
// run of another processor (scripts/cross.sh) holds these lanes to the same recording. Three of
// them (F1 pan s05 L and R, F3 d51 s0 C) carry denormals: on arm64 they hash differently unless
// the render flushes them to zero.
TEST(LayoutGoldenLanes, OneCasePerRoomEqualsTheRecording) {
  const std::vector<std::tuple<const char*, const char*, double>> cases = {
      {"F1", "pan", 0.5}, {"F2", "spsc", 1}, {"F3", "d51", 0},
      {"F4", "d71", 0.5}, {"F5", "dlg", 1},  {"F6", "d71", 0}};
  const auto recorded = recordedMap();
  // Shared across the cases to save repeated analysis; the test above on shared references shows
  // that this leaves every line unchanged.
  ReferenceAnalysis shared;
  size_t lanes = 0;
  for (const auto& [room, programme, sep] : cases) {
    const CaseRun run = runCase(goldenFixture(room), prog(programme), sep, true, &shared);
    ASSERT_EQ(run.figs.size(), run.lanes.size());
    for (const LaneFig& f : run.figs) {
      const auto it = recorded.find(f.key);
      ASSERT_NE(it, recorded.end()) << f.key;
      EXPECT_EQ(f.line(), it->second) << f.key;
      ++lanes;
    }
  }
  EXPECT_EQ(lanes, 28u);  // every lane of six rooms: 2 + 3 + 4 + 5 + 7 + 7
}

// A row needs one run per separation, in the order s0, s05, s1, so two runs give no row. Lane
// names come from the fixture by position, and a loudness at the -70 floor prints as a dash.
TEST(LayoutGoldenLanes, SummaryTableNeedsThreeRuns) {
  CaseRun run;
  run.fixture = goldenFixture("F1");
  run.prog = prog("dlg");
  LaneFig l, r;
  l.lufs = -23.04;
  r.lufs = -70;
  run.figs = {l, r};
  EXPECT_TRUE(summaryTable({run, run}).empty());
  const auto lines = summaryTable({run, run, run});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "    G-REG F1 dlg LUFS s0/s05/s1: L -23.0/-23.0/-23.0  R   —  /  —  /  —  ");
}

// ---- plan cases ----

TEST(LayoutGoldenPlans, CasesKeyedInOrder) {
  const auto cases = planCases();
  ASSERT_EQ(cases.size(), 30u);
  // Each room contributes five cases: tap2 at all three separations, then tap6 and tap8 at
  // separation 1 only. Six rooms give 30.
  const char* first[] = {"F1|tap2|s0", "F1|tap2|s05", "F1|tap2|s1", "F1|tap6|s1", "F1|tap8|s1"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(cases[i].key, first[i]);
  EXPECT_EQ(cases.back().key, "F6|tap8|s1");
  const auto extras = planCasesExtra();
  ASSERT_EQ(extras.size(), 5u);
  EXPECT_EQ(extras[0].key, "F2|tap2|s1|fail-C");
  EXPECT_EQ(extras[0].failed, std::set<std::string>{"C"});
  EXPECT_EQ(extras[2].ambience, 1);
  EXPECT_TRUE(extras[3].presence);
  EXPECT_TRUE(extras[4].comp);
}

TEST(LayoutGoldenPlans, SnapshotsRepeatAndExtrasCount) {
  const auto extras = planCasesExtra();
  const auto cases = planCases();
  EXPECT_EQ(planSnapshot(cases[0]), planSnapshot(cases[0]));
  // With five cases per room, index 17 is 3 × 5 + 2, F4's tap2 at s1, and 27 is the same case of
  // F6. Reordering planCases() would shift both. Ambience changes only numeric values, while
  // presence also adds numeric fields.
  const LayoutPlanSnapshot f4 = planSnapshot(cases[17]), amb = planSnapshot(extras[2]);
  ASSERT_EQ(cases[17].key, "F4|tap2|s1");
  EXPECT_EQ(amb.numericFields, f4.numericFields);
  EXPECT_EQ(amb.text, f4.text);
  EXPECT_NE(amb.numeric, f4.numeric);
  const LayoutPlanSnapshot f6 = planSnapshot(cases[27]), presence = planSnapshot(extras[3]);
  EXPECT_GT(presence.numericFields, f6.numericFields);
  EXPECT_EQ(planLine("k", f6).substr(0, 2), "k ");
}

// The "uid#index" label is cut to 10 characters as a whole, so a long uid loses its index. Four
// spaces, 18 characters of flags and 18 columns of 7 follow, so the first weight starts at 32.
// Decimals shrink for larger values (0.2500, -12.500), and negative zero prints as plain 0.
TEST(LayoutGoldenPlans, WeightTableFields) {
  LayoutPlanSnapshot s;
  LayoutPlanRow row;
  row.uid = "averylonguid";
  row.index = 3;
  row.weights[0] = 0.25f;
  row.weights[1] = -0.0f;
  row.weights[2] = -12.5f;
  s.rows.push_back(row);
  LayoutPlanRow flagged;
  flagged.uid = "L";
  flagged.flags[0] = flagged.flags[8] = true;
  s.rows.push_back(flagged);
  // Positional initialisation in member order, which differs from the printed order: ambience 0.5
  // comes third here and the delay of 7 follows the flags. A member inserted into the struct would
  // shift these values.
  s.devices.push_back(LayoutDevRow{"L", 2, 0.5f, true, false, false, false, true, 7, 1, 0.25f, 0, 0});
  s.folds = {"a", "b"};
  const auto lines = weightTable(s);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(0, 39), "channel       flags             gain   ");
  EXPECT_EQ(lines[0].size(), 10u + 4 + 18 + 18 * 7);
  EXPECT_EQ(lines[1].substr(0, 32), "averylongu    " + std::string(18, ' '));
  EXPECT_EQ(lines[1].substr(32, 21), "0.2500 0      -12.500");
  EXPECT_EQ(lines[2].substr(0, 32), "L#0           L+cf              ");
  EXPECT_EQ(lines[3],
            "    device L: offset 2, delay 7 smp, HP yes, HP-low no, presence no, ambience 0.500, "
            "duck no, keep-alive yes, sub shelf 1.000, centre 0.250, exciter 0.000, bleed 0.000");
  EXPECT_EQ(lines[4], "    folds: a; b");
}

}  // namespace
