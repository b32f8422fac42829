// The diffuse instrument's additivity over joins and the pair allpass's step.
#include <gtest/gtest.h>

#include <algorithm>

#include "evaluation/TextChecks.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"

namespace {

// Each failure arrives as a text in planBad or liveBad, and the counters beside them show that
// something was really compared. The streamed front() is only evaluated when the expectation
// fails, so it is not reached on an empty list.
TEST(DiffuseEval, AdditivityPlanAndLive) {
  const DiffuseEval::Add a = DiffuseEval::additivity(false);
  EXPECT_TRUE(a.planBad.empty()) << a.planBad.front();
  EXPECT_TRUE(a.liveBad.empty()) << a.liveBad.front();
  EXPECT_GE(a.planLanes, 1);
  EXPECT_EQ(a.planIdentical, a.planLanes);
  EXPECT_GE(a.liveChecked, 1);
  EXPECT_EQ(a.liveIdentical, a.liveChecked);
  // An observed live lane is either compared bit for bit or belongs to a declared device; there is
  // no third group, so a lane that drops out of the comparison unannounced breaks this sum.
  EXPECT_EQ(a.liveObserved, a.liveChecked + int(a.liveDeclared.size()));

  const std::vector<LayoutRenderEval::Join> joins = DiffuseEval::joins();
  ASSERT_EQ(joins.size(), 14u);
  // The lines hold one plan line per join first and the live lines after them. This assertion
  // keeps the indexing below in range and demands at least one live line.
  ASSERT_GT(a.lines.size(), joins.size());
  for (size_t i = 0; i < joins.size(); ++i) {
    // rfind with position 0 can only match at the start of the line, so a result of 0 means
    // "starts with".
    EXPECT_EQ(a.lines[i].rfind(joins[i].id + " " + joins[i].name, 0), 0u) << a.lines[i];
  }
  // Live lines follow, one per qualifying join of the live set, in join order.
  std::vector<std::string> live;
  for (size_t i = joins.size(); i < a.lines.size(); ++i) {
    const std::string id = a.lines[i].substr(0, a.lines[i].find(' '));
    // begin() and end() come from separate calls, so this comparison needs liveSet() to hand back
    // the same container each time.
    EXPECT_NE(std::find(DiffuseEval::liveSet().begin(), DiffuseEval::liveSet().end(), id),
              DiffuseEval::liveSet().end());
    EXPECT_TRUE(contains(a.lines[i], " live with step 5 (sep 1, dlg, the join at delivered 25152): ")) << a.lines[i];
    live.push_back(id);
  }
  EXPECT_FALSE(live.empty());
  // The order is that of the join list, not of the alphabet. An id not found there gets position
  // 14 and sorts last; a repeated id passes, because equal positions count as sorted.
  EXPECT_TRUE(std::is_sorted(live.begin(), live.end(), [&](const std::string& x, const std::string& y) {
    const auto pos = [&](const std::string& id) {
      return std::find_if(joins.begin(), joins.end(), [&](const auto& j) { return j.id == id; }) - joins.begin();
    };
    return pos(x) < pos(y);
  }));
  for (const std::string& line : a.lines) {
    EXPECT_FALSE(contains(line, "CHANGED") || contains(line, "DIFFERS")) << line;
  }
  // Declared devices print in lower case and never fail.
  for (const std::string& d : a.liveDeclared) {
    // The id ends at a colon here, while in the live lines it ends at the first space.
    const std::string id = d.substr(0, d.find(':'));
    EXPECT_NE(std::find(DiffuseEval::liveSet().begin(), DiffuseEval::liveSet().end(), id),
              DiffuseEval::liveSet().end());
  }
}

// The kind depends on which side is zero and on the two signs: 0.4 to 0.2 keeps its sign and is
// "changed", 0.4 to -0.4 is "sign flipped". Zero to zero is not covered.
TEST(DiffuseEval, AdditivityPairKinds) {
  const struct {
    float before, after;
    const char* kind;
  } cases[] = {{0.0f, 0.4f, "turned on"},   {0.0f, -0.4f, "turned on"},    {0.4f, 0.0f, "turned off"},
               {0.4f, 0.2f, "changed"},     {-0.4f, -0.2f, "changed"},     {0.4f, -0.4f, "sign flipped"},
               {-0.4f, 0.4f, "sign flipped"}};
  for (const auto& c : cases) EXPECT_EQ(DiffuseEval::pairKind(c.before, c.after), c.kind) << c.before << c.after;
}

TEST(DiffuseEval, PairStepAllpassOnOneSignal) {
  std::vector<float> x(700);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i % 13) * 0.01f - 0.05f;
  for (float g : {0.4f, -0.4f}) {
    // The third argument is the sample at which the filter starts. A start at the signal's end
    // leaves nothing to filter, so the input must come back bit for bit.
    EXPECT_EQ(DiffuseEval::apSignal(x, g, int(x.size())), x);
    std::vector<float> impulse(600, 0.0f);
    impulse[0] = 1.0f;
    EXPECT_EQ(DiffuseEval::apSignal(impulse, g, 0), DiffuseEval::apImpulse(g, 600));
    // From a later sample the head is copied and the rest starts from rest.
    const std::vector<float> late = DiffuseEval::apSignal(x, g, 200);
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + 200, late.begin()));
    // The last 500 samples filtered on their own must equal the late run from sample 200 exactly.
    // Any filter state gathered from the copied head would show up here.
    const std::vector<float> tail = DiffuseEval::apSignal(std::vector<float>(x.begin() + 200, x.end()), g, 0);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), late.begin() + 200));
  }
}

