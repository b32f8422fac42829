/*
 * Checks how a DSP value is shown as text and how each key reaches its own field of DSPParams. The
 * gains loud and bass are shown in decibels, the others as a percentage, hertz or milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model/DSPKey.hpp"

TEST(DSPKey, FormatsEachKindOfValue) {
  const std::string minus = "\u2212";
  struct Row {
    DSPKey key;
    double value;
    std::string text;
  };
  // Gains are shown as 20 times log10 of the value, and 0.001 (-60 dB) or less, negatives
  // included, as infinity: 0.0011 gives -59.17, shown as 59.2 after the minus sign. The delay
  // keeps an ASCII hyphen.
  const Row rows[] = {
      {DSPKey::loud, 0.0, "-\u221E dB"},  // ASCII hyphen before infinity
      {DSPKey::loud, 0.001, "-\u221E dB"},
      {DSPKey::bass, -2.0, "-\u221E dB"},
      {DSPKey::loud, 0.0011, minus + "59.2 dB"},
      {DSPKey::loud, 0.5, minus + "6.0 dB"},  // U+2212 before a negative finite value
      {DSPKey::loud, 1.0, "0.0 dB"},
      {DSPKey::bass, 2.0, "6.0 dB"},
      {DSPKey::bass, std::pow(10.0, 0.5), "10.0 dB"},
      {DSPKey::exciter, 0.5, "50%"},
      {DSPKey::bleed, 0.25, "25%"},
      {DSPKey::bleed, 0.0, "0%"},
      {DSPKey::xover, 120.0, "120 Hz"},
      {DSPKey::xover, 79.6, "80 Hz"},
      {DSPKey::delay, 8.0, "8.0 ms"},
      {DSPKey::delay, -2.25, "-2.2 ms"},
  };
  for (const auto& r : rows) EXPECT_EQ(format(r.key, r.value), r.text) << toRaw(r.key) << " " << r.value;
}

TEST(DSPKey, ReadsAndWritesTheNamedField) {
  DSPParams p;
  // Each key gets a different number, so a key that wrote to another key's field would show in the
  // checks below.
  for (DSPKey k : allDSPKeys) setDSPValue(p, k, 10.0 + static_cast<double>(k));
  EXPECT_EQ(p.loud, 10.0);
  EXPECT_EQ(p.bass, 11.0);
  EXPECT_EQ(p.exciter, 12.0);
  EXPECT_EQ(p.bleed, 13.0);
  EXPECT_EQ(p.xover, 14.0);
  EXPECT_EQ(p.delay, 15.0);
  EXPECT_EQ(p.center, DSPParams{}.center);  // no key names center
  for (DSPKey k : allDSPKeys) EXPECT_EQ(dspValue(p, k), 10.0 + static_cast<double>(k));
}
