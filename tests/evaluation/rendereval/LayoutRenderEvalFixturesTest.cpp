// The layout-renderer evaluation's fixtures, inputs, helpers and constants section.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"
#include "render/LayoutDecision.hpp"

namespace {

using namespace LayoutRenderEval;

// Compares bit patterns, not values, so −0 and +0 count as different and a NaN matches only the
// same NaN pattern. The length check comes first because the loop indexes b by a's size.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(LayoutRenderEvalFixtures, RoomsAndJoins) {
  EXPECT_NEAR(a16, LayoutLaw::a16(), 1e-12);
  EXPECT_EQ(five().name, "{L −30°, L2 −16.10°, C 0°, R2 +16.10°, R +30°}");
  EXPECT_EQ(four().name, "{L −30°, L2 −16.10°, R2 +16.10°, R +30°} (no C)");
  EXPECT_EQ(four().devs.size(), 4u);
  // Exact equality holds only while the room takes its angle from a16 itself; the tolerance of
  // 1e-12 above is just for a16 against the law's own computation.
  EXPECT_EQ(*five().devs[1].azimuthDeg, -a16);

  ASSERT_EQ(pairs().size(), 6u);
  EXPECT_EQ(pairs()[5].devs[0].chans, (std::vector<std::vector<Role>>{{Role::L}, {Role::R}}));

  const Fix f6 = f6d();
  ASSERT_EQ(f6.devs.size(), 3u);
  EXPECT_EQ(f6.devs[0].tuneFLo, 50);
  EXPECT_EQ(*f6.devs[0].azimuthDeg, 1.2);
  EXPECT_FALSE(f6.devs[1].azimuthDeg);
  EXPECT_FALSE(f6.devs[2].azimuthDeg);
  EXPECT_EQ(f6.devs[2].tuneFLo, 120);

  const std::vector<Join> list = joins();
  ASSERT_EQ(list.size(), 7u);
  // Position and id are tied: list[i] is J(i+1), which is why index 4 below stands for J5 and
  // index 6 for J7.
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, "J" + std::to_string(i + 1));
    EXPECT_FALSE(list[i].force);
  }
  // J5's joiner has one channel with no role.
  ASSERT_EQ(list[4].join.size(), 1u);
  EXPECT_EQ(list[4].join[0].chans, std::vector<std::vector<Role>>{{}});
  EXPECT_EQ(list[6].name, "inner fronts ±16.10° join the canonical pair {L −30°, R +30°} (no C) → R4");
}

TEST(LayoutRenderEvalFixtures, SineInput) {
  const LayoutInput centre = sineInput(2, 0);
  ASSERT_EQ(centre.chans.size(), 2u);
  EXPECT_EQ(centre.chans[0].size(), 96000u);
  EXPECT_TRUE(sameBits(centre.chans[0], centre.chans[1]));
  // Sample 30 sits near the sine's crest: 440 · 30 / 48000 = 0.275 of a cycle, sin 99° ≈ 0.988, so
  // the unpanned value is about 0.247. The centre gain cos 45° brings it to about 0.175. With the
  // gain at 1 for the full left pan below, the same sample clears the 0.2 bound.
  EXPECT_FLOAT_EQ(centre.chans[0][30], float(std::cos(M_PI / 4)) * float(0.25 * std::sin(2 * M_PI * 440 * 30 / 48000.0)));

  const LayoutInput left = sineInput(2, 45);
  for (float x : left.chans[1]) ASSERT_EQ(x, 0.0f);  // ±0: the sine's sign times a zero gain
  EXPECT_GT(std::fabs(left.chans[0][30]), 0.2f);

  // Angles past ±45° are held at the edge: −60 must give the very bits of −45 in both channels,
  // with no gain folding back or changing sign.
  const LayoutInput beyond = sineInput(2, -60), right = sineInput(2, -45);
  EXPECT_TRUE(sameBits(beyond.chans[0], right.chans[0]));
  EXPECT_TRUE(sameBits(beyond.chans[1], right.chans[1]));

  // 0.00001 s at 48000 Hz is 0.48 of a frame. The channels still exist, each with no samples, so
  // chans[0] may be indexed.
  EXPECT_EQ(sineInput(0.00001, 10).chans[0].size(), 0u);  // truncated to 0 frames
}

