#include "evaluation/rendereval/CrossfadeEval.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "render/LayoutEngageRamp.hpp"

namespace {

using namespace CrossfadeEval;

X withLanes(std::vector<std::string> keys, std::vector<std::vector<float>> lanes) {
  X x;
  x.laneKeys = std::move(keys);
  x.lanes = std::move(lanes);
  return x;
}

TEST(CrossfadeEval, GlideLengthAndContinuityBound) {
  EXPECT_EQ(glideLength(), 34560);
  EXPECT_EQ(glideLength() / 256, 135);
  EXPECT_NEAR(continuityBound(), 2.9035e-5, 5e-10);
  EXPECT_EQ(continuityBound(), 1.0 / 34560.0 + 1e-7);
}

TEST(CrossfadeEval, RowsMeasureStepsAgainstTheirFloor) {
  // Lane "A#0" steps by 0.5 at sample 1, then by 0.25 at sample 3.
  X x = withLanes({"A#0", "B#0"}, {{0, 0.5f, 0.5f, 0.75f, 0.75f}, {0, 0, 0}});
  struct Case {
    const char* name;
    Window w;
    std::vector<std::string> keys;  // lanes that get a row
    float worstA;
  };
  const Case cases[] = {
      {"window from 0 measures from sample 1", {0, 5}, {"A#0"}, 0.5f},
      {"one-sample window", {0, 1}, {"A#0", "B#0"}, 0.0f},
      {"window past sample 1", {2, 5}, {"A#0"}, 0.25f},
      {"both lanes long enough", {0, 3}, {"A#0", "B#0"}, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = rows(x, nullptr, c.w, {}, {}, {}, "", everyLane);
    ASSERT_EQ(rs.size(), c.keys.size());
    for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].lane, c.keys[i]);
    EXPECT_EQ(rs[0].worst, c.worstA);
    EXPECT_TRUE(std::isnan(rs[0].still));
  }

  // Amplitudes and pole make the floor; a lane missing from the dictionaries has pole alone.
  Amps aS{{"A#0", 0.5}}, aE{{"A#0", 1.0}}, pole{{"A#0", 0.01}, {"B#0", 0.02}};
  auto rs = rows(x, nullptr, {0, 3}, aS, aE, pole, "why", everyLane);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_DOUBLE_EQ(rs[0].slope, 1.0 * 0.05759586531581288);
  EXPECT_DOUBLE_EQ(rs[0].ramp, 1.5 / 34560);
  EXPECT_DOUBLE_EQ(rs[0].floor, rs[0].slope + rs[0].ramp + 0.01);
  EXPECT_EQ(rs[1].floor, 0.02);
  EXPECT_EQ(rs[1].aS, 0.0);
  EXPECT_EQ(rs[1].why, "why");
  EXPECT_FALSE(rs[0].within());  // 0.5 above ≈ 0.068
  EXPECT_TRUE(rs[1].within());

  // A still render: a shorter lane is clamped, a missing key gives NaN and the row stays.
  X still = withLanes({"A#0"}, {{0, 0.125f, 0.125f}});
  rs = rows(x, &still, {0, 5}, {}, {}, {}, "", everyLane);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].still, 0.125f);
  X other = withLanes({"Z#0"}, {{0, 1, 2, 3, 4}});
  rs = rows(x, &other, {0, 5}, {}, {}, {}, "", everyLane);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(std::isnan(rs[0].still));
}

TEST(CrossfadeEval, WithinAndPredicates) {
  ZRow r;
  r.worst = 0.25f;
  r.floor = 0.25;
  EXPECT_TRUE(r.within());  // equal is within
  r.floor = 0.2499;
  EXPECT_FALSE(r.within());
  r.asserted = false;
  EXPECT_TRUE(r.within());
  r.asserted = true;
  r.floor = NAN;
  EXPECT_FALSE(r.within());
  r.floor = 1;
  r.worst = NAN;
  EXPECT_FALSE(r.within());

  auto j2 = devicesOf({"D1", "D2"});
  EXPECT_TRUE(j2("D1#0"));
  EXPECT_TRUE(j2("D2#3"));
  EXPECT_FALSE(j2("D12#0"));
  EXPECT_FALSE(j2("L3#0"));
  EXPECT_TRUE(l3Flag(true)("L3#0"));
  EXPECT_FALSE(l3Flag(false)("L3#0"));
  EXPECT_TRUE(l3Flag(false)("L30#0"));

  EXPECT_FALSE(worstRatio({}).has_value());
  ZRow a, b;
  a.worst = 1;
  a.floor = 2;
  b.worst = 3;
  b.floor = 2;
  EXPECT_DOUBLE_EQ(*worstRatio({a, b}), 1.5);
}

