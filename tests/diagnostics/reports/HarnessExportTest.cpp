#include "diagnostics/reports/HarnessExport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "evaluation/metrics/Harness.hpp"
#include "support/TempDir.hpp"

namespace {

using HarnessSelfTest::writeWAV;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t u32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

int16_t s16(const std::string& b, size_t at) { return int16_t(uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8)); }

// The expected 16-bit word of a sample, written out case by case.
int16_t expectedWord(float x) {
  if (std::isnan(x)) return 32767;
  const float v = x * 32767.0f;
  if (v >= 32767.0f) return 32767;
  if (v <= -32767.0f) return -32767;
  return int16_t(std::trunc(v));
}

}  // namespace

// Three frames: the 44-byte header field by field, then left and right words frame by frame;
// the longer channel's extra sample is left out.
TEST(HarnessExport, HeaderOfThreeFrames) {
  TempDir dir;
  const std::string path = (dir / "three.wav").string();
  ASSERT_FALSE(writeWAV({0.0f, 1.0f, -1.0f, 0.5f}, {0.25f, -0.25f, 0.0f}, 48000, path).has_value());
  const std::string b = readFile(path);
  const std::string header("RIFF\x30\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00"
                           "\x80\xBB\x00\x00\x00\xEE\x02\x00\x04\x00\x10\x00"
                           "data\x0C\x00\x00\x00",
                           44);
  ASSERT_EQ(b.size(), 44u + 12u);
  EXPECT_EQ(b.substr(0, 44), header);
  const int16_t words[] = {0, 8191, 32767, -8191, -32767, 0};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s16(b, 44 + 2 * i), words[i]) << i;
}

// The sample rule: x * 32767 in single precision, clipped symmetrically, NaN to the top, then
// truncated toward zero.
TEST(HarnessExport, SampleConversion) {
  struct Case {
    float x;
    int16_t word;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1.0f, 32767},           {-1.0f, -32767},          {1.5f, 32767},         {-1.5f, -32767},
      {nan, 32767},            {inf, 32767},             {-inf, -32767},        {0.49999f / 32767.0f, 0},
      {-0.49999f / 32767.0f, 0}, {1.9f / 32767.0f, 1},   {-1.9f / 32767.0f, -1}, {0.0f, 0},
  };
  TempDir dir;
  std::vector<float> l, r;
  for (const Case& c : cases) {
    l.push_back(c.x);
    r.push_back(-c.x);
  }
  const std::string path = (dir / "rule.wav").string();
  ASSERT_FALSE(writeWAV(l, r, 44100, path).has_value());
  const std::string b = readFile(path);
  ASSERT_EQ(b.size(), 44u + 4u * std::size(cases));
  EXPECT_EQ(u32(b, 24), 44100u);
  EXPECT_EQ(u32(b, 28), 176400u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(s16(b, 44 + 4 * i), cases[i].word) << "case " << i;
    EXPECT_EQ(s16(b, 46 + 4 * i), expectedWord(-cases[i].x)) << "case " << i;
  }
}

// A processed condition is brought to the reference's integrated loudness.
TEST(HarnessExport, ProcessedLanesMatchTheReferenceLoudness) {
  const Harness::Item item = Harness::dialogueFilm(96000, 48000);
  const double ref = Harness::integratedLUFS({item.l, item.r});
  for (double sep : {0.0, 1.0}) {
    const auto lanes = HarnessSelfTest::loudnessMatched(item.l, item.r, sep, 24000, ref);
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0].size(), size_t(96000 - 24000 - 768));
    EXPECT_NEAR(Harness::integratedLUFS({lanes[0], lanes[1]}), ref, 0.01) << sep;
  }
}

// The whole export into an existing folder (a trailing slash, so paths hold "//"): the summary,
// 24 files of the pinned sizes, same-named files replaced, and the reference files holding the
// corpus samples through the rule.
TEST(HarnessExport, ExportWritesTheCorpus) {
  TempDir dir;
  const std::string folder = (dir / "out").string() + "/";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder + "dialogueFilm_sep05.wav") << std::string(2000000, 'x'); }
  testing::internal::CaptureStderr();
  const std::string summary = HarnessSelfTest::exportTo(folder);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(summary, "exported 6 items \u00D7 4 conditions to " + folder);

  const std::vector<Harness::Item> corpus = Harness::corpus(48000);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 24);
  for (const Harness::Item& item : corpus) {
    const std::string ref = readFile(folder + "/" + item.name + "_reference.wav");
    ASSERT_EQ(ref.size(), 1152044u) << item.name;
    EXPECT_EQ(u32(ref, 4), 1152036u);
    EXPECT_EQ(u32(ref, 40), 1152000u);
    for (const char* sep : {"00", "05", "10"}) {
      const std::string p = folder + "/" + item.name + "_sep" + sep + ".wav";
      const std::string b = readFile(p);
      ASSERT_EQ(b.size(), 1052972u) << p;
      EXPECT_EQ(u32(b, 4), 1052964u) << p;
      EXPECT_EQ(u32(b, 40), 1052928u) << p;
    }
    if (item.name != "dialogueFilm") continue;
    for (size_t i = 0; i < item.l.size(); ++i) {
      ASSERT_EQ(s16(ref, 44 + 4 * i), expectedWord(item.l[i])) << i;
      ASSERT_EQ(s16(ref, 46 + 4 * i), expectedWord(item.r[i])) << i;
    }
  }
}

// A folder that cannot be made (a path under a regular file): the summary is the same and
// standard error names the folder and every file with the system's reason.
TEST(HarnessExport, UnwritableFolderIsNamedOnStandardError) {
  TempDir dir;
  { std::ofstream(dir / "plain") << "x"; }
  const std::string folder = (dir / "plain" / "sub").string();
  testing::internal::CaptureStderr();
  const std::string summary = HarnessSelfTest::exportTo(folder);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(summary, "exported 6 items \u00D7 4 conditions to " + folder);
  EXPECT_NE(err.find("HARNESS_EXPORT: could not create " + folder + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("HARNESS_EXPORT: could not write " + folder + "/dialogueFilm_reference.wav: Not a directory\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("HARNESS_EXPORT: could not write " + folder + "/delayPanned_sep10.wav: "), std::string::npos);
  size_t lines = 0;
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, 25u);
}
