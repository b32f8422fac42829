#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/dsp/LayoutFNV.hpp"

TEST(dspkitLayoutFNV, StandardTestVectors) {
  struct Case {
    std::string in;
    uint64_t want;
  };
  for (const Case& c : {Case{"", 0xcbf29ce484222325ull}, Case{"a", 0xaf63dc4c8601ec8cull},
                        Case{"foobar", 0x85944171f73967e8ull}}) {
    LayoutFNV h;
    h.bytes(c.in.data(), c.in.size());
    EXPECT_EQ(h.hash, c.want) << c.in;
    EXPECT_EQ(h.count, 0);
  }
}

TEST(dspkitLayoutFNV, WordsFoldLittleEndian) {
  LayoutFNV zeros, four;
  zeros.u32(0);
  const unsigned char z[4] = {0, 0, 0, 0};
  four.bytes(z, 4);
  EXPECT_EQ(zeros.hash, four.hash);

  const uint64_t x = 0x0123456789abcdefull;
  LayoutFNV wide, halves, bytewise;
  wide.u64(x);
  halves.u32(uint32_t(x));
  halves.u32(uint32_t(x >> 32));
  const unsigned char le[8] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
  bytewise.bytes(le, 8);
  EXPECT_EQ(wide.hash, halves.hash);
  EXPECT_EQ(wide.hash, bytewise.hash);
}

TEST(dspkitLayoutFNV, ValueFolds) {
  auto foldF32 = [](LayoutFNV& h, float v) { h.f32(v); };
  LayoutFNV absent, presentZero, oneByte;
  absent.optional(std::optional<float>{}, foldF32);
  oneByte.byte(0);
  presentZero.optional(std::optional<float>{0.0f}, foldF32);
  EXPECT_EQ(absent.hash, oneByte.hash);
  EXPECT_NE(absent.hash, presentZero.hash);

  LayoutFNV empty, u64zero;
  empty.text("");
  u64zero.u64(0);
  EXPECT_EQ(empty.hash, u64zero.hash);

  LayoutFNV t, manual;
  t.text("L\xC3\xA9");  // three UTF-8 bytes
  manual.u64(3);
  manual.bytes("L\xC3\xA9", 3);
  EXPECT_EQ(t.hash, manual.hash);

  LayoutFNV f, u, d, du, i, iu, b;
  f.f32(-0.5f);
  u.u32(0xBF000000u);
  d.f64(1.0);
  du.u64(0x3FF0000000000000ull);
  i.integer(-1);
  iu.u64(~0ull);
  b.boolean(true);
  EXPECT_EQ(f.hash, u.hash);
  EXPECT_EQ(d.hash, du.hash);
  EXPECT_EQ(i.hash, iu.hash);
  LayoutFNV one;
  one.byte(1);
  EXPECT_EQ(b.hash, one.hash);

  const float lane[3] = {0.25f, -1.0f, 0.0f};
  LayoutFNV s, each;
  s.samples(lane, 3);
  for (float v : lane) each.f32(v);
  EXPECT_EQ(s.hash, each.hash);
}
