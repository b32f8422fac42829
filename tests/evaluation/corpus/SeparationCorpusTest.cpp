/*
 * Checks how audio files become separation material. The path under test runs from scan, which
 * sorts a folder tree into speech, sung and bed files, through readAudio, monoDownmix, excerpt and
 * normalised, to loadSources and loadBed, which return named signals. Files are written to a
 * temporary folder from seeded noise, so the samples that come back can be compared with those
 * written. Files that the two loaders cannot use end up as lines in the caller's notes, and the
 * tests fix their wording and order.
 */
#include "evaluation/corpus/SeparationCorpus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/audiofile/AudioFileReader.hpp"
#include "platform/dsp/XorShift.hpp"
#include "support/AudioFileWriting.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<float> corpusNoise(uint64_t seed, size_t n, float scale = 0.3f) {
  XorShift g(seed);
  std::vector<float> x(n);
  for (auto& v : x) v = g.bipolar() * scale;
  return x;
}

// One byte of text is enough, because scan is expected to sort files by name and extension without
// decoding them.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Needs at least one sample; an empty list gives 0 / 0, a NaN.
double corpusRms(const std::vector<float>& x) { return std::sqrt(SepMetrics::energy(x) / double(x.size())); }

TEST(SepCorpus, ScanClassesAndOrdersTheTree) {
  TempDir dir;
  const fs::path root = dir / "corpus";
  // The names probe the rules: upper case counts as lower case, "vocals bed" is sung although it
  // also names a bed, .txt and .mp3 are passed over, and "other" fits no class. Files four folders
  // down are found, those five down are not.
  for (const char* name : {"speech_a.wav", "speech_b/speech_x.wav", "speech_c.wav", "Speech_01.WAV", "vocals bed.wav",
                           "bedroom.aif", "notes.txt", "speech.mp3", "music.FLAC", "singer.caf", "other.wav",
                           "d1/d2/d3/d4/speech_deep4.aiff", "d1/d2/d3/d4/d5/speech_deep5.wav"})
    touch(root / name);
  // A link whose target doesn't exist carries a matching name, yet must not be listed.
  fs::create_symlink(root / "nowhere.wav", root / "speech_gone.wav");
  const std::string r = root.string();
  const SepCorpus::Found found = SepCorpus::scan(r);
  // The order is that of the whole path, byte by byte: capitals come before small letters, and a
  // file in speech_b stands between speech_a.wav and speech_c.wav.
  EXPECT_EQ(found.speech, (std::vector<std::string>{r + "/Speech_01.WAV", r + "/d1/d2/d3/d4/speech_deep4.aiff",
                                                     r + "/speech_a.wav", r + "/speech_b/speech_x.wav",
                                                     r + "/speech_c.wav"}));
  EXPECT_EQ(found.sung, (std::vector<std::string>{r + "/singer.caf", r + "/vocals bed.wav"}));
  EXPECT_EQ(found.bed, (std::vector<std::string>{r + "/bedroom.aif", r + "/music.FLAC"}));

  fs::create_directories(dir / "empty");
  touch(dir / "plain.wav");
  // An empty folder, a missing one and a plain file as the root all give empty lists instead of an
  // error.
  for (const fs::path& p : {dir / "empty", dir / "missing", dir / "plain.wav"}) {
    const SepCorpus::Found none = SepCorpus::scan(p.string());
    EXPECT_TRUE(none.speech.empty() && none.sung.empty() && none.bed.empty()) << p;
  }
}

TEST(SepCorpus, ReadAudio) {
  TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  const std::vector<float> x = corpusNoise(1, 100000);
  // Float files keep the samples bit for bit, so the read can be compared exactly.
  ASSERT_TRUE(AudioFileWriting::writeFloats(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {x}));
  const auto whole = SepCorpus::readAudio(wav, 10);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0], x);
  // Reading stops at the first block that reaches the limit (6 x 8192 >= 48000).
  const auto limited = SepCorpus::readAudio(wav, 1.0);
  ASSERT_TRUE(limited);
  EXPECT_EQ((*limited)[0].size(), 6u * 8192u);

  const std::string surround = (dir / "surround.wav").string();
  std::vector<std::vector<float>> six(6);
  // A different seed per channel makes a swapped or repeated channel show up. readAudio returns
  // the channels as they are; mixing down is a separate step.
  for (size_t c = 0; c < 6; ++c) six[c] = corpusNoise(10 + c, 1000);
  ASSERT_TRUE(AudioFileWriting::writeFloats(surround, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, six));
  const auto s = SepCorpus::readAudio(surround, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, six);

  const std::string empty = (dir / "empty.wav").string();
  ASSERT_TRUE(AudioFileWriting::writeFloats(empty, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {std::vector<float>{}}));
  // A file without samples, a limit of zero seconds and a missing file give no result at all, so a
  // caller never gets an empty recording.
  EXPECT_FALSE(SepCorpus::readAudio(empty, 1));
  EXPECT_FALSE(SepCorpus::readAudio(wav, 0));
  EXPECT_FALSE(SepCorpus::readAudio((dir / "missing.wav").string(), 1));
}

