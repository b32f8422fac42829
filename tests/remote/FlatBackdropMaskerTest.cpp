// Our own subject mask on synthetic covers drawn with the image layer: what it cuts out of a
// flat backdrop, and the covers it leaves alone.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>

#include "SubjectLiftNotes.hpp"
#include "platform/image/ImageDecode.hpp"
#include "platform/image/ImageDraw.hpp"
#include "remote/FlatBackdropMasker.hpp"
#include "remote/SubjectLift.hpp"

namespace {

// The two colours lie 190, 80 and 160 levels apart in red, green and blue, so noise of 4 levels
// either way cannot blur one into the other.
const Colour kBackdrop{40 / 255.0, 120 / 255.0, 200 / 255.0, 1};
const Colour kSubject{230 / 255.0, 200 / 255.0, 40 / 255.0, 1};

// Shifts each colour byte by a random amount from -levels to levels, clamped to 0..255 so that it
// cannot wrap round. Every fourth byte is alpha and stays as it was. The fixed seed repeats the
// same noise on each run.
void addNoise(Image& image, int levels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-levels, levels);
  for (size_t i = 0; i < image.rgba.size(); ++i)
    if (i % 4 != 3) image.rgba[i] = static_cast<uint8_t>(std::clamp(image.rgba[i] + d(rng), 0, 255));
}

Image flat(int side, const Colour& c) {
  Image image(side, side);
  ImageDraw::fillRoundedRect(image, {0, 0, double(side), double(side)}, 0, c);
  return image;
}

// cutOut takes the whole path: mask, cut, PNG, and back to pixels, so the tests judge the
// delivered image. It is empty when compute() finds nothing to lift.
struct FlatBackdropMaskerFixture : ::testing::Test {
  SubjectLiftNotes notes;
  FlatBackdropMasker masker;
  std::optional<Image> cutOut(const Image& cover) {
    const auto png = SubjectLift::compute(cover, masker);
    if (!png) return std::nullopt;
    return ImageDecode::decode(*png);
  }
};

}  // namespace

TEST_F(FlatBackdropMaskerFixture, DiscOnANoisyFlatBackdropIsCutOutToItsBox) {
  Image cover = flat(400, kBackdrop);
  ImageDraw::fillEllipse(cover, {100, 120, 200, 200}, kSubject);
  addNoise(cover, 4, 1);
  const auto cut = cutOut(cover);
  ASSERT_TRUE(cut);
  EXPECT_NEAR(cut->width, 200, 2);
  // The cut may be up to 2 pixels off the disc's 200, so its frame is taken as centred on the
  // disc's box: a width of 198 gives ox = 101.
  EXPECT_NEAR(cut->height, 200, 2);
  // Alpha against the drawn disc, in the cut-out's frame (its box starts at the disc's box).
  const double ox = 100 + (200 - cut->width) / 2.0, oy = 120 + (200 - cut->height) / 2.0;
  long both = 0, either = 0;
  for (int y = 0; y < cut->height; ++y)
    for (int x = 0; x < cut->width; ++x) {
      // The 0.5 moves to the pixel's centre; (200, 220) is the disc's centre, from its box at
      // (100, 120) with sides of 200.
      const double dx = x + ox + 0.5 - 200, dy = y + oy + 0.5 - 220;
      const bool disc = dx * dx + dy * dy <= 100 * 100;
      const bool kept = cut->pixel(x, y)[3] > 127;
      both += disc && kept;
      either += disc || kept;
    }
  // Shared pixels over the pixels in either shape: both a missing piece and a leftover piece of
  // backdrop lower the ratio.
  EXPECT_GT(double(both) / double(either), 0.95);
  EXPECT_EQ(cut->pixel(cut->width / 2, 0)[3], 255);  // no border touched: no feather
  const auto lines = notes.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("subjectlift: coverage 0.", 0), 0u);
  EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST_F(FlatBackdropMaskerFixture, DiscCutByTheTopBorderIsFeatheredThere) {
  Image cover = flat(400, kBackdrop);
  // The box starts 20 rows above the cover, so the disc is sliced there and row 0 of the cut lies
  // on the border.
  ImageDraw::fillEllipse(cover, {100, -20, 200, 200}, kSubject);
  addNoise(cover, 4, 2);
  const auto cut = cutOut(cover);
  ASSERT_TRUE(cut);
  // The fade runs from clear at the border through about half at row 12 to fully opaque by row 40.
  EXPECT_EQ(cut->pixel(cut->width / 2, 0)[3], 0);
  EXPECT_GT(cut->pixel(cut->width / 2, 12)[3], 100);
  EXPECT_LT(cut->pixel(cut->width / 2, 12)[3], 160);
  EXPECT_EQ(cut->pixel(cut->width / 2, 40)[3], 255);
}

TEST_F(FlatBackdropMaskerFixture, RingKeepsItsHoleTransparent) {
  Image cover = flat(400, kBackdrop);
  ImageDraw::fillEllipse(cover, {80, 80, 240, 240}, kSubject);
  // The hole is a quarter of the outer disc's area (120² against 240²), far above the 1 % detail
  // in the next test that stays filled. The ring is 60 pixels thick, so an offset of 30 lands in
  // the middle of it.
  ImageDraw::fillEllipse(cover, {140, 140, 120, 120}, kBackdrop);
  addNoise(cover, 4, 3);
  const auto cut = cutOut(cover);
  ASSERT_TRUE(cut);
  EXPECT_NEAR(cut->width, 240, 2);
  EXPECT_EQ(cut->pixel(cut->width / 2, cut->height / 2)[3], 0);  // the hole
  EXPECT_EQ(cut->pixel(cut->width / 2, 30)[3], 255);             // the ring
  EXPECT_EQ(cut->pixel(30, cut->height / 2)[3], 255);
}

TEST_F(FlatBackdropMaskerFixture, SmallBackdropColouredDetailsStayInTheSubject) {
  Image cover = flat(400, kBackdrop);
  ImageDraw::fillEllipse(cover, {100, 100, 200, 200}, kSubject);
  ImageDraw::fillEllipse(cover, {190, 190, 20, 20}, kBackdrop);  // 1 % of the subject
  const auto cut = cutOut(cover);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->pixel(cut->width / 2, cut->height / 2)[3], 255);
}

TEST_F(FlatBackdropMaskerFixture, CoversWithoutAFlatBackdropHaveNoInstances) {
  Image noise(300, 300, 0x000000FF);
  addNoise(noise, 255, 4);
  Image gradient(300, 300);
  // Black to white across the width, so the left and right borders share no backdrop colour, even
  // with a clear subject drawn on top.
  const GradientStop stops[] = {{0, {0, 0, 0, 1}}, {1, {1, 1, 1, 1}}};
  ImageDraw::fillLinearGradient(gradient, {0, 0}, {300, 0}, stops);
  ImageDraw::fillEllipse(gradient, {100, 100, 100, 100}, kSubject);
  const struct {
    const char* name;
    Image cover;
  } cases[] = {{"uniform noise", noise}, {"steep gradient", gradient}, {"one flat colour", flat(300, kSubject)}};
  for (const auto& c : cases) {
    // The masker is asked directly as well, to show that the refusal starts there and not in a
    // later step of compute().
    EXPECT_FALSE(masker.instances(c.cover)) << c.name;
    EXPECT_FALSE(SubjectLift::compute(c.cover, masker)) << c.name;
  }
  // Unlike the disc that was kept, these covers leave no note at all.
  EXPECT_TRUE(notes.lines().empty());
}
