/*
 * Checks the evaluation's pass or fail verdict and the text that explains it. gIDOn compares plans
 * built with the switch on against recorded fingerprints, and tally compares lane figures against
 * golden ones; both leave counts and the first miss. Those results go into a GateInputs, which
 * judge turns into a verdict, a detail sentence and a table. The later tests fill GateInputs by
 * hand through passing(), so judge's rules are tried without a render. That baseline has to pass,
 * or the cases that break one condition at a time would show nothing.
 */
#include "evaluation/rendereval/LayoutRenderEvalGates.hpp"

#include <gtest/gtest.h>

#include "evaluation/TextChecks.hpp"
#include "evaluation/layout/LayoutGoldenPlans.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

namespace {

using namespace LayoutRenderEval;

TEST(LayoutRenderEvalGates, DrawnTwins) {
  const std::vector<DrawnTwin> list = canonDrawn();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].drawn.id, "F1d");
  EXPECT_EQ(list[0].twin, "F1");
  EXPECT_EQ(list[1].drawn.id, "F2d");
  EXPECT_EQ(list[1].twin, "F2");
  EXPECT_EQ(list[2].drawn.id, "F6d");
  EXPECT_EQ(list[2].twin, "F6");
}

// The switch-on plans against the recorded blocks, then with one key missing from the block.
TEST(LayoutRenderEvalGates, GIDOnMatchesAndNamesTheFirstMiss) {
  const GIDOn g = gIDOn();
  // 35 canonical cases and 15 drawn ones are counted apart; passing() repeats these totals, so a
  // new fixture case has to be carried over there as well.
  EXPECT_EQ(g.total, 35);
  EXPECT_EQ(g.fullMatch, 35);
  EXPECT_EQ(g.oldMatch, 35);
  EXPECT_EQ(g.notEngaged, 35);
  EXPECT_EQ(g.drawnTotal, 15);
  EXPECT_EQ(g.drawnMatch, 15);
  EXPECT_FALSE(g.firstMiss) << *g.firstMiss;

  auto map = LayoutGolden::recordedPlanMap(false);
  map.erase("F3|tap2|s05");
  // The key is gone from the first map only, yet both counts are expected to drop to 34: a case
  // without its key there loses the match on the full and on the older field set.
  const GIDOn miss = gIDOn(map, LayoutGolden::recordedPlanMap(true));
  EXPECT_EQ(miss.fullMatch, 34);
  EXPECT_EQ(miss.oldMatch, 34);
  ASSERT_TRUE(miss.firstMiss);
  EXPECT_EQ(*miss.firstMiss, "F3|tap2|s05");

  // Only gid is filled in and the other inputs keep their defaults, so what this part pins down is
  // the wording: the 34/35 counts at the front and the missed key at the very end.
  GateInputs in;
  in.gid = miss;
  const GateResult r = judge(in);
  EXPECT_FALSE(r.pass);
  EXPECT_TRUE(r.detail.starts_with("G-ID switch on, canonical fixtures: 34/35 plans equal the recorded fingerprints "
                                   "(full field set 34/35, pre-part-2 field set 34/35; not engaged 35/35;"))
      << r.detail;
  EXPECT_TRUE(r.detail.ends_with("; G-ID first mismatch F3|tap2|s05")) << r.detail;

  // A drawn case whose twin key is missing names the drawn room.
  auto noF1 = LayoutGolden::recordedPlanMap(false);
  const std::string f1 = noF1.at("F1|tap2|s0");
  noF1.erase("F1|tap2|s0");
  // The fingerprint goes back under another key, so the map keeps its size and still holds the
  // value. The match must therefore go by key, and the drawn twin, looked up through F1's key,
  // falls out as well.
  noF1["F1|tap2|s0x"] = f1;
  const GIDOn drawn = gIDOn(noF1, LayoutGolden::recordedPlanMap(true));
  EXPECT_EQ(drawn.drawnMatch, 14);
  EXPECT_EQ(*drawn.firstMiss, "F1|tap2|s0");
}