TEST(CrossfadeEval, AmplitudesOfLanesAndDifferences) {
  X a = withLanes({"A#0", "B#0"}, {{1, -1, 1, -1}, {0.5f, 0.5f}});
  X b = withLanes({"A#0"}, {{0, 0, 0, 0, 0, 0}});
  Amps m = amps(a, {0, 4});
  EXPECT_DOUBLE_EQ(m["A#0"], std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(m["B#0"], 0.5 * std::sqrt(2.0));  // clipped to its two samples
  m = amps(a, {2, 10});
  EXPECT_EQ(m.at("B#0"), 0.0);  // beyond the lane's end
  EXPECT_DOUBLE_EQ(m.at("A#0"), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(ampDiff(a, b, "A#0", {-3, 100}), std::sqrt(2.0));
  EXPECT_EQ(ampDiff(a, b, "B#0", {0, 2}), 0.0);
  EXPECT_EQ(ampDiff(a, b, "A#0", {4, 8}), 0.0);
}

TEST(CrossfadeEval, TraceCheckJudgesStepsAndDirection) {
  // Flat.
  {
    auto r = traceCheck(std::vector<float>(2048, 0.5f), {0, 2048});
    EXPECT_TRUE(r.cont);
    EXPECT_TRUE(r.mono);
    EXPECT_EQ(r.maxStep, 0.0);
    EXPECT_TRUE(r.reversals.empty());
  }
  // A rise and fall inside one call.
  {
    std::vector<float> e(1024, 0);
    e[100] = 1e-5f;
    e[101] = 2e-5f;
    e[102] = 1e-5f;
    auto r = traceCheck(e, {0, 512});
    EXPECT_TRUE(r.cont);
    EXPECT_FALSE(r.mono);
    ASSERT_EQ(r.reversals.size(), 1u);
    EXPECT_EQ(r.reversals[0].at, 102);
    EXPECT_EQ(r.reversals[0].e, 2e-5f);
  }
  // A turn on a call boundary: a reversal, still monotone within every call.
  {
    std::vector<float> e(1024, 0);
    for (int j = 1; j < 512; ++j) e[j] = float(j) * 1e-6f;
    for (int j = 512; j < 1024; ++j) e[j] = e[511] - float(j - 511) * 1e-6f;
    auto r = traceCheck(e, {0, 1024});
    EXPECT_TRUE(r.cont);
    EXPECT_TRUE(r.mono);
    ASSERT_EQ(r.reversals.size(), 1u);
    EXPECT_EQ(r.reversals[0].at, 512);
    EXPECT_EQ(r.reversals[0].e, e[511]);
  }
  // A step above the glide's own.
  {
    auto r = traceCheck({0, 0, 1e-3f}, {0, 3});
    EXPECT_FALSE(r.cont);
    EXPECT_NEAR(r.maxStep, 1e-3, 1e-9);
  }
  // An empty trace.
  EXPECT_TRUE(traceCheck({}, {0, 10}).reversals.empty());
}

TEST(CrossfadeEval, TraceCheckStepOfExactlyTheBoundIsContinuous) {
  // Find a pair of floats whose double difference is the bound or just under it, and check the
  // smallest step above it breaks continuity.
  const double bound = continuityBound();
  float a = 0.5f;
  float b = float(0.5 + bound);
  while (double(b) - double(a) > bound) b = std::nextafter(b, 0.0f);
  EXPECT_TRUE(traceCheck({a, b}, {0, 2}).cont);
  float c = std::nextafter(b, 1.0f);
  EXPECT_FALSE(traceCheck({a, c}, {0, 2}).cont);
}

uint64_t rec(bool from, bool to, uint64_t start) {
  LayoutEngageRamp r;
  r.exists = true;
  r.fromEngaged = from;
  r.toEngaged = to;
  r.startBlock = start;
  return r.word();
}

TEST(CrossfadeEval, RecordCheckFollowsTheExpectedTransitions) {
  X x;
  x.counters = {10, 11, 12, 13, 14, 15, 16, 17};
  // Engage at call 2, disengage at call 5.
  x.rampRec = {0, 0, rec(false, true, 12), rec(false, true, 12), rec(false, true, 12),
               rec(true, false, 15), rec(true, false, 15), rec(true, false, 15)};
  const std::string head = "the exported transition record (/state layout_glide_from / _to / _start_block): ";

  auto r = recordCheck(x, {0, 8}, {{2, false, true}, {5, true, false}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.line, head +
                        "shipped → engaged from block 12 (the call from input 1024), then "
                        "engaged → shipped from block 15 (the call from input 2560), changing "
                        "exactly there and held between and after: yes");

  // Held wrongly: call 6 loses the record.
  X lost = x;
  lost.rampRec[6] = 0;
  r = recordCheck(lost, {0, 8}, {{2, false, true}, {5, true, false}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.line.ends_with(": NO"));

  // Already showing the transition one call early fails; an absent or different record passes.
  X early = x;
  early.rampRec[1] = rec(false, true, 12);
  EXPECT_FALSE(recordCheck(early, {0, 8}, {{2, false, true}}).ok);
  early.rampRec[1] = rec(false, true, 11);
  EXPECT_TRUE(recordCheck(early, {0, 5}, {{2, false, true}}).ok);  // another start block
  X before = x;
  before.rampRec[1] = rec(true, false, 12);
  EXPECT_TRUE(recordCheck(before, {0, 5}, {{2, false, true}}).ok);
  EXPECT_TRUE(recordCheck(x, {0, 5}, {{2, false, true}}).ok);

  // A wrong start block after k fails.
  X wrong = x;
  wrong.rampRec[3] = rec(false, true, 13);
  EXPECT_FALSE(recordCheck(wrong, {0, 5}, {{2, false, true}}).ok);

  // Not measurable.
  const RecordResult none{false, "the exported record: NOT MEASURABLE"};
  const std::vector<std::pair<Window, std::vector<Expect>>> bad = {
      {{0, 8}, {}},                   // nothing expected
      {{2, 8}, {{2, false, true}}},   // window starts at the first expected call
      {{3, 8}, {{2, false, true}}},   // or after it
      {{0, 5}, {{5, true, false}}},   // expected call at the window's end
      {{0, 100}, {{8, true, false}}}, // past the last recorded call
  };
  for (const auto& [w, e] : bad) {
    auto got = recordCheck(x, w, e);
    EXPECT_EQ(got.ok, none.ok);
    EXPECT_EQ(got.line, none.line);
  }
}

}  // namespace

namespace {

void expectRowsWithin(const ZCase& c) {
  SCOPED_TRACE(c.id);
  EXPECT_TRUE(c.valid) << c.note;
  EXPECT_FALSE(c.rows.empty());
  for (const ZRow& r : c.rows)
    EXPECT_TRUE(r.within()) << r.lane << " worst " << r.worst << " floor " << r.floor;
}

// One zipper run, shared by the checks below.
const Zip& zipRun() {
  static const Zip zip = CrossfadeEval::zipper();
  return zip;
}

const ZCase* findCase(const Zip& zip, const std::string& id) {
  for (const ZCase& c : zip.cases)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(CrossfadeEval, ZipperRunsTheCasesInOrder) {
  const Zip& zip = zipRun();
  std::vector<std::string> ids;
  for (const ZCase& c : zip.cases) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Za", "Zb", "Zc", "Zd", "Ze", "Zf", "Zi", "Zg", "Zh"}));
  EXPECT_TRUE(zip.cold.has_value());
}

// From a cold start the bus's lanes are complete after the fade's 135 hops and 31 more, so the
// glide starts at input 41,984: e is 0 on its first sample and 1 exactly N samples later.
TEST(CrossfadeEval, ZaEngagesInOneGlideOfN) {
  Zip zip;
  caseZa(zip);
  ASSERT_EQ(zip.cases.size(), 1u);
  expectRowsWithin(zip.cases[0]);
  EXPECT_TRUE(zip.engageOK) << zip.engageLine;
  EXPECT_NE(zip.engageLine.find("e = 0.0 at the glide's first sample"), std::string::npos) << zip.engageLine;
  EXPECT_NE(zip.engageLine.find(" — 34560 samples after it (N = 34560)"), std::string::npos) << zip.engageLine;
}

TEST(CrossfadeEval, ZbDisengagesWithTheBusHeldUntilEIsZero) {
  const Zip& zip = zipRun();
  const ZCase* zb = findCase(zip, "Zb");
  ASSERT_NE(zb, nullptr);
  EXPECT_EQ(zb->window.lo, 71968);
  EXPECT_EQ(zb->window.hi, 108448);
  expectRowsWithin(*zb);
  EXPECT_TRUE(zip.holdOK) << zip.holdLine;
  EXPECT_TRUE(zip.shippedOK) << zip.shippedLine;
  EXPECT_NE(zip.shippedLine.find("against the plan carrying them: bit for bit; against a reference hand-cleared "
                                 "there: bit for bit"),
            std::string::npos)
      << zip.shippedLine;
  EXPECT_TRUE(zip.settleOK) << zip.settleLine;
  EXPECT_NE(zip.settleLine.find("1 (engaged) / 2 (the switch-off plan, from call 329) / 3 (the rebuild at call "),
            std::string::npos)
      << zip.settleLine;
  EXPECT_NE(zip.settleLine.find(": yes; the kernel's report echoes"), std::string::npos) << zip.settleLine;
}

TEST(CrossfadeEval, JoinDragAndFlips) {
  const Zip& zip = zipRun();
  for (const char* id : {"Zc", "Zd", "Ze", "Zf"}) {
    const ZCase* c = findCase(zip, id);
    ASSERT_NE(c, nullptr) << id;
    expectRowsWithin(*c);
  }
  ASSERT_TRUE(zip.j2Glide.has_value());
  EXPECT_NE(findCase(zip, "Zc")->note.find("the glide from input "), std::string::npos);
  ASSERT_EQ(zip.flipLines.size(), 2u);
  const std::string& ze = zip.flipLines[0];
  for (const char* part : {"): yes; monotone within every call: yes; reversals 1, at input 182784",
                           "e = 1 again by the end: yes", "engaged → shipped from block",
                           ", then shipped → engaged from block", "held between and after: yes"})
    EXPECT_NE(ze.find(part), std::string::npos) << part << "\n" << ze;
  const std::string& zf = zip.flipLines[1];
  for (const char* part : {"): yes; monotone within every call: yes; reversals 1, at input ",
                           "shipped (e = 0, plan not engaged) by the end: yes", ", then engaged → shipped"})
    EXPECT_NE(zf.find(part), std::string::npos) << part << "\n" << zf;
}

// Each glide's record starts at the call whose hops complete the bus's lanes (J2's join) or at
// the flip's call, and holds between and after.
TEST(CrossfadeEval, FlipsKeepTheirRecords) {
  const Zip& zip = zipRun();
  ASSERT_EQ(zip.flipLines.size(), 2u);
  EXPECT_TRUE(zip.flipOK) << zip.flipLines[0] << "\n" << zip.flipLines[1];
}

TEST(CrossfadeEval, RowChangesDragHalfAGlideIn) {
  const Zip& zip = zipRun();
  for (const char* id : {"Zg", "Zh"}) {
    const ZCase* c = findCase(zip, id);
    ASSERT_NE(c, nullptr) << id;
    ASSERT_FALSE(c->rows.empty()) << id;
    const std::string& note = c->note;
    const int start = std::stoi(note.substr(note.find("from input ") + 11));
    const int drag = std::stoi(note.substr(note.find("drag at input ") + 14));
    EXPECT_EQ(drag - start, 17408) << note;
    for (const ZRow& r : c->rows) {
      EXPECT_EQ(r.why, "the declared row-loss step");
      const bool l3 = r.lane.rfind("L3#", 0) == 0;
      EXPECT_EQ(r.asserted, !l3 || c->id == "Zg") << r.lane;
      if (l3 && c->id == "Zh") {
        EXPECT_EQ(r.pole, 0.0);
      }
    }
  }
}

// The race's rebuilds land 8 calls into the glide (e = 4096 / N): with the generation handshake
// the rows stay and glide out, with the generation withheld the rule on e alone drops them and
// the lanes jump. The drags land half a glide in, where L3 enters on its own entry mix.
TEST(CrossfadeEval, AttachRaceAndRowChangesMidGlide) {
  const Zip& zip = zipRun();
  for (const char* id : {"Zi", "Zg", "Zh"}) {
    const ZCase* c = findCase(zip, id);
    ASSERT_NE(c, nullptr) << id;
    expectRowsWithin(*c);
  }
  EXPECT_TRUE(zip.raceOK) << zip.raceLine;
  const std::string& zi = findCase(zip, "Zi")->note;
  const std::size_t p = zi.find(" with e = ");
  ASSERT_NE(p, std::string::npos);
  const double e = std::stod(zi.substr(p + 10));
  EXPECT_GT(e, 0.1);
  EXPECT_LT(e, 0.13);
}

}  // namespace
