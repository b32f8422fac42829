#include "diagnostics/reports/LensDiag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using LensDiag::D;

float peakFrom(const std::vector<float>& x, size_t from) {
  float p = 0;
  for (size_t i = from; i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// The first sample at which two lanes differ (their common length when none does).
size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

constexpr int kSkip = 12000;
// A switch asked for at 48,000 takes the block starting at 48,128; the lanes lose the bus's 768
// samples and the skip, and the switched-off device loses the limiter's 768 samples in flight.
constexpr size_t kFirstChanged = 48128 - kSkip - 768;
// A failed-over device keeps rendering while its gains duck, so the change comes out of the
// limiter's look-ahead 768 samples later.
constexpr size_t kFirstDucked = 48128 - kSkip;

}  // namespace

TEST(LensDiag, ToneOfNoSamplesIsEmpty) {
  EXPECT_TRUE(LensDiag::tone(0, 440, 0.25f).empty());
  const std::vector<float> t = LensDiag::tone(3, 12000, 1.0f);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[1], std::sin(12000.0f * 6.283185f * 1.0f / 48000.0f));
}

// A mid-render switch to the same device made not audible: identical through lane sample
// 35,359, different after; a device present only in the second list is left out; with the
// second list absent, the failed-over set alone ducks "l2" to silence from the switch on.
TEST(LensDiag, MidRenderSwitch) {
  const std::vector<float> t220 = LensDiag::tone(60000, 220, 0.2f);
  const std::vector<D> one = {D{"l1", {{Role::L}}, true}};
  const auto plain = LensDiag::render(t220, t220, one, 0, {}, std::nullopt, std::nullopt, {}, false, kSkip);
  ASSERT_EQ(plain.size(), 1u);

  const std::vector<D> muted = {D{"l1", {{Role::L}}, false}};
  const auto switched = LensDiag::render(t220, t220, one, 0, {}, 48000, muted, {}, false, kSkip);
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(firstDifference(plain[0], switched[0]), kFirstChanged);
  EXPECT_LT(peakFrom(switched[0], kFirstChanged + 2000), 1e-6f);

  const std::vector<D> extra = {D{"l1", {{Role::L}}, true}, D{"l9", {{Role::R}}, true}};
  const auto added = LensDiag::render(t220, t220, one, 0, {}, 48000, extra, {}, false, kSkip);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], plain[0]);

  const std::vector<D> two = {D{"l1", {{Role::L}}, true}, D{"l2", {{Role::L}}, true}};
  const auto both = LensDiag::render(t220, t220, two, 0, {}, std::nullopt, std::nullopt, {}, false, kSkip);
  const auto failed = LensDiag::render(t220, t220, two, 0, {}, 48000, std::nullopt, {"l2"}, false, kSkip);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(firstDifference(both[1], failed[1]), kFirstDucked);
  EXPECT_EQ(failed[0], both[0]);
  EXPECT_GT(peakFrom(both[1], kFirstDucked + 8000), 0.05f);
  EXPECT_LT(peakFrom(failed[1], kFirstDucked + 8000), 1e-6f);
}

// The report's line writer: a kept line is returned but not written; written lines reach the
// stream at once, each with its line feed.
TEST(LensDiag, LineWriterKeepsTitleAndWritesTheRest) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  TopologyDiag::LineWriter p(f);
  p.keep("LENS_DIAG");
  p("(0) first");
  p("");
  p("second \u0394");
  EXPECT_EQ(p.text(), "LENS_DIAG\n(0) first\n\nsecond \u0394");
  std::rewind(f);
  std::string written;
  for (int c; (c = std::fgetc(f)) != EOF;) written.push_back(char(c));
  std::fclose(f);
  EXPECT_EQ(written, "(0) first\n\nsecond \u0394\n");
}
