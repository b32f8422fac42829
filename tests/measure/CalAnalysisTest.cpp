// Calibration analysis: medians, the phone offset, the WAV reader and chirp arrivals.
#include "measure/CalAnalysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "measure/MeasureDSP.hpp"
#include "measure/XorShift.hpp"

namespace {

// Values that are not finite are removed before the middle is taken. The result is an optional
// that stays empty when nothing finite remains, so a caller has to test it before dereferencing
// it.
TEST(calibration, MedianDropsNonFiniteValues) {
  EXPECT_FALSE(CalAnalysis::median({}));
  EXPECT_FALSE(CalAnalysis::median({NAN, INFINITY}));
  EXPECT_EQ(*CalAnalysis::median({3, NAN, 1, 2}), 2);
  // Without -INFINITY four values remain, and an even count averages the middle two: (2 + 3) / 2 =
  // 2.5. Had it been kept, the middle of five would be 2.
  EXPECT_EQ(*CalAnalysis::median({4, 1, -INFINITY, 2, 3}), 2.5);
}

// Equality covers both the kind of law and its payload, so a seat law of 0 still differs from
// control, which carries no number.
TEST(calibration, RunLawEquality) {
  using CalAnalysis::RunLaw;
  EXPECT_EQ(RunLaw::seat(12.5), RunLaw::seat(12.5));
  EXPECT_NE(RunLaw::seat(12.5), RunLaw::seat(12.0));
  EXPECT_EQ(RunLaw::refusal("x"), RunLaw::refusal("x"));
  EXPECT_NE(RunLaw::refusal("x"), RunLaw::refusal("y"));
  EXPECT_EQ(RunLaw::control(), RunLaw::control());
  EXPECT_NE(RunLaw::control(), RunLaw::seat(0));
}

// Each speaker heard by both sides gives one difference, phone minus computer. The offset is their
// median, and it is refused when the differences spread too far or the offset is implausibly
// large. "z" has no partner in mac and must not count.
TEST(calibration, PhoneOffsetAcceptsAtTheBoundsAndRefusesPastThem) {
  const std::map<std::string, double> mac = {{"a", 10}, {"b", 20}, {"c", 30}};
  // Differences 40, 50, 60: spread exactly 20, median 50.
  auto ok = CalAnalysis::phoneOffset({{"a", 50}, {"b", 70}, {"c", 90}, {"z", 5}}, mac);
  ASSERT_TRUE(ok.accepted());
  EXPECT_DOUBLE_EQ(*ok.offsetMs, 50);
  auto spread20 = CalAnalysis::phoneOffset({{"a", 50.0}, {"c", 50.0}}, mac);  // 40 and 20
  ASSERT_TRUE(spread20.accepted());
  // 50 - 10 = 40 and 49.99 - 30 = 19.99. The spread of 20.01 is past the limit, though the message
  // shows it rounded as 20 ms.
  auto wide = CalAnalysis::phoneOffset({{"a", 50.0}, {"c", 49.99}}, mac);  // spread 20.01
  ASSERT_FALSE(wide.accepted());
  EXPECT_EQ(wide.refusal,
            "The phone and the computer disagreed by 20 ms between speakers — put the phone right next to "
            "the computer and try again.");
  auto far = CalAnalysis::phoneOffset({{"a", 1010.0}}, mac);
  EXPECT_TRUE(far.accepted()) << "exactly 1000 is accepted";
  // -1000.5 - 10 = -1010.5, whose text reads -1010. Rounding halves away from zero would print
  // -1011, so the exact wording also pins the number formatting.
  auto tooFar = CalAnalysis::phoneOffset({{"a", -1000.5}}, mac);
  ASSERT_FALSE(tooFar.accepted());
  EXPECT_EQ(tooFar.refusal, "The phone's microphone seemed -1010 ms off, which can't be right — try again.");
  auto none = CalAnalysis::phoneOffset({{"q", 1}}, mac);
  EXPECT_EQ(none.refusal,
            "No speaker was heard by both the phone and the computer — keep the phone next to the computer and "
            "try again.");
  // The offset is subtracted from each phone reading: 50 - 40 = 10 and 7 - 40 = -33. A negative
  // arrival is kept and not clamped to 0.
  EXPECT_EQ(CalAnalysis::seatArrivals({{"a", 50}, {"b", 7}}, 40),
            (std::map<std::string, double>{{"a", 10}, {"b", -33}}));
}

// A WAV file with the given fields and first-channel samples 1000, -1000, 32767, ...
std::vector<uint8_t> wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames,
                         int64_t declaredData = -1, bool listChunk = false) {
  // Without the LIST chunk the layout is fixed, and the tests below patch bytes by offset: fmt tag
  // at 12, its size at 16, format fields from 20 to 35, data tag at 36, data size at 40, samples
  // from 44. Changing the order here breaks those patches.
  std::vector<uint8_t> b;
  auto put = [&](const char* s) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s[i])); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { b.push_back(static_cast<uint8_t>(v)); b.push_back(static_cast<uint8_t>(v >> 8)); };
  put("RIFF");
  // The RIFF size is left at 0, so the accepted cases also show that the parser does not depend on
  // it.
  u32(0);
  put("WAVE");
  if (listChunk) {
    put("LIST");
    // The size counts 3 bytes while 4 are stored. A walk that ignores the pad byte would look for
    // "fmt " one byte too early.
    u32(3);
    b.insert(b.end(), {'a', 'b', 'c', 0});  // odd size, padded
  }
  put("fmt ");
  u32(16);
  u16(tag);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(static_cast<uint16_t>(channels * bits / 8));
  u16(bits);
  put("data");
  // Samples take 2 bytes whatever bits says, so the 24-bit case differs from a good file in its
  // header fields alone.
  const uint32_t dataBytes = frames * channels * 2;
  u32(declaredData < 0 ? dataBytes : static_cast<uint32_t>(declaredData));
  const int16_t values[] = {1000, -1000, 32767, -32768};
  // The other channels hold a constant 7, so averaging channels or reading the wrong one would
  // change the expected samples.
  for (uint32_t f = 0; f < frames; ++f)
    for (uint16_t c = 0; c < channels; ++c) u16(static_cast<uint16_t>(c == 0 ? values[f % 4] : 7));
  return b;
}