// Sets the key, hash and energy and leaves the other fields at their defaults, as the tally test
// varies nothing else.
LayoutGolden::LaneFig fig(const std::string& key, uint64_t hash, double energy) {
  LayoutGolden::LaneFig f;
  f.key = key;
  f.hash = hash;
  f.energy = energy;
  return f;
}

TEST(LayoutRenderEvalGates, GREGTallyByHashAndEnergyBits) {
  const std::map<std::string, LayoutGolden::LaneFig> golden = {
      {"F1|dlg|s1|L", fig("F1|dlg|s1|L", 1, 0.5)}, {"F1|dlg|s1|R", fig("F1|dlg|s1|R", 2, 0.25)}};
  GREGOn g;
  tally(g, golden, {fig("F1|dlg|s1|L", 1, 0.5), fig("F1|dlg|s1|R", 2, 0.25)}, std::nullopt);
  // Without a drawn id the lanes go to total and matched; with one they go to drawnTotal and
  // drawnMatched. The same g is passed to all three calls, so the counts add up.
  EXPECT_EQ(g.total, 2);
  EXPECT_EQ(g.matched, 2);
  EXPECT_FALSE(g.firstMiss);

  // A drawn lane differing from its twin's golden (energy bits only): one short, named by the drawn id.
  tally(g, golden, {fig("F1|dlg|s1|L", 1, 0.5), fig("F1|dlg|s1|R", 2, std::nextafter(0.25, 1.0))}, "F1d");
  EXPECT_EQ(g.drawnTotal, 2);
  // The hash is equal and the energy is one representable step above 0.25, so a comparison with
  // any tolerance would wrongly count this lane as matched.
  EXPECT_EQ(g.drawnMatched, 1);
  ASSERT_TRUE(g.firstMiss);
  EXPECT_EQ(*g.firstMiss, "F1d vs F1|dlg|s1|R");

  // An earlier miss is kept; a key without a golden figure is a miss.
  tally(g, golden, {fig("F9|dlg|s1|L", 1, 0.5)}, std::nullopt);
  // The third call adds one lane to the 2 already counted and matches none, so total is 3 while
  // matched stays at 2.
  EXPECT_EQ(g.total, 3);
  EXPECT_EQ(g.matched, 2);
  EXPECT_EQ(*g.firstMiss, "F1d vs F1|dlg|s1|R");

  GateInputs in;
  in.greg = g;
  EXPECT_TRUE(judge(in).detail.ends_with("; G-REG first mismatch F1d vs F1|dlg|s1|R"));
}

// Uses the floor as the slope too, so a row is described by its worst step, its floor and whether
// its device is joining.
Glide::Row glideRow(const char* lane, float worst, double floor, bool joining) {
  Glide::Row r;
  r.lane = lane;
  r.worst = worst;
  r.floor = floor;
  r.slope = floor;
  r.joining = joining;
  return r;
}

// Inputs on which every condition holds.
GateInputs passing() {
  GateInputs in;
  // The four 35s and the two 15s are positional; a field added to GIDOn or GREGOn shifts these
  // lists.
  in.gid = {35, 35, 35, 35, 15, 15, std::nullopt};
  in.greg = {420, 420, 60, 60, false, std::nullopt};
  in.add.lanes = 4;
  in.add.identical = 3;
  in.add.retired = 1;
  in.add.flips = {"J2 no→yes", "J7 no→yes"};
  in.add.lines = {"add line"};
  in.b2.liveChecked = 2;
  in.b2.liveIdentical = 2;
  // Of these three lines only the last reaches the table; the heading with dashes and the indented
  // detail are left out.
  in.b2.lines = {"--- part", "  detail", "b2 line"};
  in.b2.j2 = {{"L", 1.3}, {"C", -0.65}};
  // j2One is left unset on purpose of the text check below: the hand-off prints as 0.164 s and the
  // end of the ramp as "never".
  in.b2.j2HandOff = 0.164;
  in.cont.differsAtC1 = 0.1;
  in.pairsClosed = 6;
  in.r5.engaged = in.r4.engaged = true;
  in.lf = {10, 10, true};
  in.conv.ok = true;
  in.conv.headline = "conversion headline";
  in.gdir.headline = "gdir headline";
  Glide g;
  g.id = "G1";
  g.engagedBefore = g.engagedAfter = true;
  g.rows = {glideRow("L#0", 0.1f, 0.2, false), glideRow("J#0", 5.0f, 0.2, true)};
  in.glides = {g};
  return in;
}