TEST(SepCorpus, DownmixExcerptNormalise) {
  EXPECT_TRUE(SepCorpus::monoDownmix({}).empty());
  // The shortest channel sets the length, 2, and the channels weigh the same: (1 + 1 + 1) / 3 and
  // (2 + 1 + 0) / 3.
  const std::vector<float> mono = SepCorpus::monoDownmix({{1, 2, 3}, {1, 1}, {1, 0, 0}});
  EXPECT_EQ(mono, (std::vector<float>{3 * (1.0f / 3), 3 * (1.0f / 3)}));

  // One second of silence, then noise: the excerpt starts on the first active 20 ms frame.
  std::vector<float> x(48000 + 500, 0.0f);
  const std::vector<float> loud = corpusNoise(2, 96000);
  x.insert(x.end(), loud.begin(), loud.end());
  // Sound starts at sample 48500. Frames have 960 samples and 48500 / 960 is 50.5, so the excerpt
  // begins with frame 50 at sample 48000 and keeps 500 zeros in front.
  const std::vector<float> e = SepCorpus::excerpt(x, 1.0);
  ASSERT_EQ(e.size(), 48000u);
  EXPECT_TRUE(std::equal(e.begin(), e.end(), x.begin() + 48000));  // frame 50 holds the first loud samples
  // When less is left than was asked for, the remainder comes back without padding. A signal with
  // no active frame is taken from its start.
  EXPECT_EQ(SepCorpus::excerpt(x, 10).size(), x.size() - 48000);
  EXPECT_EQ(SepCorpus::excerpt(std::vector<float>(5000, 0.0f), 1).size(), 5000u);

  const std::vector<float> silent(100, 0.0f);
  // Silence has no gain that reaches the target RMS, so it must come back unchanged instead of as
  // NaN.
  EXPECT_EQ(SepCorpus::normalised(silent, 0.08), silent);
  EXPECT_TRUE(SepCorpus::normalised({}, 0.08).empty());
  EXPECT_NEAR(corpusRms(SepCorpus::normalised(loud, 0.08)), 0.08, 1e-6);
}