TEST(calibration, ParseWAV16Cases) {
  auto good = CalAnalysis::parseWAV16(wav(1, 1, 48000, 16, 5));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->rate, 48000);
  ASSERT_EQ(good->samples.size(), 5u);
  EXPECT_FLOAT_EQ(good->samples[0], 1000 / 32768.0f);
  EXPECT_FLOAT_EQ(good->samples[3], -1.0f);

  auto ext = CalAnalysis::parseWAV16(wav(0xFFFE, 2, 44100, 16, 4, -1, true));
  ASSERT_TRUE(ext) << "extensible tag, and a padded odd chunk before fmt";
  EXPECT_EQ(ext->samples.size(), 4u);
  EXPECT_FLOAT_EQ(ext->samples[1], -1000 / 32768.0f) << "first channel only";

  auto zeroSize = CalAnalysis::parseWAV16(wav(1, 1, 16000, 16, 6, 0));
  ASSERT_TRUE(zeroSize);
  EXPECT_EQ(zeroSize->samples.size(), 6u) << "a data size of 0 means the remaining bytes";
  // The header declares 2^30 bytes but only 3 frames of 4 bytes follow. The size is cut to what is
  // present.
  auto pastEnd = CalAnalysis::parseWAV16(wav(1, 2, 16000, 16, 3, 1 << 30));
  ASSERT_TRUE(pastEnd);
  EXPECT_EQ(pastEnd->samples.size(), 3u);

  auto truncated = wav(1, 1, 48000, 16, 5);
  truncated.resize(truncated.size() - 3);  // 3.5 frames remain of a declared 5
  auto cut = CalAnalysis::parseWAV16(truncated);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->samples.size(), 3u);

  // A 44-byte file without frames: an empty list with the rate; one byte less is refused.
  auto empty = wav(1, 1, 8000, 16, 0);
  ASSERT_EQ(empty.size(), 44u);
  auto noFrames = CalAnalysis::parseWAV16(empty);
  ASSERT_TRUE(noFrames);
  EXPECT_TRUE(noFrames->samples.empty());
  EXPECT_EQ(noFrames->rate, 8000);
  // The lost byte is the last one of the data size field, so the header itself is incomplete.
  empty.pop_back();
  EXPECT_FALSE(CalAnalysis::parseWAV16(empty));

  EXPECT_FALSE(CalAnalysis::parseWAV16(wav(1, 1, 48000, 24, 5))) << "24-bit";
  EXPECT_FALSE(CalAnalysis::parseWAV16(wav(1, 9, 48000, 16, 5))) << "9 channels";
  EXPECT_FALSE(CalAnalysis::parseWAV16(wav(3, 1, 48000, 16, 5))) << "float tag";
  // One below and one above the accepted rates; 8000 itself passed in the empty file above.
  EXPECT_FALSE(CalAnalysis::parseWAV16(wav(1, 1, 7999, 16, 5)));
  EXPECT_FALSE(CalAnalysis::parseWAV16(wav(1, 1, 192001, 16, 5)));
  auto notRiff = wav(1, 1, 48000, 16, 5);
  std::memcpy(notRiff.data(), "RIFX", 4);
  EXPECT_FALSE(CalAnalysis::parseWAV16(notRiff));
  // No data chunk: the walk runs past the end.
  auto noData = wav(1, 1, 48000, 16, 5);
  std::memcpy(noData.data() + 36, "junk", 4);
  EXPECT_FALSE(CalAnalysis::parseWAV16(noData));
  // A fmt chunk whose 16 bytes do not fit.
  std::vector<uint8_t> shortFmt = wav(1, 1, 48000, 16, 5);
  // LIST at 12 with size 12 moves the next chunk to 12 + 8 + 12 = 32. The fmt body then starts at
  // 40, and the 44-byte file has only 4 of its 16 bytes.
  shortFmt.resize(44);
  std::memcpy(shortFmt.data() + 12, "LIST", 4);
  shortFmt[16] = 12;
  shortFmt[17] = shortFmt[18] = shortFmt[19] = 0;
  std::memcpy(shortFmt.data() + 32, "fmt ", 4);
  EXPECT_FALSE(CalAnalysis::parseWAV16(shortFmt));
  // A fmt chunk that declares fewer than 16 bytes: its fields would be read from the next chunk.
  auto smallFmt = wav(1, 1, 48000, 16, 5);
  // With size 8 the next chunk starts at 12 + 8 + 8 = 28, where a data tag is placed. The tag,
  // channel, rate and bit fields still hold valid values at their old offsets, so the declared
  // size is the one ground for refusal.
  smallFmt[16] = 8;
  std::memcpy(smallFmt.data() + 28, "data", 4);
  EXPECT_FALSE(CalAnalysis::parseWAV16(smallFmt));
  // A huge chunk size never reads outside the bytes.
  auto huge = wav(1, 1, 48000, 16, 5, -1, true);
  // The LIST size becomes 0xFFFFFFFF. In 32-bit arithmetic, adding the pad byte would wrap it to 0
  // and the walk would carry on inside the file.
  huge[16] = huge[17] = huge[18] = huge[19] = 0xFF;
  EXPECT_FALSE(CalAnalysis::parseWAV16(huge));
  EXPECT_FALSE(CalAnalysis::parseWAV16(nullptr, 0));
}