TEST(LayoutRenderEvalGates, JudgeConditionsDetailAndTable) {
  GateInputs in = passing();
  GateResult r = judge(in);
  EXPECT_TRUE(r.pass) << r.detail;  // the joining lane above its floor does not fail the glide
  EXPECT_TRUE(contains(r.detail, "G-REG switch on: 420/420 golden lanes bit for bit (hash of every sample + energy bits "
                                 "vs H65's run), drawn canonical rooms 60/60 lanes equal their twins' goldens, no plan "
                                 "engaged: yes; "));
  EXPECT_TRUE(contains(r.detail, "which runs from 0.164 s to e = 1 within the call ending never after the join): L "
                                 "+1.30 dB, C -0.65 dB — the existing devices'"));
  EXPECT_TRUE(contains(r.detail, "engaged-flag identity (flips only on the gate-opening joins J2 and J7, false → true; "
                                 "never true → false on a join): yes; "));
  EXPECT_TRUE(contains(r.detail, "1/1 transitions with every existing lane's worst step within the sine's slope "
                                 "bound plus two 5 ms glide steps and 1e-5: yes; "));
  EXPECT_TRUE(r.detail.ends_with("PRINTED: gdir headline. H-add, the zipper, the timelines, DSP-class parity, the C2 "
                                 "table, the constants and cost: RENDER_EVAL=1"))
      << r.detail;
  EXPECT_EQ(r.table, (std::vector<std::string>{"    add line", "    b2 line"}));

  // A non-joining lane above its floor fails the glide and lists it.
  in.glides[0].rows[0].worst = 0.3f;
  // 0.3 against a floor of 0.2 on a lane that was already there turns the count to 0/1 and adds
  // the glide's lines to the two table lines.
  r = judge(in);
  EXPECT_FALSE(r.pass);
  EXPECT_TRUE(contains(r.detail, "0/1 transitions")) << r.detail;
  EXPECT_GT(r.table.size(), 2u);

  // Each other condition decides on its own.
  std::vector<std::pair<const char*, std::function<void(GateInputs&)>>> breaks = {
      {"G-ID old", [](GateInputs& i) { i.gid.oldMatch = 34; }},
      {"G-ID drawn", [](GateInputs& i) { i.gid.drawnMatch = 14; }},
      {"G-REG total", [](GateInputs& i) { i.greg.total = i.greg.matched = 419; }},
      {"G-REG engaged", [](GateInputs& i) { i.greg.anyEngaged = true; }},
      {"continuity", [](GateInputs& i) { i.cont.c0Worst = 2e-6; }},
      {"pairs", [](GateInputs& i) { i.pairsClosed = 5; }},
      {"R4", [](GateInputs& i) { i.r4.engaged = false; }},
      {"LF", [](GateInputs& i) { i.lf.changed = 9; }},
      {"flips", [](GateInputs& i) { i.add.flips = {"J2 no→yes"}; }},
      {"B2", [](GateInputs& i) { i.b2.liveBad = {"J3:L"}; }},
      {"conversion", [](GateInputs& i) { i.conv.ok = false; }},
  };
  // Each case starts from a fresh passing(), so one broken condition alone must turn the verdict.
  // The G-REG case sets total and matched both to 419, which shows that equal counts are not
  // enough: the expected number of lanes counts too. In the flips case one of the two expected
  // joins is absent, so the list has to be complete.
  for (const auto& [name, apply] : breaks) {
    GateInputs b = passing();
    apply(b);
    EXPECT_FALSE(judge(b).pass) << name;
  }
  GateInputs f = passing();
  f.add.flips = {"J2 no→yes"};
  EXPECT_TRUE(contains(judge(f).detail, "never true → false on a join): NO: J2 no→yes; "));
}

}  // namespace
