// The diffuse instrument's continuity section: the c = 0 rail with the app's own step-5 bits,
// separation 0 with every bit and the floor forced, determinism, finiteness, and the full form's
// measurement lines.
#include <gtest/gtest.h>

#include "evaluation/TextChecks.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"

namespace {

TEST(DiffuseEval, RailWithTheAppsBits) {
  const DiffuseEval::Rail r = DiffuseEval::rail();
  EXPECT_EQ(r.defaultBits, 0);
  EXPECT_EQ(r.cases, 4);
  EXPECT_EQ(r.bitForBit, 4);
  EXPECT_TRUE(r.engagedAll);
  EXPECT_LE(r.shippedWorst, 1e-6);
  ASSERT_EQ(r.lines.size(), 4u);
  const char* heads[] = {"T3 forced sep 1.0", "T3 forced sep 0.5", "R5 sep 1.0", "R5 sep 0.5"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(startsWith(r.lines[i], std::string("c = 0 rail, the app's default bits (0), ") + heads[i] + ", dlg: "))
        << r.lines[i];
    EXPECT_TRUE(contains(r.lines[i], "(bits none) bit for bit; against the shipped path max |Δ| ")) << r.lines[i];
  }
}

TEST(DiffuseEval, ContinuityQuickAndFull) {
  const DiffuseEval::Cont q = DiffuseEval::continuity(false);
  ASSERT_EQ(q.lines.size(), 4u);
  const char* ids[] = {"R5", "R4", "R5c", "J4+"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(
        startsWith(q.lines[i], std::string("separation 0, ") + ids[i] + " (dlg; the floor forced to +6.99 dB): "))
        << q.lines[i];
    EXPECT_TRUE(contains(q.lines[i], "the layout path taken: yes")) << q.lines[i];
  }
  // The floor lanes of J4+ receive the forced floor: at separation 0 it must add nothing.
  EXPECT_LE(q.sep0Worst, 1e-6);
  EXPECT_TRUE(q.engagedAll);
  EXPECT_TRUE(q.deterministic);
  EXPECT_TRUE(q.finite);

  const DiffuseEval::Cont f = DiffuseEval::continuity(true);
  EXPECT_EQ(f.sep0Worst, q.sep0Worst);
  EXPECT_EQ(f.engagedAll, q.engagedAll);
  EXPECT_EQ(f.deterministic, q.deterministic);
  EXPECT_EQ(f.finite, q.finite);
  ASSERT_GE(f.lines.size(), 4u + 4u + 9u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f.lines[i], q.lines[i]);

  size_t at = 4;
  EXPECT_TRUE(startsWith(f.lines[at], "c = 0 (ceiling 0), R5, sep 1.0, dlg, every step-5 bit FORCED on "))
      << f.lines[at];
  EXPECT_TRUE(contains(f.lines[at], "DLD with / shipped (L, R) ")) << f.lines[at];
  EXPECT_TRUE(startsWith(f.lines[++at], "  L per third octave re shipped (sep 1): 200 "));
  EXPECT_TRUE(startsWith(f.lines[++at], "  L2 per third octave re shipped (sep 1): 200 "));
  EXPECT_TRUE(startsWith(f.lines[++at], "c = 0 (ceiling 0), R5, sep 0.5, dlg, every step-5 bit FORCED on "))
      << f.lines[at];
  EXPECT_TRUE(contains(f.lines[++at],
                       "(34560 samples, 0.720 s), so the first moving sample e = 1/N = 2.894e-05 → gD 0.0076 (-42.4 dB re D"))
      << f.lines[at];

  // The engage hand-off: a line per input, each with the four outer lanes and never the C lane.
  ++at;
  for (const char* input : {"uncorrelated noise", "dlg"}) {
    ASSERT_LT(at, f.lines.size());
    ASSERT_TRUE(startsWith(f.lines[at], std::string("the engage hand-off on ") + input + " (R5, sep 1, no lead; "))
        << f.lines[at];
    const std::string& l = f.lines[at++];
    for (const char* lane : {"): L lowest 5 ms RMS", "; L2 lowest 5 ms RMS", "; R2 lowest 5 ms RMS", "; R lowest 5 ms RMS"})
      EXPECT_TRUE(contains(l, lane)) << lane << " in " << l;
    EXPECT_FALSE(contains(l, "C lowest")) << l;
  }
  ASSERT_EQ(f.lines.size(), at + 9);
  EXPECT_TRUE(startsWith(f.lines[at], "B12's structure on one signal "));
  EXPECT_TRUE(startsWith(f.lines[at + 8], "JP live, white noise panned 20° toward L "));
}

}  // namespace
