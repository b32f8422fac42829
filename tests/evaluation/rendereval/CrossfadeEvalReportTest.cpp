/*
 * Checks the wording and the verdicts of the crossfade evaluation, mostly on results filled in by
 * hand. Renders, rows and cases go straight to the function that formats or judges them, and its
 * output is compared with expected text or a pass flag. The gate tests begin with pins, cases and
 * an allocation result that pass, then spoil one condition, so a failure points to that condition.
 * The cost test differs: it runs the real measurement with one trial and checks the form of its
 * line, not the timings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "evaluation/TextChecks.hpp"
#include "evaluation/rendereval/CrossfadeEval.hpp"

namespace {

using namespace CrossfadeEval;

// The expected figures follow from 135 hops of 256 samples: 34560 / 48000 = 0.720 s, 34560 / 44100
// = 0.784 s and 1 / 34560 = 2.894e-05. The number of lines depends on the cold render: one without
// it, three with it.
TEST(CrossfadeEval, HeadLinesGlideAndColdStart) {
  Zip zip;
  std::vector<std::string> lines = headLines(zip);
  ASSERT_EQ(lines.size(), 1u);  // no cold render: X0 alone, X2 follows it in the report
  EXPECT_EQ(lines[0],
            "X0. the glide: 34560 samples = 135 hops × 256 (the bus's sector fade-in to its snap, iterated in Float32 "
            "as the bus does) = 0.720 s at 48 kHz (0.784 s at 44.1 kHz, 0.360 s at 96 kHz: the bus's hop is in "
            "samples); e per sample 1/N = 2.894e-05; linear (e = position / N, exact at 0 and 1); one constant for "
            "engage and disengage");

  // A cold render with no flags and no trace: every search finds nothing.
  zip.cold = X{};
  lines = headLines(zip);
  // An empty render still produces its lines. A search without a hit prints never, and the time up
  // to the complete lanes prints nan because there is no call to measure to.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("X1. the cold-start timeline (R5, switch on, a cold front end, no lead; per "
                                   "512-frame call): the bus's sectors live after the call starting at never; "))
      << lines[1];
  EXPECT_TRUE(contains(lines[1], "; e = 1 first at input sample never; engaged (e = 1) after the call starting at never."));
  EXPECT_TRUE(contains(lines[1], "it is already true after the first call, nan s before the lanes are complete"));
  EXPECT_TRUE(contains(lines[2], "e = 1 would come 135 hops (0.720 s) after it"));
  EXPECT_TRUE(contains(lines[2], "(secMix: the bus's own 135-hop fade)"));
  // The e at the dip is the hop's place in the fade, 20 / 135 = 0.148.
  EXPECT_TRUE(contains(lines[2], "dips to -0.47 dB at hop 20 (e = 0.148) before it recovers")) << lines[2];

  // Flags and a trace place every time.
  X c;
  // There is one flag byte per 512-frame call, and each time comes from the first call with its
  // bit: 0x40 for live sectors at call 1, 0x80 for the finished fade at call 5, 0x02 for complete
  // lanes at call 20 and 0x10 for engaged at call 30. Call 20 starts at input 20 × 512 = 10240, or
  // 0.213 s. The zero bytes in between show that a bit need not stay set to be found.
  c.blocks = std::vector<uint8_t>(40, 0);
  c.blocks[1] = 0x40;
  c.blocks[5] = 0x40 | 0x80;
  c.blocks[20] = 0x40 | 0x80 | 0x02;
  c.blocks[30] = 0x40 | 0x80 | 0x02 | 0x10;
  c.eTrace = std::vector<float>(20000, 0.5f);
  // The trace is indexed by sample, not by call, so this hit at 15000 reads 0.312 s and falls
  // inside the call from input 14848.
  c.eTrace[15000] = 1.0f;
  zip.cold = c;
  lines = headLines(zip);
  EXPECT_TRUE(contains(lines[1], "live after the call starting at 0.011 s (the call from input 512); the bus's fade at 1 "
                                 "after the call starting at 0.053 s (the call from input 2560); the lanes complete "
                                 "(sectorsReady) and e starts at 0.213 s (the call from input 10240); e = 1 first at "
                                 "input sample 15000 (0.312 s); engaged (e = 1) after the call starting at 0.320 s "
                                 "(the call from input 15360)."))
      << lines[1];
  // Measured from the end of the first call at input 512 to the complete lanes at 10240: 9728 /
  // 48000 = 0.203 s.
  EXPECT_TRUE(contains(lines[1], "it is already true after the first call, 0.203 s before"));
}

TEST(CrossfadeEval, ZipLinesVerdictsPoleAndNote) {
  // The fields are set by position: lane, worst, slope, ramp, pole, floor, the shipped and engaged
  // amplitudes, asserted, why, still. The floor of 0.03 is deliberately not the sum of its parts,
  // so the expected text shows that the stored floor is printed and not a new sum.
  ZRow within{"A#0", 0.01f, 0.02, 1e-6, 0, 0.03, 0.1, 0.2, true, "", 0.005f};
  ZRow failing = within;
  failing.lane = "B#0";
  failing.worst = 0.05f;  // above the floor and the bare slope bound
  ZRow printed = within;
  printed.lane = "L3#0";
  printed.asserted = false;
  printed.why = "the declared row-loss step";
  printed.worst = 0.5f;  // above everything, yet no bound text
  // A pole other than 0 adds the one-pole part to the text; the two rows above have 0 and go
  // without it.
  printed.pole = 2.5e-4;
  printed.still = NAN;
  Zip zip;
  zip.cases.push_back({"Za", "one", {10, 20}, {within, failing}, true, ""});
  zip.cases.push_back({"Zh", "two", {5, 9}, {printed}, true, "a note"});
  const std::vector<std::string> lines = zipLines(zip);
  // One header for each of the two cases and one line for each of the three rows.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("Za one: window delivered 10…20; per lane: worst sample step against the floor ("))
      << lines[0];
  EXPECT_EQ(lines[1],
            "  A#0: 0.01000 ≤ 0.03000 (slope bound 0.02000, the glide's own 1.00e-06; A shipped 0.1000, engaged "
            "0.2000; the same window with nothing changing 0.00500)");
  EXPECT_EQ(lines[2],
            "  B#0: 0.05000 > FAIL 0.03000 (slope bound 0.02000, the glide's own 1.00e-06; A shipped 0.1000, engaged "
            "0.2000; the same window with nothing changing 0.00500) — above the bare slope bound");
  EXPECT_TRUE(lines[3].starts_with("Zh two: window delivered 5…9; a note; per lane:")) << lines[3];
  EXPECT_EQ(lines[4],
            "  L3#0: 0.50000 (not asserted: the declared row-loss step) vs 0.03000 (slope bound 0.02000, the glide's "
            "own 1.00e-06, the 5 ms one-pole's own 2.50e-04; A shipped 0.1000, engaged 0.2000; the same window with "
            "nothing changing nan)");
}

TEST(CrossfadeEval, GlideAndLoudnessRows) {
  // Device A: two lanes; B: one silent lane; C: a lane the reference lacks; D: too short.
  X test, ref;
  // Lanes are paired by key and not by position: D#0 is fifth here but fourth in the reference.
  test.laneKeys = {"A#0", "A#1", "B#0", "C#0", "D#0"};
  ref.laneKeys = {"A#0", "A#1", "B#0", "D#0"};
  const std::size_t len = 48000;
  auto tone = [&](float amp) {
    std::vector<float> v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = amp * std::sin(0.05f * float(i));
    return v;
  };
  test.lanes = {tone(0.2f), tone(0.2f), std::vector<float>(len, 0), tone(0.3f), tone(0.1f)};
  test.lanes[4].resize(100);
  ref.lanes = {tone(0.1f), tone(0.1f), std::vector<float>(len, 0), tone(0.1f)};
  const std::vector<std::string> uids = {"A", "B", "C", "D", "E"};

  const std::vector<std::string> e = glideRow(test, ref, uids, {0, 4800});
  // A doubled amplitude gives 20 log10(0.2 / 0.1) = +6.02 dB. Silence, a lane missing on either
  // side and a lane shorter than the window print a dash, so each device keeps its place in the
  // row.
  EXPECT_EQ(e, (std::vector<std::string>{"A +6.02", "B —", "C —", "D —", "E —"}));
  EXPECT_EQ(glideRow(test, ref, {"A"}, {10, 10}), (std::vector<std::string>{"A —"}));  // empty window
  // A window one sample too long is refused and not shortened to fit the lane.
  EXPECT_EQ(glideRow(test, ref, {"A"}, {0, int(len) + 1}), (std::vector<std::string>{"A —"}));  // past the end

  const std::vector<std::string> l = lufsRow(test, ref, uids, {0, int(len)});
  ASSERT_EQ(l.size(), 5u);
  // Loudness filtering is linear, so the doubled amplitude shows the same +6.02 here.
  EXPECT_EQ(l[0], "A +6.02");
  EXPECT_EQ(l[2], "C —");
  EXPECT_EQ(l[3], "D —");
  EXPECT_EQ(l[4], "E —");
}

// The input position is the call index times 512, here 236 × 512 = 120832, and dividing by 48000
// gives 2.517 s.
TEST(CrossfadeEval, CallLabel) {
  EXPECT_EQ(callLabel(std::nullopt), "never");
  EXPECT_EQ(callLabel(236), "2.517 s (the call from input 120832)");
}

TEST(CrossfadeEval, CostLinesOneTrialSpreadsOneValue) {
  const std::vector<std::string> lines = CrossfadeEval::costLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_TRUE(l.starts_with("X5. cost per callback (R5, sep 1, 512-frame calls = 10.67 ms of audio, the calls after "
                            "the engaged render reached e = 1; per-trial median µs, 1 alternating trials,"))
      << l;
  // Matches a group of three figures with one decimal each. With a single trial the three have to
  // be equal, whatever the machine's speed.
  const std::regex spread(R"(([0-9]+\.[0-9]) / ([0-9]+\.[0-9]) / ([0-9]+\.[0-9]))");
  int spreads = 0;
  for (auto it = std::sregex_iterator(l.begin(), l.end(), spread); it != std::sregex_iterator(); ++it, ++spreads) {
    EXPECT_EQ((*it)[1], (*it)[2]) << it->str();
    EXPECT_EQ((*it)[2], (*it)[3]) << it->str();
  }
  // Without this count the loop above would pass if the format changed and nothing matched.
  EXPECT_EQ(spreads, 5);
  // The real glide's calls: from call 169 while e falls, one glide of N samples.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(l, m, std::regex(R"(input 86528; its ([0-9]+) calls)")));
  // Input 86528 is 169 × 512. The glide fills 34560 / 512 = 67.5 calls, which integer division
  // makes 67, so at least 66 calls must have been measured.
  EXPECT_GE(std::stoi(m[1]), 34560 / 512 - 1);
}

// ---- the gate's pure parts ----

Pins goodPins() {
  // Everything not set here keeps a default that passes. The case count has no such default in
  // use: the gate wants 8, and 7 fails further down.
  Pins p;
  p.lines = {"pin line 1", "pin line 2"};
  p.cases = 8;
  return p;
}

// Slope and floor get the same value, so an asserted row that exceeds one exceeds the other as
// well, and the ratio in the gate's text is simply worst / floor.
ZRow row(const char* lane, float worst, double floor, bool asserted = true) {
  ZRow r;
  r.lane = lane;
  r.worst = worst;
  r.floor = floor;
  r.slope = floor;
  r.asserted = asserted;
  r.why = "why";
  return r;
}

// A control of 1 means the hook did see a deliberate allocation, which is what gives the zero
// counts in the line their meaning.
Alloc hookedAlloc() {
  Alloc a;
  a.hooked = true;
  a.ok = true;
  a.control = 1;
  a.lines = {"arm: 0 allocations, 0 frees in 3 calls"};
  return a;
}

TEST(CrossfadeEval, GateVerdictDetailAndTable) {
  Zip zip;
  zip.cases.push_back({"Za", "a", {0, 1}, {row("L#0", 0.5f, 1.0)}, true, ""});
  zip.cases.push_back({"Zh", "h", {0, 1}, {row("L3#0", 5.0f, 1.0, false)}, true, ""});
  Gate g = gate(goodPins(), zip, hookedAlloc());
  EXPECT_TRUE(g.pass);
  EXPECT_TRUE(g.detail.starts_with("the glide: e linear over N = 34560 samples (135 hops × 256, the bus's sector fade; "
                                   "0.720 s at 48 kHz), one constant for engage and disengage; "));
  EXPECT_TRUE(contains(g.detail, "against the engaged plan: bit for bit in 8/8;"));
  EXPECT_TRUE(contains(g.detail, ": 2/2 transitions with"));
  // Only unasserted rows: good, and its ratio is NaN.
  EXPECT_TRUE(contains(g.detail, " — Za yes (worst step / floor 0.500), Zh yes (worst step / floor nan) (Za engage"));
  EXPECT_TRUE(contains(g.detail, "Zg: no L3 row; Zh L3's worst step 5.00000 printed, not asserted, against 1.00000"));
  EXPECT_TRUE(contains(g.detail, "PRINTED: asserted lanes above the bare slope bound (the glide's own slope left out) 0 "
                                 "of 1,"));
  EXPECT_TRUE(contains(g.detail, "allocation in the callback (the malloc_logger hook, this thread; positive control 1 "
                                 "allocation(s)): arm: 0 allocations, 0 frees in 3 calls (asserted: zero in every "
                                 "arm). H71 and H72"));
  EXPECT_TRUE(g.detail.ends_with("RENDER_EVAL=1 section X"));
  ASSERT_EQ(g.table.size(), 4u);  // two pin lines, two case headers
  EXPECT_EQ(g.table[0], "    pin line 1");
  EXPECT_TRUE(g.table[2].starts_with("    Za a: window delivered"));
  EXPECT_TRUE(g.table[3].starts_with("    Zh h: window delivered"));

  // A failing row is listed and fails the case; a row within its floor is not listed.
  Zip bad = zip;
  // One bad row is enough to turn the whole case to NO, and the ratio shown becomes the larger
  // one, 2.0 / 1.0, although L#0 still passes with 0.5.
  bad.cases[0].rows.push_back(row("R#0", 2.0f, 1.0));
  g = gate(goodPins(), bad, hookedAlloc());
  EXPECT_FALSE(g.pass);
  EXPECT_TRUE(contains(g.detail, ": 1/2 transitions with"));
  EXPECT_TRUE(contains(g.detail, "Za NO (worst step / floor 2.000)"));
  // The table now holds two pin lines, the header of Za, its failing row and the header of Zh.
  // Unlike zipLines, it leaves out rows that pass.
  ASSERT_EQ(g.table.size(), 5u);
  EXPECT_TRUE(g.table[3].starts_with("      R#0: 2.00000 > FAIL 1.00000")) << g.table[3];

  // An invalid case, or one without rows, is not good.
  for (bool valid : {false, true}) {
    Zip z = zip;
    z.cases[0].valid = valid;
    if (valid) z.cases[0].rows.clear();
    EXPECT_FALSE(gate(goodPins(), z, hookedAlloc()).pass);
  }
  // Each single check decides.
  for (bool Zip::*flag : {&Zip::flipOK, &Zip::holdOK, &Zip::engageOK, &Zip::shippedOK, &Zip::raceOK, &Zip::settleOK}) {
    Zip z = zip;
    z.*flag = false;
    EXPECT_FALSE(gate(goodPins(), z, hookedAlloc()).pass);
  }
}

TEST(CrossfadeEval, GatePinsBoundsAndBits) {
  Zip zip;
  zip.cases.push_back({"Zg", "g", {0, 1}, {row("L3#0", 0.5f, 1.0)}, true, ""});
  struct Case {
    double worst0;
    bool pass;
  };
  // The limit of 1e-6 is inclusive and the next double above it fails. NaN has to fail too, which
  // a test written as worst0 > 1e-6 would let through.
  for (const Case& c : {Case{1e-6, true}, Case{std::nextafter(1e-6, 1.0), false}, Case{NAN, false}}) {
    Pins p = goodPins();
    p.worst0 = c.worst0;
    EXPECT_EQ(gate(p, zip, hookedAlloc()).pass, c.pass) << c.worst0;
  }
  Pins p = goodPins();
  // oneBits decides the verdict, and worst1 supplies the maximum that is printed. The count drops
  // to 0/8 as a whole, since there is one flag for all cases.
  p.oneBits = false;
  p.worst1 = 3.5e-3;
  Gate g = gate(p, zip, hookedAlloc());
  EXPECT_FALSE(g.pass);
  EXPECT_TRUE(contains(g.detail, "against the engaged plan: DIFFERS (max 3.50e-03) in 0/8;")) << g.detail;
  EXPECT_TRUE(contains(g.detail, "Zg L3's worst step 0.50000 ≤ 1.00000 (the sine's slope bound 1.00000, the 5 ms "
                                 "one-pole's own 0.00e+00); why; Zh: no L3 row; "));
  for (bool Pins::*flag : {&Pins::taken, &Pins::differs}) {
    Pins q = goodPins();
    q.*flag = false;
    EXPECT_FALSE(gate(q, zip, hookedAlloc()).pass);
  }
  Pins seven = goodPins();
  seven.cases = 7;
  EXPECT_FALSE(gate(seven, zip, hookedAlloc()).pass);
}

TEST(CrossfadeEval, GateAllocationOnlyWhenHooked) {
  Zip zip;
  zip.cases.push_back({"Za", "a", {0, 1}, {row("L#0", 0.5f, 1.0)}, true, ""});
  Alloc a = hookedAlloc();
  // The allocation result counts only while the hook is registered. ok stays false for the second
  // call, yet the gate passes there because hooked is false, and the text says NOT ASSERTED.
  a.ok = false;
  EXPECT_FALSE(gate(goodPins(), zip, a).pass);
  a.hooked = false;
  a.control = 0;
  const Gate g = gate(goodPins(), zip, a);
  EXPECT_TRUE(g.pass);
  EXPECT_TRUE(contains(g.detail, "the malloc_logger hook did NOT register (positive control 0): NOT ASSERTED; arm: 0 "
                                 "allocations, 0 frees in 3 calls (asserted: zero in every arm). "));
}

}  // namespace
