/*
 * Builds small listening-test trees on disk and checks how the ODAQ validation reads, filters and
 * reports them. DatasetTree writes audio, a licence table and two listeners' XML files;
 * reportLines runs the whole report and splits the captured output into lines, while other tests
 * call the parsing, licence and path helpers directly. The path under test goes from XML ratings
 * through licence exclusion to scored conditions and per-class correlations. Many inputs are
 * deliberately awkward, and the expected counts depend on them, so changing a file or score in the
 * tree means recounting the totals.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "evaluation/separation/SeparationODAQ.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"
#include "support/AudioFileWriting.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

// Binary mode writes the bytes as given, which the licence test needs for its non-UTF-8 text. The
// temporary stream closes at the end of the statement, so the file is complete on return.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The outer vector holds channels, so one entry makes a mono file. ASSERT_TRUE leaves only this
// helper: a failed write is recorded, but the caller carries on.
void writeWav(const fs::path& path, const std::vector<std::vector<float>>& channels) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(AudioFileWriting::writeFloats(path.string(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, channels));
}

std::vector<std::string> reportLines(const std::string& root) {
  testing::internal::CaptureStdout();
  // A non-fatal check, because an early return here would leave stdout captured for the tests that
  // follow.
  EXPECT_EQ(SepODAQ::report(root), "");
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t at = 0;
  // Takes only lines ended by a newline; text after the last one would be dropped. Blank lines are
  // kept, and the callers' indices count them.
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

// The speech proxy with noise at the given signal-to-noise ratio (2 s, 48 kHz).
std::vector<float> noisy(const std::vector<float>& s, double snrDB, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  // The noise level is relative to a fixed 0.08, not measured from s: 20 dB gives a deviation of
  // 0.008 and 0 dB gives 0.08. A channel scaled by 0.8 thus has a true ratio about 1.9 dB lower.
  const float g = float(0.08 * std::pow(10.0, -snrDB / 20));
  std::vector<float> out(s);
  for (float& x : out) x += g * n(rng);
  return out;
}

std::string testFile(const std::string& name, const std::string& score) {
  return "<testFile fileName=\"" + name + "\" score=\"" + score + "\"/>";
}

// A tree in the dataset's layout: two listeners' result files, trial folders with references
// and conditions, an anchor, a mono condition, a NonCommercial trial and the licence table.
struct DatasetTree {
  // Has to stay the first member, since root and outside are initialised from it in declaration
  // order.
  TempDir dir{"odaq"};
  fs::path root = dir.path();
  fs::path outside = dir / "outside.wav";

  // Passing false leaves out only the licence table, so a refusal can be put down to that alone.
  explicit DatasetTree(bool licence = true) {
    const std::vector<float> s = SepCorpus::speechProxy(2, 6024900, 115);
    std::vector<float> r(s.size());
    // The right channel is the left at 0.8, giving the references a fixed level difference and
    // full coherence.
    for (size_t i = 0; i < s.size(); ++i) r[i] = s[i] * 0.8f;
    auto stereo = [&](double snr, unsigned seed) {
      // The seed offset of 100 gives the two channels independent noise and keeps clear of the
      // small seeds used for the other files.
      return std::vector<std::vector<float>>{noisy(s, snr, seed), noisy(r, snr, seed + 100)};
    };
    const fs::path audio = root / "ODAQ" / "audio";
    // LP: reference.wav is a 1 s decoy; reference_b.wav (last in order) is the real one.
    writeWav(audio / "LP_Harp_A" / "reference.wav", {std::vector<float>(48000, 0.01f)});
    writeWav(audio / "LP_Harp_A" / "reference_b.wav", {s, r});
    writeWav(audio / "LP_Harp_A" / "LP_Harp_A_lp35.wav", stereo(10, 1));
    // Ratios of 30, 15 and 0 dB go with the first listener's scores of 90, 60 and 30, so quality
    // and rating fall together and the class has three pairs to correlate.
    writeWav(audio / "LP_Harp_A" / "c1.wav", stereo(30, 2));
    writeWav(audio / "LP_Harp_A" / "c2.wav", stereo(15, 3));
    writeWav(audio / "LP_Harp_A" / "c3.wav", stereo(0, 4));
    // SH: two stereo conditions and one mono.
    writeWav(audio / "SH_Drum_B" / "reference.wav", {s, r});
    writeWav(audio / "SH_Drum_B" / "c1.wav", stereo(25, 5));
    writeWav(audio / "SH_Drum_B" / "c2.wav", stereo(5, 6));
    // A single channel can feed only the metrics that work on mono, which leaves this class two
    // pairs for the others.
    writeWav(audio / "SH_Drum_B" / "mono.wav", {noisy(s, 12, 7)});
    // UN: NonCommercial.
    writeWav(audio / "UN_Piano_C" / "reference.wav", {s, r});
    writeWav(audio / "UN_Piano_C" / "c1.wav", stereo(20, 8));
    // TM: names that leave the trial folder.
    writeWav(audio / "TM_Edge" / "reference.wav", {s, r});
    // Both escaping names lead to readable audio, this one by absolute path and the next by "../"
    // from TM_Edge. They can then be skipped only because of the name, not because a file is
    // absent.
    writeWav(outside, stereo(20, 9));
    writeWav(audio / "outside.wav", stereo(20, 9));
    if (licence)
      writeText(root / "ODAQ" / "ODAQ_detailed_license.csv",
                "item,license\nHarp_A,CC BY 4.0\nPiano_C,CC BY-NC 4.0\nDrum_B,CC0\n");
    // This listener alone supplies the twelve (trial, file) pairs: 5 for LP, 3 for SH, 1 for UN, 1
    // for DE and 2 for TM. DE_Missing has no audio folder.
    const std::string first =
        "<?xml version=\"1.0\"?><mushra><info subjectName=\"anna\"/>"
        "<trial trialName=\"LP_Harp_A\">" + testFile("reference_b.wav", "100") + testFile("LP_Harp_A_lp35.wav", "20") +
        testFile("c1.wav", "90") + testFile("c2.wav", "60") + testFile("c3.wav", "30") + "</trial>"
        "<trial trialName=\"SH_Drum_B\">" + testFile("c1.wav", "85") + testFile("c2.wav", "40") +
        testFile("mono.wav", "55") + "</trial>"
        "<trial trialName=\"UN_Piano_C\">" + testFile("c1.wav", "70") + "</trial>"
        "<trial trialName=\"DE_Missing\">" + testFile("c1.wav", "50") + "</trial>"
        "<trial trialName=\"TM_Edge\">" + testFile("../outside.wav", "50") + testFile(outside.string(), "50") +
        "</trial><trial trialName=\"SH_Drum_B\">";  // ends inside a trial, not well-formed
    // Adds scores but no pairs: c9.wav comes before any trial, and "55 " with its trailing space
    // is not taken as a number, so only the 80 for c1.wav counts.
    const std::string second =
        "<mushra>" + testFile("c9.wav", "10") + "<info subjectName=\"ben\"/><trial trialName=\"LP_Harp_A\">" +
        testFile("c1.wav", "80") + testFile("c2.wav", "55 ") + "</trial></mushra>";
    writeText(root / "ODAQ" / "results" / "anna.xml", first);
    // The subfolder and the upper-case extension check that the search is recursive and ignores
    // the case of the suffix.
    writeText(root / "ODAQ" / "results" / "b" / "BEN.XML", second);
  }
};

TEST(SepODAQ, TrialNameSplit) {
  using P = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(SepODAQ::splitTrial("LP_Harp_A"), (P{"LP", "Harp_A"}));
  EXPECT_EQ(SepODAQ::splitTrial("LP"), (P{"LP", std::nullopt}));
  EXPECT_EQ(SepODAQ::splitTrial("LP_"), (P{"LP", std::nullopt}));
  // Leading underscores are skipped before the class is read; after it one underscore is the
  // separator, and further ones belong to the item, as in the next check.
  EXPECT_EQ(SepODAQ::splitTrial("_LP_x"), (P{"LP", "x"}));
  EXPECT_EQ(SepODAQ::splitTrial("LP__x"), (P{"LP", "_x"}));
  EXPECT_EQ(SepODAQ::splitTrial("__"), (P{"", std::nullopt}));
}

TEST(SepODAQ, EmptyRootPrintsFourLines) {
  TempDir dir{"odaq-empty"};
  const auto lines = reportLines(dir.path().string());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ODAQ VALIDATION \u2014 harness metrics and the 2f-model vs ODAQ MUSHRA means, per class");
  EXPECT_EQ(lines[1], "root: " + dir.path().string());
  EXPECT_EQ(lines[2], "ratings: 0 (trial, file) pairs from 0 result files, 0 listener names");
  EXPECT_EQ(lines[3], "no MUSHRA result XML found under the root \u2014 nothing to validate");

  // A file without ratings still contributes its listener name but is not counted as a result
  // file.
  writeText(dir / "r.xml", "<m><info subjectName=\"x\"/><trial trialName=\"LP_a\"></trial></m>");
  const auto infoOnly = reportLines(dir.path().string());
  ASSERT_EQ(infoOnly.size(), 4u);
  EXPECT_EQ(infoOnly[2], "ratings: 0 (trial, file) pairs from 0 result files, 1 listener names");
}

TEST(SepODAQ, ParsingRules) {
  DatasetTree f;
  const SepODAQ::Ratings r = SepODAQ::ratings(f.root.string());
  EXPECT_EQ(r.xmlFiles, 2);
  EXPECT_EQ(r.listeners, 2);
  ASSERT_EQ(r.rows.size(), 12u);
  for (const auto& row : r.rows) {
    EXPECT_NE(row.file, "c9.wav");  // before any trial of its file
    if (row.trial == "LP_Harp_A" && row.file == "c1.wav") {
      EXPECT_EQ(row.scores, (std::vector<double>{90, 80}));
    }
    if (row.trial == "LP_Harp_A" && row.file == "c2.wav") {
      // The second listener's malformed score is dropped by itself; that listener's other score in
      // the same trial stands.
      EXPECT_EQ(row.scores, (std::vector<double>{60}));
    }
  }
}

TEST(SepODAQ, RefusesWithoutALicenceTable) {
  for (bool folderNamedLikeIt : {false, true}) {
    DatasetTree f(false);
    // A directory with a matching name must not pass for the table.
    if (folderNamedLikeIt) fs::create_directories(f.root / "x_detailed_license.csv");
    const auto lines = reportLines(f.root.string());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "REFUSED: no _detailed_license.csv found \u2014 per-file licences unknown; ODAQ mixes CC BY, "
                        "CC BY-NC and CC0, and NonCommercial items must be excluded");
  }
}

TEST(SepODAQ, LicenceTableSearchAndDecoding) {
  TempDir dir{"odaq-licence"};
  writeText(dir / "sub" / "a_detailed_license.csv", "Harp_A CC BY-NC\n");
  writeText(dir / "z_Detailed_License.csv", "Drum_B CC BY-NC\n");
  // This table is preferred to the one in the subfolder and to the z_ file, and the three are not
  // merged: Harp_A and Drum_B stay in. Its lone \xe9 byte is not valid UTF-8, yet both items must
  // be found, the second with its licence in lower case.
  writeText(dir / "y_detailed_license.csv", "Piano_C\xe9 CC BY-NC-SA\u2028Flute_D by-nc-nd");
  const auto ex = SepODAQ::ncExclusions(dir.path().string(), {"LP_Harp_A", "SH_Drum_B", "UN_Piano_C", "TM_Flute_D"});
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->file, (dir / "y_detailed_license.csv").string());
  EXPECT_EQ(ex->excluded, (std::set<std::string>{"UN_Piano_C", "TM_Flute_D"}));

  TempDir latin{"odaq-latin"};
  // The item is stored in Latin-1 while the trial name below is UTF-8, so they match only if the
  // table is decoded first. With no table at the top level, one in a subfolder is used.
  writeText(latin / "deep" / "t_detailed_license.csv", "Caf\xe9_A;CC BY-NC\n");
  const auto l = SepODAQ::ncExclusions(latin.path().string(), {"LP_Caf\u00e9_A", "LP_Other"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->excluded, (std::set<std::string>{"LP_Caf\u00e9_A"}));
}

TEST(SepODAQ, FullTree) {
  DatasetTree f;
  const auto lines = reportLines(f.root.string());
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[2], "ratings: 12 (trial, file) pairs from 2 result files, 2 listener names");
  EXPECT_EQ(lines[3], "licence table: " + (f.root / "ODAQ" / "ODAQ_detailed_license.csv").string() +
                          "; NonCommercial trials excluded: 1 of 5 (UN_Piano_C)");
  // Scored: LP c1-c3 (with reference_b), SH c1, c2, mono. Skipped: the NC trial, the missing
  // folder and the two names that leave the trial folder. Reference and anchor: not counted.
  EXPECT_EQ(lines[4], "conditions scored: 6 (anchors and references excluded; 4 skipped for licence, missing "
                      "folder or unreadable audio)");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[7], "class   n   dKurtPI         DLD             ILDdev          ICdev           colour          "
                      "2f-MMS         ");
  // One empty cell, 16 columns wide but 18 bytes long, as the dash takes three bytes in UTF-8.
  const std::string dash = "     \u2014          ";
  // Only LP and SH get class rows, since no condition of UN, DE or TM was scored.
  ASSERT_EQ(lines.size(), 13u);
  const std::string& lp = lines[8];
  const std::string& sh = lines[9];
  EXPECT_TRUE(lp.starts_with("LP      3   ")) << lp;
  EXPECT_EQ(lp.find("\u2014"), std::string::npos) << lp;
  // SH: 3 pairs for the mono-capable metrics, 2 for the two-channel ones.
  EXPECT_TRUE(sh.starts_with("SH      3   ")) << sh;
  // Drops the 12 characters of class and count. The first metric cell is plain ASCII, so byte
  // offset 16 is also the start of the second column.
  const std::string shCells = sh.substr(12);
  EXPECT_EQ(shCells.substr(16, dash.size()), dash) << sh;
  EXPECT_NE(shCells.substr(0, 16).find("("), std::string::npos) << sh;
  EXPECT_TRUE(lines[10].starts_with("ALL     6   ")) << lines[10];
  EXPECT_TRUE(lines[11].starts_with("AGG (tanh of mean Fisher z of |r| over classes, the ODAQ benchmark's aggregate): "
                                    "dKurtPI "));
  for (const char* m : {", DLD ", ", ILDdev ", ", ICdev ", ", colour ", ", 2f-MMS "})
    EXPECT_NE(lines[11].find(m), std::string::npos) << m;
  EXPECT_EQ(lines[12], "published 2f-model Pearson on ODAQ (benchmark README, 42 listeners, all items incl. NC): DE "
                       "0.64, LP 0.96, PE 0.95, SH 0.94, TM 0.69, UN 0.73, AGG 0.87");
}

TEST(SepODAQ, NamesLeavingTheTrialFolder) {
  EXPECT_TRUE(SepODAQ::staysInside("c1.wav"));
  // Dots inside a file name are harmless; only a whole ".." component climbs.
  EXPECT_TRUE(SepODAQ::staysInside("sub/c1..wav"));
  EXPECT_FALSE(SepODAQ::staysInside("../outside.wav"));
  EXPECT_FALSE(SepODAQ::staysInside("a/../../x.wav"));
  EXPECT_FALSE(SepODAQ::staysInside("/tmp/x.wav"));
  EXPECT_FALSE(SepODAQ::staysInside(""));
}

}  // namespace