TEST(LayoutRenderEvalFixtures, LeadAndProgramme) {
  LayoutInput in;
  in.chans = {{1, 2, 3}, {4, 5, 6}};
  const LayoutInput led = withLead(in);
  ASSERT_EQ(led.chans.size(), 2u);
  for (const auto& c : led.chans) {
    // The lead is 72000 samples, 1.5 s at 48000 Hz, put ahead of the 3 input samples. The zeros
    // are checked by pattern, so a −0 in the lead would fail, and the last input sample must land
    // at index 72002.
    ASSERT_EQ(c.size(), 72003u);
    for (int i = 0; i < 72000; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(c[size_t(i)]), 0u);
  }
  EXPECT_EQ(led.chans[1][72002], 6.0f);
  EXPECT_TRUE(withLead(LayoutInput{}).chans.empty());

  const LayoutInput dlg = programme("dlg");
  const LayoutInput raw = LayoutGolden::programmes()[0].input;
  ASSERT_EQ(dlg.chans.size(), raw.chans.size());
  // programme() hands back the golden input with the lead already in front, so a caller that adds
  // withLead again would have 3 s of silence. An unknown name gives an input without channels
  // instead of an error.
  EXPECT_EQ(dlg.frames(), raw.frames() + 72000);
  EXPECT_TRUE(programme("nope").chans.empty());
}

TEST(LayoutRenderEvalFixtures, BitDiff) {
  const std::vector<std::vector<float>> a = {std::vector<float>(10, 0.5f), std::vector<float>(10, 0.25f)};
  BitDiff same = bitDiff(a, a);
  EXPECT_FALSE(same.first);
  EXPECT_EQ(same.max, 0);

  auto b = a;
  b[1][7] = 0.75f;
  b[0][3] = 0.0f;
  // Both edits move a sample by exactly 0.5 (0.25 to 0.75 in lane 1, 0.5 to 0 in lane 0), values a
  // float holds exactly, so max can be compared with ==. The expected first is 3, the lower of the
  // indices 3 and 7.
  const BitDiff d = bitDiff(a, b);
  ASSERT_TRUE(d.first);
  EXPECT_EQ(*d.first, 3);
  EXPECT_EQ(d.max, 0.5);

  // −0 and +0 differ by their patterns; a shorter lane compares only its length.
  const BitDiff zeros = bitDiff({{0.0f, 1.0f}}, {{-0.0f, 1.0f, 9.0f}});
  ASSERT_TRUE(zeros.first);
  EXPECT_EQ(*zeros.first, 0);
  // The patterns differ while the values are equal, so max stays 0 although first is set. Identity
  // therefore has to be read from first, not from max.
  EXPECT_EQ(zeros.max, 0);
  EXPECT_FALSE(bitDiff({{1.0f, 2.0f}}, {{1.0f, 2.0f, 3.0f}}).first);

  // Two lanes against three: first is 0 whatever the samples.
  auto three = a;
  three.push_back(std::vector<float>(10, 0));
  const BitDiff counts = bitDiff(a, three);
  ASSERT_TRUE(counts.first);
  EXPECT_EQ(*counts.first, 0);
}

TEST(LayoutRenderEvalFixtures, FmtV) {
  EXPECT_EQ(fmtV({1, 0.5}, "%.3f"), "(1.000, 0.500)");
  EXPECT_EQ(fmtV({}, "%.3f"), "()");
}