// A declared size of 0 means the remaining bytes, here 1. A mono frame needs 2, so the count
// rounds down to 0 frames and the file is still accepted with its rate.
TEST(calibration, ParseWAV16HeaderWithoutFrames) {
  auto b = wav(1, 1, 22050, 16, 0);
  b.push_back(0);  // one stray byte: not a whole frame
  // 44 + 1 bytes: the data chunk is empty.
  auto parsed = CalAnalysis::parseWAV16(b);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->samples.empty());
  EXPECT_EQ(parsed->rate, 22050);
}

// Emit positions count from the start of playback, and shift moves them into the recording. An
// arrival time is what remains: chirp "a" sits at 500 + 10000 + 240, which gives 240 / 48 = 5 ms.
TEST(calibration, WiredArrivalsFindEveryChirpOrNameTheUnheard) {
  const double fs = 48000;
  const auto chirp = MeasureDSP::calChirp(fs);
  std::vector<float> rec(6 * 48000, 0.0f);
  MeasureDSP::XorShift rng{3};
  for (auto& v : rec) v = 0.001f * rng.bipolar();
  const std::vector<CalAnalysis::Slot> slots = {{"a", 10000}, {"b", 70000}, {"c", 130000}};
  const int64_t shift = 500;
  const int late[] = {240, 480, 96};  // 5, 10, 2 ms
  for (int s = 0; s < 3; ++s)
    for (std::size_t k = 0; k < chirp.size(); ++k) rec[shift + slots[s].emit + late[s] + k] += chirp[k];
  auto all = CalAnalysis::wiredArrivals(rec, fs, chirp, slots, shift, 0.05);
  ASSERT_FALSE(all.unheard);
  ASSERT_EQ(all.arrivals.size(), 3u);
  EXPECT_NEAR(all.arrivals[0].ms, 5, 1e-9);
  EXPECT_NEAR(all.arrivals[1].ms, 10, 1e-9);
  EXPECT_EQ(all.arrivals[2].idx, shift + 130000 + 96);
  EXPECT_GT(all.arrivals[0].snr, 8);
  EXPECT_GT(all.arrivals[0].rms, 0.01);  // K-weighted level of the chirp

  // The middle chirp missing: unheard with its uid.
  for (std::size_t k = 0; k < chirp.size(); ++k) rec[shift + 70000 + 480 + k] -= chirp[k];
  auto missing = CalAnalysis::wiredArrivals(rec, fs, chirp, slots, shift, 0.05);
  ASSERT_TRUE(missing.unheard);
  EXPECT_EQ(*missing.unheard, "b");
  // One unheard speaker discards the whole result, even though "a" and "c" are still in the
  // recording.
  EXPECT_TRUE(missing.arrivals.empty());
  EXPECT_TRUE(CalAnalysis::wiredArrivals(rec, fs, chirp, {}, 0, 0.05).arrivals.empty());

  // Node arrival and the coarse shift on the same recording.
  auto node = CalAnalysis::nodeArrival(rec, fs, chirp, 130000 + shift - 3000);
  ASSERT_TRUE(node);
  EXPECT_NEAR(node->ms, (3000 + 96) / 48.0, 1e-9);
  auto coarse = CalAnalysis::coarseShift(rec, fs, chirp, 10000);
  ASSERT_TRUE(coarse);
  // The coarse shift is 10740 - 10000 = 740, so it includes the 240 samples of that speaker's own
  // delay and not the recording shift alone.
  EXPECT_EQ(*coarse, shift + 240);
  // The start works out at -132500, far before the recording, and yields no arrival instead of an
  // invalid read.
  EXPECT_FALSE(CalAnalysis::nodeArrival(rec, fs, chirp, 70000 + shift - 3000 - 200000));
}

}  // namespace
