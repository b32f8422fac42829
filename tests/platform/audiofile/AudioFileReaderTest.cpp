/*
 * Writes small audio files into a temporary directory, opens them through AudioFileReader and
 * compares the interleaved floats with what went in. At a file rate of 48000 the samples must
 * match exactly, while a 44100 sine is judged by length, level and pitch because rate conversion
 * changes the samples. The tests that look at samples drain their reader with readAll, and
 * randomInts supplies repeatable integer input. The last test covers failed opens, where no reader
 * comes back and an AudioFileError gives the reason.
 */
#include "platform/audiofile/AudioFileReader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/dsp/Goertzel.hpp"
#include "platform/dsp/XorShift.hpp"
#include "support/AudioFileWriting.hpp"
#include "support/TempDir.hpp"

namespace {

constexpr double kPi = 3.141592653589793;

// Every frame of the file, interleaved, read in blocks of `block` frames.
std::vector<float> readAll(AudioFileReader& r, int block = AudioFileReader::kBlockFrames) {
  // read counts frames but the vector counts floats, so 333 stereo frames need room for 666
  // values.
  std::vector<float> all, buf(size_t(block) * size_t(r.channels()));
  for (;;) {
    AudioFileError e{};
    const long got = r.read(buf.data(), block, &e);
    // A negative count fails the test without stopping it, so the break below has to end the loop
    // for an error as well as for the zero at the end of the file.
    EXPECT_GE(got, 0) << describe(e);
    if (got <= 0) break;
    // A block may come back short, so only the frames reported are copied and stale floats behind
    // them are left out.
    all.insert(all.end(), buf.begin(), buf.begin() + got * r.channels());
  }
  return all;
}

// The values are symmetric: 16 bits gives a full scale of 32767, so results run from -32767 to
// 32767 and -32768 does not occur. The same seed gives the same list.
std::vector<int32_t> randomInts(uint64_t seed, size_t n, int bits) {
  XorShift g(seed);
  std::vector<int32_t> x(n);
  const double full = std::ldexp(1.0, bits - 1) - 1;
  for (auto& v : x) v = int32_t(std::lround(g.bipolarDouble() * full));
  return x;
}

TEST(AudioFile, ReadsEachFormatSampleExactAt48k) {
  TempDir dir;
  const struct {
    const char* name;
    int format;
    int bits;  // 0: float
  } cases[] = {
      {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
      {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
      {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16},
      {"a.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
      {"a.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0},
  };
  constexpr size_t kFrames = 20000;  // more than two blocks
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    std::vector<float> expected(kFrames * 2);
    if (c.bits == 0) {
      XorShift g(5);
      // One generator runs on from the first channel into the second, so the channels differ and a
      // swap would show.
      std::vector<std::vector<float>> ch(2, std::vector<float>(kFrames));
      for (auto& x : ch)
        for (auto& v : x) v = g.bipolar() * 0.9f;
      ASSERT_TRUE(AudioFileWriting::writeFloats(path, c.format, 48000, ch));
      for (size_t i = 0; i < kFrames; ++i) {
        expected[2 * i] = ch[0][i];
        expected[2 * i + 1] = ch[1][i];
      }
    } else {
      const std::vector<std::vector<int32_t>> ch = {randomInts(1, kFrames, c.bits), randomInts(2, kFrames, c.bits)};
      ASSERT_TRUE(AudioFileWriting::writeInts(path, c.format, 48000, ch, c.bits));
      // An integer sample maps to a float by a power of two: at 16 bits the factor is 2^-15, so
      // 16384 becomes 0.5. A float holds every 24-bit integer exactly, which is why equality can
      // be asked for.
      const double scale = std::ldexp(1.0, -(c.bits - 1));
      for (size_t i = 0; i < kFrames; ++i) {
        expected[2 * i] = float(ch[0][i] * scale);
        expected[2 * i + 1] = float(ch[1][i] * scale);
      }
    }
    AudioFileError e{};
    auto reader = AudioFileReader::open(path, &e);
    ASSERT_TRUE(reader) << c.name << ": " << describe(e);
    EXPECT_EQ(reader->channels(), 2);
    EXPECT_EQ(reader->fileRate(), 48000);
    // Vector equality compares the length too, so a lost or repeated block fails as surely as a
    // wrong sample.
    EXPECT_EQ(readAll(*reader), expected) << c.name;
  }
}

TEST(AudioFile, ConvertsOtherRatesTo48kKeepingPitchAndLevel) {
  TempDir dir;
  const std::string path = (dir / "sine.flac").string();
  constexpr int kIn = 44100;
  const double amplitude = 0.5;
  std::vector<float> x(size_t(kIn) * 2);
  // Two seconds of mono, 88200 samples.
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(amplitude * std::sin(2 * kPi * 1000 * double(i) / kIn));
  ASSERT_TRUE(AudioFileWriting::writeFloats(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, kIn, {x}));
  auto reader = AudioFileReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->fileRate(), kIn);
  const std::vector<float> y = readAll(*reader);
  // 88200 × 48000 ÷ 44100 = 96000 frames, and mono makes frames and floats the same count. One
  // block of slack is allowed.
  EXPECT_NEAR(double(y.size()), 96000.0, AudioFileReader::kBlockFrames);
  // Away from the converter's start and end: the level within 0.05 dB, the pitch at 1 kHz.
  const float* mid = y.data() + 24000;
  // One second, starting half a second in. The 1 kHz tone and the three neighbours checked below
  // all complete whole cycles in it, so a pure tone leaves almost nothing at the neighbours.
  const int n = 48000;
  const double at1k = Goertzel::amplitude(mid, n, 1000);
  EXPECT_NEAR(20 * std::log10(at1k / amplitude), 0.0, 0.05);
  for (double off : {990.0, 1010.0, 1050.0}) EXPECT_LT(Goertzel::amplitude(mid, n, off), 0.01 * at1k) << off;

  // The same frames whatever the block size asked for.
  auto again = AudioFileReader::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(readAll(*again, 333), y);
}

TEST(AudioFile, SixChannels) {
  TempDir dir;
  const std::string path = (dir / "surround.wav").string();
  std::vector<std::vector<float>> ch(6, std::vector<float>(1000));
  // Each channel holds its own constant, so a channel delivered in the wrong position has the
  // wrong value.
  for (size_t c = 0; c < 6; ++c) ch[c].assign(1000, 0.1f * float(c));
  ASSERT_TRUE(AudioFileWriting::writeFloats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, ch));
  auto reader = AudioFileReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->channels(), 6);
  const std::vector<float> all = readAll(*reader);
  ASSERT_EQ(all.size(), 6000u);
  // Frame 500 starts at float 3000 of the interleaved data, and channel c lies c places after it.
  for (size_t c = 0; c < 6; ++c) EXPECT_EQ(all[6 * 500 + c], 0.1f * float(c));
}

TEST(AudioFile, ErrorsAreValuesWithSentences) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed on.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  XorShift g(77);
  std::string noise(4096, '\0');
  for (char& c : noise) c = char(g.step());
  // The name says wav but the content is AU. It has to be reported as unsupported, unlike the
  // noise under the same extension, which cannot be opened at all.
  const std::string au = (dir / "sun.wav").string();
  ASSERT_TRUE(AudioFileWriting::writeFloats(au, SF_FORMAT_AU | SF_FORMAT_PCM_16, 48000, {std::vector<float>(100)}));
  // Going from 100 to 48000 is a factor of 480, which is expected to be refused at open and not
  // later while reading.
  const std::string slow = (dir / "slow.wav").string();
  ASSERT_TRUE(AudioFileWriting::writeWav16(slow, 100, {std::vector<float>(100)}));
  const struct {
    std::string path;
    AudioFileError expected;
  } cases[] = {
      {(dir / "missing.wav").string(), AudioFileError::cannotOpen},
      {dir.path().string(), AudioFileError::cannotOpen},
      {write("noise.wav", noise), AudioFileError::cannotOpen},
      {write("empty.wav", ""), AudioFileError::cannotOpen},
      {au, AudioFileError::unsupported},
      {slow, AudioFileError::unconvertibleRate},
  };
  for (const auto& c : cases) {
    // No case expects readFailed, so an open that left the error untouched would be caught.
    AudioFileError e = AudioFileError::readFailed;
    const uint64_t opens = AudioFileReader::openCount();
    EXPECT_FALSE(AudioFileReader::open(c.path, &e)) << c.path;
    EXPECT_EQ(e, c.expected) << c.path;
    // The counter goes up by one for a failed open as well.
    EXPECT_EQ(AudioFileReader::openCount(), opens + 1);
    EXPECT_FALSE(describe(e).empty());
  }
}

}  // namespace