TEST(LayoutRenderEvalFixtures, ConstantsSection) {
  const std::vector<std::string> k = constantsLines();
  // The lines are addressed by index from here on, so a line inserted or moved in constantsLines()
  // shifts every check after it.
  ASSERT_EQ(k.size(), 13u);
  EXPECT_TRUE(k[0].starts_with("5 ms one-pole: a built plan's gainA 0.99"));
  EXPECT_NE(k[0].find("(τ = 5.000 ms)"), std::string::npos);
  EXPECT_NE(k[1].find("e linear over 34560 samples = 135 hops × 256 = 0.720 s at 48000 Hz"), std::string::npos);
  EXPECT_NE(k[2].find("snaps to 1 above 0.99999 (ramp in from 0: "), std::string::npos);
  EXPECT_TRUE(k[3].starts_with("weights and routing glides: snap within 1e-04 of the target"));
  EXPECT_NE(k[4].find("fade-in 135 hops = 0.720 s, fade-out (to below 0.001) 135 hops = 0.720 s"), std::string::npos);
  // The last of the 32 hops shares its count with the fade's end, hence the −1: 166 hops · 256 =
  // 42496 samples, which is 0.885 s.
  EXPECT_NE(k[4].find("bus wait from a cold start = 135 + 32 − 1 = 166 hops = 0.885 s"), std::string::npos);
  EXPECT_TRUE(k[5].starts_with("bus hold: none (")) << k[5];
  EXPECT_NE(k[5].find("32 whole hops = 0.171 s"), std::string::npos) << k[5];
  EXPECT_NE(k[2].find("at a glide's start follows e from its first sample"), std::string::npos) << k[2];
  EXPECT_NE(k[2].find("mid-glide ramps in on its own entry mix"), std::string::npos) << k[2];
  EXPECT_TRUE(k[5].ends_with("then waits the 32 whole hops = 0.171 s")) << k[5];
  // The cold start: the bus's fade climbs 135 hops, then the lanes need 32 whole hops at 1, so
  // the glide begins in the call holding hop 166 (41,984 = 82 × 512) and ends N later.
  EXPECT_EQ(k[6],
            "measured (R5 from a cold start, no lead, 512-frame calls): the glide's first block (the plan engaged, the "
            "bus's lanes complete) starts at input sample 41984 (0.875 s; the bus readies inside the call that ends at "
            "0.885 s); e = 1 after the call that starts at 76288 (1.589 s)");
  // The glide starts at 41984 and runs 34560 samples, so it ends at 76544, or 1.595 s. The lead
  // takes up 72000 samples (1.5 s), which leaves 0.095 s of the glide inside the programme.
  EXPECT_NE(k[7].find("an engaged render's glide ends at 1.595 s, 0.095 s into the programme"), std::string::npos);
  EXPECT_EQ(k[8],
            "coverage gate: opens at min_k cover ≥ 1.90; once open closes below 1.70 (a lone C device's cover_0 = "
            "2(1 − |t|) reaches 1.90 at |t| = 0.050, 1.65°, and 1.70 at |t| = 0.150, 4.95°)");
  // The entry limit is tighter than the exit limit, as with the coverage gate and the centre band:
  // a lane at 2.5° keeps whichever state the room already had, so small moves around one limit do
  // not toggle the rule.
  EXPECT_EQ(k[9], "canonical rule: in when every sounding front lane is within 2.0° of 0°/±30°; once canonical, out only beyond 3.0°");
  EXPECT_EQ(k[10], "centre band (Q9's centre device, S0 only at 2): in at |t| < 0.05 (1.654°); once in, out at |t| ≥ 0.10 (3.304°)");
  EXPECT_EQ(k[11], "front lane: |φ| ≤ 60°; sector directions t_k = k/2 (θ = 0°, ±16.10°, ±30°)");
  EXPECT_EQ(k[12],
            "the Store: a drag reaches the engine 60 ms after it stops (trailing-edge coalescing); default YOU (0.50, "
            "0.68), autoPlace's reserved listener point (0.50, 0.72)");
}

}  // namespace