TEST(SepCorpus, LoadSourcesKeepsOrderLimitAndNotes) {
  TempDir dir;
  const fs::path folder = dir / "interviews";
  fs::create_directories(folder);
  std::vector<std::string> good;
  for (int i = 0; i < 5; ++i) {
    good.push_back((folder / ("a" + std::to_string(i) + ".wav")).string());
    ASSERT_TRUE(AudioFileWriting::writeWav16(good.back(), 48000, {corpusNoise(uint64_t(20 + i), 240000)}));
  }
  std::vector<std::string> notes;
  // The counter is shared by the whole process, so the difference is what counts. Three opens for
  // five files show that loading stops once the limit is met.
  const uint64_t opens = AudioFileReader::openCount();
  const std::vector<SepCorpus::Source> three = SepCorpus::loadSources(good, "speech", 3, 4.5, notes);
  EXPECT_EQ(AudioFileReader::openCount() - opens, 3u);
  ASSERT_EQ(three.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three[size_t(i)].name, "speech interviews/a" + std::to_string(i) + ".wav");
    EXPECT_EQ(three[size_t(i)].origin, good[size_t(i)]);
    // 4.5 s x 48000 = 216000, cut from files of 240000 samples.
    EXPECT_EQ(three[size_t(i)].samples.size(), 216000u);
    EXPECT_NEAR(corpusRms(three[size_t(i)].samples), 0.08, 1e-5);
  }
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(SepCorpus::loadSources({}, "speech", 3, 4.5, notes).empty());

  const std::string shortFile = (folder / "short.wav").string();
  const std::string zeros = (folder / "zeros.wav").string();
  const std::string junk = (folder / "junk.wav").string();
  // 144000 samples are 3 s, less than the 4.5 s asked for. The zeros file is long enough at 10 s,
  // so it is turned down for its silence.
  ASSERT_TRUE(AudioFileWriting::writeWav16(shortFile, 48000, {corpusNoise(3, 144000)}));
  ASSERT_TRUE(AudioFileWriting::writeWav16(zeros, 48000, {std::vector<float>(480000, 0.0f)}));
  XorShift g(9);
  std::string bytes(3000, '\0');
  for (char& c : bytes) c = char(g.step());
  std::ofstream(junk, std::ios::binary) << bytes;
  // A 5.1 file: the downmix takes all six channels, so sound in the last one counts.
  const std::string surround = (folder / "surround.wav").string();
  std::vector<std::vector<float>> six(6, std::vector<float>(240000, 0.0f));
  six[5] = corpusNoise(4, 240000);
  ASSERT_TRUE(AudioFileWriting::writeFloats(surround, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, six));

  // Rejected files don't end the run: each leaves its note in input order, and the usable file
  // after them is still loaded.
  const auto some = SepCorpus::loadSources({shortFile, zeros, junk, surround}, "bed", 10, 4.5, notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"too short or silent: " + shortFile, "too short or silent: " + zeros,
                                             "unreadable: " + junk}));
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].name, "bed interviews/surround.wav");
}

TEST(SepCorpus, LoadBed) {
  TempDir dir;
  const fs::path folder = dir / "beds";
  fs::create_directories(folder);
  const double seconds = 1;
  const std::string tooShort = (folder / "short.wav").string();
  const std::string mono = (folder / "mono.caf").string();
  const std::string surround = (folder / "surround.wav").string();
  ASSERT_TRUE(AudioFileWriting::writeFloats(tooShort, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, {corpusNoise(1, 6 * 48000)}));
  // Exactly 8 s, the least that serves here: the right excerpt starts at 7 s and lasts 1 s. The 6
  // s file above falls short of that.
  const std::vector<float> m = corpusNoise(2, 8 * 48000);
  ASSERT_TRUE(AudioFileWriting::writeFloats(mono, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, {m}));
  std::vector<std::vector<float>> six(6);
  // 2 s are enough with several channels, because left and right then come from the same stretch
  // of time.
  for (size_t c = 0; c < 6; ++c) six[c] = corpusNoise(30 + c, 2 * 48000);
  ASSERT_TRUE(AudioFileWriting::writeFloats(surround, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, six));

  std::vector<std::string> notes;
  EXPECT_FALSE(SepCorpus::loadBed(tooShort, seconds, notes));
  EXPECT_FALSE(SepCorpus::loadBed((folder / "missing.wav").string(), seconds, notes));
  EXPECT_EQ(notes, (std::vector<std::string>{"bed too short for a decorrelated pair: " + tooShort,
                                             "unreadable bed: " + (folder / "missing.wav").string()}));

  const auto pair = SepCorpus::loadBed(mono, seconds, notes);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->name, "bed beds/mono.caf (mono stem, L/R = excerpts 7 s apart)");
  EXPECT_EQ(pair->origin, mono);
  // Taken from the file unscaled: left is second 0 to 1, right second 7 to 8, as 7 x 48000 =
  // 336000. Noise that far apart is unrelated, which gives the pair its width.
  EXPECT_EQ(pair->l, std::vector<float>(m.begin(), m.begin() + 48000));
  EXPECT_EQ(pair->r, std::vector<float>(m.begin() + 336000, m.begin() + 384000));

  const auto stem = SepCorpus::loadBed(surround, seconds, notes);
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->name, "bed beds/surround.wav (stereo stem)");
  // The first two channels become left and right; the other four are left out, unlike in the mono
  // downmix of sources.
  EXPECT_EQ(stem->l, std::vector<float>(six[0].begin(), six[0].begin() + 48000));
  EXPECT_EQ(stem->r, std::vector<float>(six[1].begin(), six[1].begin() + 48000));
  // Still the two notes from the failures above: a bed that loads adds none.
  EXPECT_EQ(notes.size(), 2u);
}

}  // namespace