TEST(DiffuseEval, PairStepLines) {
  const std::vector<std::string> lines = DiffuseEval::pairStepLines();
  // The nine lines are the structure line, the steady sums, the switch line and one live line for
  // each of the six inputs. The fixed indices below rely on that order.
  ASSERT_EQ(lines.size(), 9u);
  // 1750 is 7 times 250 and 23750 is 95 times 250, so the odd multiples between them number (95 -
  // 7) / 2 + 1 = 45.
  EXPECT_EQ(lines[0].rfind("B12's structure on one signal (offline; mix 1): at the 45 odd multiples of 250 Hz from "
                           "1750 Hz to 23750 Hz the coherent sum dry + AP(+0.4) reads ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(occurrences(lines[0], "23750 Hz"), 2u);
  EXPECT_EQ(lines[1].rfind("steady coherent sums of two equal-level copies, re dry + dry ", 0), 0u);
  EXPECT_EQ(occurrences(lines[1], "dry + dry +0.0 dB"), 5u);
  for (const char* f : {"3250 Hz: ", "5250 Hz: ", "10250 Hz: ", "; 3000 Hz: ", "; 10000 Hz: "}) {
    EXPECT_TRUE(contains(lines[1], f)) << f;
  }

  const std::string& sw = lines[2];
  EXPECT_EQ(sw.rfind("the switch on one signal (offline, g +0.4; ", 0), 0u);
  // Five sines and the white noise make six glide entries.
  EXPECT_EQ(occurrences(sw, ": linear glide "), 6u);
  EXPECT_TRUE(contains(sw, "; white noise: linear glide "));
  const std::string tail = "So the kernel glides nothing: the coefficient takes effect at the plan's first sample (a step)";
  EXPECT_EQ(sw.substr(sw.size() - tail.size()), tail);

  const char* inputs[] = {"3250 Hz sine", "5250 Hz sine", "10250 Hz sine", "3000 Hz sine", "10000 Hz sine",
                          "white noise"};
  for (size_t i = 0; i < 6; ++i) {
    const std::string& l = lines[3 + i];
    EXPECT_EQ(l.rfind(std::string("JP live, ") + inputs[i] + " panned 20° toward L (the join at the block of delivered "
                                                             "25152; ",
                      0),
              0u)
        << l;
    EXPECT_EQ(occurrences(l, " worst step "), 2u);
    // The L figure has to come before the L2 figure. npos is the largest size_t, so the order
    // check alone would pass with the L2 text absent; hence the separate npos checks.
    const size_t lAt = l.find("): L worst step "), l2At = l.find("; L2 worst step ");
    EXPECT_NE(lAt, std::string::npos) << l;
    EXPECT_NE(l2At, std::string::npos) << l;
    EXPECT_LT(lAt, l2At);
    // Only the five sines have a slope bound, quoted once for L and once for L2. The noise at
    // index 5 must not mention it.
    EXPECT_EQ(occurrences(l, "the sine's slope bound"), i < 5 ? 2u : 0u) << l;
  }
}

}  // namespace
