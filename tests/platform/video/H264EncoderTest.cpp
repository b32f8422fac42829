// The window stream's encoder and its BGRA -> I420 conversion.
#include "platform/video/H264Encoder.hpp"

#include <gtest/gtest.h>

#include "platform/video/I420Image.hpp"
#include "support/TestWindowCapture.hpp"

namespace {

// Rows are tightly packed, so the stride is width * 4 bytes. The helper returns a value, which
// rules out ASSERT_TRUE; a failed conversion is recorded and the picture is returned anyway.
I420Image patternPicture(int width, int height, int index) {
  auto bgra = TestWindowCapture::pattern(width, height, index);
  I420Image picture;
  EXPECT_TRUE(I420::fromBGRA(bgra.data(), width, height, width * 4, picture));
  return picture;
}

// The NAL unit types of an AVCC frame; empty when the lengths do not add up.
std::vector<int> nalTypes(const std::vector<uint8_t>& avcc) {
  // Walks 4-byte big-endian lengths, each followed by that many NAL bytes. The bytes 00 00 00 02
  // 65 88 give n = 2, type 0x65 & 0x1f = 5, and at = 6, which is the end.
  std::vector<int> types;
  std::size_t at = 0;
  while (at + 4 <= avcc.size()) {
    uint32_t n = uint32_t(avcc[at]) << 24 | uint32_t(avcc[at + 1]) << 16 | uint32_t(avcc[at + 2]) << 8 | avcc[at + 3];
    // A zero length would leave no header byte to read at at + 4, and a length past the end would
    // read outside the buffer.
    if (n == 0 || at + 4 + n > avcc.size()) return {};
    types.push_back(avcc[at + 4] & 0x1f);
    at += 4 + n;
  }
  // One to three bytes left over cannot hold another length, so the frame is malformed.
  if (at != avcc.size()) return {};
  return types;
}

}  // namespace

TEST(H264Encoder, FirstFrameIsAKeyFrameWithMainProfileParameterSets) {
  auto encoder = H264Encoder::open(640, 360);
  ASSERT_TRUE(encoder);
  // The parameter sets must be ready as soon as the encoder is open, before a frame is encoded.
  const auto& sets = encoder->parameterSets();
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_GE(sets[0].size(), 2u);
  EXPECT_EQ(sets[0][0], 0x67) << "SPS";
  EXPECT_EQ(sets[0][1], 0x4D) << "Main profile";
  EXPECT_EQ(sets[1][0], 0x68) << "PPS";
  auto frame = encoder->encode(patternPicture(640, 360, 0), 0);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyFrame);
  auto types = nalTypes(frame->avcc);
  ASSERT_FALSE(types.empty()) << "AVCC lengths must walk the whole frame";
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "an IDR slice";
  // Type 7 is an SPS. The sets travel apart from the frames, as AVCC allows.
  EXPECT_EQ(std::find(types.begin(), types.end(), 7), types.end()) << "no SPS repeated in the frame";
}

TEST(H264Encoder, KeyFrameAtLeastEvery60FramesOfTheMovingPattern) {
  auto encoder = H264Encoder::open(320, 180);
  ASSERT_TRUE(encoder);
  int lastKey = -1, keys = 0;
  for (int i = 0; i < 130; ++i) {
    auto frame = encoder->encode(patternPicture(320, 180, i), i);
    ASSERT_TRUE(frame) << i;
    if (frame->keyFrame) lastKey = i, ++keys;
    ASSERT_GE(lastKey, 0) << "the first frame is a key frame";
    // Strictly less: with an interval of 60, a key frame at 0 allows frame 59 without one but
    // demands a new one at frame 60.
    EXPECT_LT(i - lastKey, H264Encoder::kKeyIntervalMax) << "frame " << i << " is too far from a key frame";
  }
  // With that interval, 130 frames need key frames no later than 0, 60 and 120, hence at least
  // three.
  EXPECT_GE(keys, 3);
}

TEST(H264Encoder, UnusableSizeGivesNoEncoderAndAWrongPictureIsNotEncoded) {
  EXPECT_FALSE(H264Encoder::open(0, 360));
  EXPECT_FALSE(H264Encoder::open(640, 0));
  // An odd width does not divide into the 2 x 2 blocks that share one chroma sample.
  EXPECT_FALSE(H264Encoder::open(641, 360));
  auto encoder = H264Encoder::open(640, 360);
  ASSERT_TRUE(encoder);
  // The picture is valid in itself; it is refused because its size differs from the encoder's.
  EXPECT_FALSE(encoder->encode(patternPicture(320, 180, 0), 0));
}

TEST(I420Convert, FlatColoursInBT709LimitedRange) {
  struct Case {
    uint8_t r, g, b;
    int y, u, v;
  } cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},  {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 173, 42, 26},       {0, 0, 255, 32, 240, 118},
  };
  // Limited range puts luma in 16 to 235 and chroma in 16 to 240. Red gives Y = 16 + 219 * 0.2126
  // = 62.6, so 63; the tolerance of 1 leaves room for rounding.
  for (const auto& c : cases) {
    std::vector<uint8_t> bgra;
    for (int i = 0; i < 4 * 2; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 255});
    I420Image out;
    ASSERT_TRUE(I420::fromBGRA(bgra.data(), 4, 2, 16, out));
    EXPECT_EQ(out.width, 4);
    EXPECT_EQ(out.height, 2);
    for (uint8_t y : out.y) EXPECT_NEAR(y, c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (uint8_t u : out.u) EXPECT_NEAR(u, c.u, 1);
    for (uint8_t v : out.v) EXPECT_NEAR(v, c.v, 1);
  }
}

TEST(I420Convert, ChromaAveragesEach2x2BlockAndOddEdgesAreDropped) {
  // A 3 x 3 picture: the 2 x 2 block is two white and two black pixels; the odd row and
  // column are dropped.
  std::vector<uint8_t> bgra(3 * 3 * 4, 0);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &bgra[(size_t(y) * 3 + size_t(x)) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  };
  put(0, 0, 255, 255, 255);
  put(1, 1, 255, 255, 255);
  put(0, 1, 255, 0, 0);  // red and black averaged with the others below
  put(1, 0, 0, 0, 255);
  I420Image out;
  ASSERT_TRUE(I420::fromBGRA(bgra.data(), 3, 3, 12, out));
  ASSERT_EQ(out.u.size(), 1u);
  // The block holds two white pixels, one red and one blue. Red and blue each sum to 765 and green
  // to 510, so the mean colour is (191, 127, 191) after integer division.
  auto avg = I420::fromRGB((255 + 255 + 255 + 0) / 4, (255 + 255) / 4, (255 + 255 + 255) / 4);
  EXPECT_NEAR(out.u[0], avg.u, 1);
  EXPECT_NEAR(out.v[0], avg.v, 1);
  // Three BGRA pixels need 12 bytes a row, so 8 would make rows overlap.
  EXPECT_FALSE(I420::fromBGRA(bgra.data(), 3, 3, 8, out)) << "stride too small";
  EXPECT_FALSE(I420::fromBGRA(nullptr, 3, 3, 12, out));
}
