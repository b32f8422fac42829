/*
 * Checks the colour tokens and the two rules that read desktop settings. Each token holds a dark
 * and a light value, and resolve picks one by appearance; the stage tokens hold the same value for
 * both. resolveAppearance and resolveReduceMotion take optional inputs, so the rows also cover
 * sources that give no answer.
 */
#include <gtest/gtest.h>

#include "uilogic/ColourTokens.hpp"

namespace {

constexpr Rgba white(double a) { return Rgba{1, 1, 1, a}; }
constexpr Rgba black(double a) { return Rgba{0, 0, 0, a}; }

}  // namespace

TEST(ColourTokens, InkValuesKeepTheirAlphasInEachAppearance) {
  EXPECT_EQ(D::ink.resolve(Appearance::light), black(0.92));  // not opaque black
  EXPECT_EQ(D::ink.resolve(Appearance::dark), white(1.0));
  EXPECT_EQ(D::ink3.resolve(Appearance::light).a, 0.3);
  EXPECT_EQ(D::ink3.resolve(Appearance::dark).a, 0.3);
  EXPECT_EQ(D::stageInk3.resolve(Appearance::dark), white(0.32));
  EXPECT_EQ(D::ink2.resolve(Appearance::light), black(0.55));
}

TEST(ColourTokens, StageColoursAreFixedAndExact) {
  // Fixed tokens must give one colour in both appearances, so these never change with the desktop
  // theme.
  for (const ColourToken* t : {&D::stage, &D::stageInk, &D::stageInk2, &D::stageInk3, &D::stageLive}) {
    EXPECT_TRUE(t->fixed());
    EXPECT_EQ(t->resolve(Appearance::dark), t->resolve(Appearance::light));
  }
  EXPECT_EQ(D::stage.dark, (Rgba{0.039, 0.043, 0.051, 1.0}));
  EXPECT_EQ(D::stageLive.dark, (Rgba{0, 200 / 255.0, 214 / 255.0, 1.0}));
  EXPECT_EQ(D::stageLive.dark, D::live.dark);  // the dark value of live, fixed
  EXPECT_EQ(D::stageInk2.dark, white(0.6));
  // Twelve follow the appearance, five are fixed.
  int fixed = 0;
  for (const auto& t : D::all) fixed += t.token->fixed() ? 1 : 0;
  EXPECT_EQ(fixed, 5);
}

TEST(ColourTokens, DynSplitsTheValueIntoBytesOver255) {
  // constexpr makes the build fail if dyn stops being usable at compile time. The dark value and
  // the light value come first, then their alphas in the same order.
  constexpr ColourToken t = D::dyn(0x123456, 0xFFB340, 0.4, 0.7);
  EXPECT_EQ(t.dark, (Rgba{0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0, 0.4}));
  EXPECT_EQ(t.light, (Rgba{1.0, 0xB3 / 255.0, 0x40 / 255.0, 0.7}));
  EXPECT_EQ(D::alert.resolve(Appearance::light), (Rgba{0xE5 / 255.0, 0x34 / 255.0, 0x2A / 255.0, 1.0}));
}

TEST(UiAppearanceRule, PortalThenPaletteElseLight) {
  struct Case {
    std::optional<unsigned> portal;
    // Lightness below 128 means dark, so 127 and 128 sit on either side of the limit.
    std::optional<int> lightness;
    Appearance expected;
  } cases[] = {
      {1u, 240, Appearance::dark},               // the portal wins over the palette
      {2u, 10, Appearance::light},
      {0u, 40, Appearance::dark},                // no preference: the palette decides
      {0u, 128, Appearance::light},
      {std::nullopt, 127, Appearance::dark},
      {7u, std::nullopt, Appearance::light},     // a source that cannot tell: light
      {std::nullopt, std::nullopt, Appearance::light},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveAppearance(c.portal, c.lightness), c.expected)
        << (c.portal ? int(*c.portal) : -1) << " / " << c.lightness.value_or(-1);
  }
  EXPECT_FALSE(resolveReduceMotion(std::nullopt));
  EXPECT_FALSE(resolveReduceMotion(true));
  // The first argument works in reverse: false asks for reduced motion, while true or no value
  // does not.
  EXPECT_TRUE(resolveReduceMotion(false));
  EXPECT_TRUE(resolveReduceMotion(std::nullopt, 1u));
  // The second argument overrides the first when it is 1.
  EXPECT_TRUE(resolveReduceMotion(true, 1u));
  EXPECT_FALSE(resolveReduceMotion(true, 0u));
}
