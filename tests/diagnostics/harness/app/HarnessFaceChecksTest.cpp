// The face checks fail when their subject breaks: the cover-art cap check asks the encoder for
// its own cap and quality, and fails an encoder that keeps the full size or makes nothing. It
// does not tell an encoder that ignores the quality: the test cover stays under the byte cap
// even at full quality.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "diagnostics/harness/app/HarnessChecksFace.hpp"
#include "remote/FaceArt.hpp"

// H40 asks for a longest side of 1280 and quality 0.72 whatever the encoder's own constants.
TEST(HarnessFaceChecks, ArtCapAsksItsOwnSideAndQuality) {
  std::vector<std::pair<int, double>> asked;
  const auto recording = [&asked](const Image& image, int maxSide, double quality) {
    asked.emplace_back(maxSide, quality);
    return FaceArt::encodeJPEG(image, maxSide, quality);
  };
  EXPECT_TRUE(HarnessChecks::faceArtCapWith(recording).pass);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& [side, quality] : asked) {
    EXPECT_EQ(side, 1280);
    EXPECT_EQ(quality, 0.72);
  }
}

// H40 over encoders with a fault: one that never scales down, one that makes nothing. (One that
// encodes at full quality still passes: the 3000 px test cover stays under 400 000 bytes.)
TEST(HarnessFaceChecks, ArtCapFailsOnAnEncoderThatBreaksTheCap) {
  struct Case {
    const char* name;
    HarnessChecks::ArtEncoder encode;
    const char* detail;
  };
  const Case cases[] = {
      {"no scaling",
       [](const Image& image, int, double quality) { return FaceArt::encodeJPEG(image, 100000, quality); },
       "size 3000x3000"},
      {"nothing made", [](const Image&, int, double) { return std::optional<std::vector<uint8_t>>(); },
       "size 0x0; bytes 0; not a JPEG; small encode failed"},
  };
  for (const Case& c : cases) {
    const auto out = HarnessChecks::faceArtCapWith(c.encode);
    EXPECT_FALSE(out.pass) << c.name;
    EXPECT_EQ(out.detail, c.detail) << c.name;
  }
}
