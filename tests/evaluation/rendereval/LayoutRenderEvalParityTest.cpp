// Section G: the layout switch changes routing only, never a device's DSP class.
#include <gtest/gtest.h>

#include "evaluation/rendereval/LayoutRenderEvalParity.hpp"

namespace {

using namespace LayoutRenderEval;

const std::string kEqual =
    "the HP and HP-low flags and presence per device, the ambience gain, and the cf flag and Vickers sign per lane "
    "equal today's";

// One device with its high-pass flag set and one lane, the least that gives dspClass a device line
// and a lane line; the tests below change single fields of it.
LayoutPlanSnapshot ambSnap(float amb) {
  LayoutPlanSnapshot s;
  LayoutDevRow d;
  d.uid = "a";
  d.ambGain = amb;
  d.hasHP = true;
  s.devices = {d};
  LayoutPlanRow r;
  r.uid = "a";
  s.rows = {r};
  return s;
}

TEST(LayoutRenderEvalParity, Section) {
  const std::vector<std::string> lines = parityLines();
  // Six fixtures, ten engaged cases and the closing line on the shared mixing law, in that order;
  // the loops below rely on these positions.
  ASSERT_EQ(lines.size(), 6u + 10u + 1u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(lines[i], "F" + std::to_string(i + 1) + ": " + kEqual);
  const char* ids[] = {"R5", "R4", "T3", "J1+", "J2+", "J3+", "J4+", "J5+", "J6+", "J7+"};
  for (size_t i = 0; i < 10; ++i) {
    const std::string& l = lines[6 + i];
    EXPECT_TRUE(l.starts_with(std::string(ids[i]) + " (engaged yes): ")) << l;
    // J5's joiner has a channel without a role, so its line must carry the expected-difference
    // note, and the equality text is asked only of the other nine cases.
    const bool roleless = std::string(ids[i]) == "J5+";
    EXPECT_EQ(l.find("expected: a role-less lane") != std::string::npos, roleless) << l;
    if (!roleless) {
      EXPECT_NE(l.find(kEqual + "; the engaged plan's pre-part-2 fingerprint equals the switch-off plan's: yes"),
                std::string::npos)
          << l;
    }
  }
  EXPECT_EQ(lines[16],
            "R5 under the shared mixing law: engaged no (reason: additive-law off); the switch-on render against the "
            "switch-off render, both shared: bit for bit");
}

TEST(LayoutRenderEvalParity, ClassLines) {
  // The gain is compared as printed with three decimals: 0.1231 and 0.1234 both read 0.123, while
  // 0.124 is a different class.
  EXPECT_EQ(parity(ambSnap(0.1231f), ambSnap(0.1234f)), kEqual);  // the fourth decimal is not part of the class
  EXPECT_EQ(parity(ambSnap(0.123f), ambSnap(0.124f)), "DSP CLASS DIFFERS");

  LayoutPlanSnapshot s = ambSnap(0);
  s.rows[0].flags[8] = true;  // cf without L, carrying R
  s.rows[0].flags[1] = true;
  EXPECT_EQ(dspClass(s), (std::vector<std::string>{"a HP y HP-low n presence n ambience 0.000", "a#0 cf −0.4"}));
  // With both L and R set, L decides the sign: the lane goes from −0.4 to +0.4. Once flag 8 is
  // cleared, the sign is dropped altogether.
  s.rows[0].flags[0] = true;
  EXPECT_EQ(dspClass(s)[1], "a#0 cf +0.4");
  s.rows[0].flags[8] = false;
  EXPECT_EQ(dspClass(s)[1], "a#0 no cf");
  // A missing row differs.
  LayoutPlanSnapshot fewer = ambSnap(0);
  // The device line is still equal; only the lane line is gone, so the comparison has to notice a
  // shorter list and not just unequal entries.
  fewer.rows.clear();
  EXPECT_EQ(parity(ambSnap(0), fewer), "DSP CLASS DIFFERS");
}

}  // namespace
