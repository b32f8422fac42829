/*
 * Checks how speaker corrections stored as JSON rows become filter sections with a gain trim, and
 * how they are saved, merged and scrubbed on disk. A row holds b0, b1, b2, a0, a1, a2; the profile
 * loaders divide by a0, while the curve readers keep the numbers as written. Two file shapes are
 * covered: a flat one with the fixed keys "mac" and "jbl", and a store whose "profiles" and
 * "responses" maps are keyed by device uid. Some tests change process-wide state, namely
 * environment variables and the rename failure switch, and must put it back before the next test
 * runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "model/RoomEQLoader.hpp"
#include "model/RoomEQProfile.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

namespace {

// A +6 dB peak at 1 kHz, nearly flat far from it.
const BiquadCoeffs kPeak{1.0439531f, -1.8953208f, 0.8677223f, -1.8953208f, 0.9116754f};

// Turns an amplitude ratio into decibels: 2 gives about 6.02, and 0.501 about -6.
double db(double v) { return 20.0 * std::log10(v); }

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller reads the file.
  std::ofstream(path) << text;
  return path.string();
}

// Multiplying all six numbers by a0 leaves the filter the same once the loader divides by it, so a
// value other than 1 tests that division.
nlohmann::json row(const BiquadCoeffs& c, double a0 = 1.0) {
  return nlohmann::json::array({c.b0 * a0, c.b1 * a0, c.b2 * a0, a0, c.a1 * a0, c.a2 * a0});
}

}  // namespace

TEST(dspkitRoomEQProfile, TrimCancelsThePeak) {
  const RoomEQProfile p = RoomEQProfile::make({kPeak}, 48000);
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_NEAR(db(p.trim), -6.0, 0.3);
  // The trim is the reciprocal of the filter's gain at its peak. biquadMagnitude takes radians per
  // sample, so 1 kHz at 48 kHz is 2 * pi / 48, about 0.131.
  EXPECT_NEAR(p.trim, std::pow(10.0, -db(biquadMagnitude(kPeak, 2 * M_PI * 1000 / 48000)) / 20), 2e-3);

  // With no sections there is nothing to cancel, and the trim is exactly 1.
  EXPECT_EQ(RoomEQProfile::make({}, 48000).trim, 1.0f);
  const BiquadCoeffs cut = BiquadDesign::peaking(48000, 200, -6, 2);
  EXPECT_EQ(RoomEQProfile::make({cut}, 48000).trim, 1.0f);  // cuts only: not made louder
  // Two boosts in cascade: the trim takes the product's peak.
  EXPECT_NEAR(db(RoomEQProfile::make({kPeak, kPeak}, 48000).trim), -12.0, 0.5);
}

TEST(dspkitRoomEQLoader, RowParsing) {
  using nlohmann::json;
  const json rows = json::array({
      json::array({2, 0, 0, 2, 0, 0}),                // -> (1, 0, 0, 0, 0)
      json::array({1, 0, 0, 0, 0, 0}),                // a0 = 0: dropped
      json::array({1, 0, 0, 1, 0, 0, 7}),             // seven numbers: dropped
      json::array({1, "x", 0.5, nullptr, 0, 4, 0, 0}),// numbers kept in order: [1, .5, 0, 4, 0, 0]
      json::array({1, true, 0, 1, 0, 0}),             // a boolean is not a number: five numbers
      json::array({0.5, 0.25, 0.125}),                // three numbers: dropped
  });
  const auto s = RoomEQLoader::sectionsFromRows(rows);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (BiquadCoeffs{1, 0, 0, 0, 0}));
  // The fourth row loses its text and null, leaving 1, 0.5, 0, 4, 0, 0. Divided by its a0 of 4
  // that gives 0.25, 0.125 and zeros.
  EXPECT_EQ(s[1], (BiquadCoeffs{0.25f, 0.125f, 0.0f, 0.0f, 0.0f}));

  // Divided in double, stored in single.
  const json third = json::array({json::array({1, 2, 1, 3, 0.3, 0.03})});
  const auto t = RoomEQLoader::sectionsFromRows(third);
  ASSERT_EQ(t.size(), 1u);
  // The comparison is exact, so the loader has to divide in double and round once; rounding to
  // float before dividing could change the last bit.
  EXPECT_EQ(t[0].b0, float(1.0 / 3.0));
  EXPECT_EQ(t[0].a2, float(0.03 / 3.0));

  // A quotient beyond single precision (it would be an infinite coefficient) drops its row.
  const json huge = json::array({json::array({1e300, 0, 0, 1e-300, 0, 0}), json::array({1, 0, 0, 1, 0, 1e39}),
                                 json::array({3.4e38, 0, 0, 1, 0, -3.4e38})});
  // The first row's quotient overflows even a double, and the second's 1e39 is above the float
  // maximum of about 3.4028e38. The third stays just below it on both signs and is kept.
  const auto h = RoomEQLoader::sectionsFromRows(huge);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].b0, 3.4e38f);

  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back(json::array({1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(RoomEQLoader::sectionsFromRows(many).size(), 16u);
  many[0] = json::array({1});  // a bad row among the first 16 still counts as one of them
  // The limit of 16 is applied before bad rows are dropped, so row 17 does not move up to fill the
  // gap.
  EXPECT_EQ(RoomEQLoader::sectionsFromRows(many).size(), 15u);
  // When no section survives there is no profile at all, not an empty one with a trim of 1.
  EXPECT_FALSE(RoomEQLoader::profileFromRows(json::array({json::array({1})}), 48000));
}

TEST(dspkitRoomEQLoader, LegacyFileRoundTrip) {
  TempDir dir;
  const nlohmann::json doc = {{"mac", nlohmann::json::array({row(kPeak)})}};
  const auto result = RoomEQLoader::load(writeFile(dir, "selftest_speaker_eq.json", doc.dump()), 48000);
  ASSERT_EQ(result.count("mac"), 1u);
  // A key missing from the file gets no entry, so callers have to look it up instead of assuming
  // both names exist.
  EXPECT_EQ(result.count("jbl"), 0u);
  const RoomEQProfile& mac = result.at("mac");
  ASSERT_EQ(mac.sections.size(), 1u);
  EXPECT_NEAR(mac.trim, RoomEQProfile::make({kPeak}, 48000).trim, 0.01);
  EXPECT_NEAR(mac.sections[0].b1, kPeak.b1, 1e-6);
}

TEST(dspkitRoomEQLoader, BadFilesGiveNothingAndNeverThrow) {
  TempDir dir;
  // Written with an a0 of 2, so these rows are right only after normalising.
  const std::string good = nlohmann::json::array({row(kPeak, 2.0)}).dump();
  struct Case {
    const char* name;
    std::string text;
    size_t profiles;
  };
  const Case cases[] = {
      {"both keys", "{\"mac\":" + good + ",\"jbl\":" + good + ",\"other\":" + good + "}", 2},
      {"not json", "{\"mac\": [[1,0,0,1,0,0]", 0},
      {"empty file", "", 0},
      {"root is an array", "[" + good + "]", 0},
      {"mac not an array of arrays", "{\"mac\":[[1,0,0,1,0,0], 5],\"jbl\":" + good + "}", 1},
      {"mac holds text", "{\"mac\":\"rows\"}", 0},
      {"no surviving rows", "{\"mac\":[[1,0,0,0,0,0]]}", 0},
      {"huge number", "{\"mac\":[[1e999,0,0,1,0,0]]}", 0},
  };
  // A bad value under one key costs only that key: the stray 5 in "mac" still leaves "jbl", hence
  // one profile. Text that cannot be parsed, such as the unclosed array, gives none, and unknown
  // keys are ignored.
  for (const Case& c : cases) {
    std::map<std::string, RoomEQProfile> r;
    // The map starts empty for each case and is assigned inside the macro, so the size check below
    // still has something valid to read if load throws. Each case overwrites the same file.
    EXPECT_NO_THROW(r = RoomEQLoader::load(writeFile(dir, "eq.json", c.text), 48000)) << c.name;
    EXPECT_EQ(r.size(), c.profiles) << c.name;
  }
  // An over-long file: 40 valid rows, only the first 16 are read.
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) rows.push_back(row(kPeak));
  const auto longFile = RoomEQLoader::load(writeFile(dir, "long.json", nlohmann::json{{"jbl", rows}}.dump()), 48000);
  ASSERT_EQ(longFile.count("jbl"), 1u);
  EXPECT_EQ(longFile.at("jbl").sections.size(), 16u);

  EXPECT_TRUE(RoomEQLoader::load((dir / "missing.json").string(), 48000).empty());
  EXPECT_TRUE(RoomEQLoader::load(dir.path().string(), 48000).empty());  // a folder
}

// ---- The "room_eq_v2.json" store -----------------------------------------------------------

namespace {

using nlohmann::json;

// Frequencies run 100, 200, 300 and so on while levels run 0, -1, -2, so the ninth level is -8.
json response(int points) {
  json freq = json::array(), level = json::array();
  for (int i = 0; i < points; ++i) {
    freq.push_back(100.0 * (i + 1));
    level.push_back(-double(i));
  }
  return json{{"freq", freq}, {"db", level}};
}

// A missing file reads as an empty string, since the stream then has nothing to deliver.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the support folder at a folder that does not exist yet, for the test's life.
struct SupportDirOverride {
  TempDir parent;
  // Initialised from parent, so it must be declared after it: members are built in declaration
  // order.
  std::filesystem::path dir = parent / "support";
  // The last argument makes setenv replace a value that is already set, so a developer's own
  // setting cannot leak into the test.
  SupportDirOverride() { setenv("QUILLARY_SUPPORT_DIR", dir.c_str(), 1); }
  ~SupportDirOverride() { unsetenv("QUILLARY_SUPPORT_DIR"); }
};

}  // namespace

TEST(RoomEqStore, LoadKeepsSixteenSectionsWhileTheCurveKeepsEveryRow) {
  TempDir dir;
  // The three odd rows come first so that they fall within the 16 rows the profile loader looks
  // at; behind the 20 peaks they would be cut off untested.
  json rows = json::array({json::array({2, 0, 0, 2, 0, 0}), json::array({1, 0, 0, 0, 0, 0}),
                           json::array({1, 0, 0, 1, 0, 0, 7})});
  for (int i = 0; i < 20; ++i) rows.push_back(row(kPeak));
  json peak = json::array({row(kPeak)});
  json cut = json::array({row(BiquadDesign::peaking(48000, 200, -6, 2))});
  const json doc = {{"profiles", {{"dev", rows}, {"peak", peak}, {"cut", cut}}},
                    {"responses", {{"dev", response(9)}}}};
  const std::string path = writeFile(dir, "room_eq_v2.json", doc.dump());

  const auto profiles = RoomEQLoader::loadV2(path, 48000);
  ASSERT_EQ(profiles.size(), 3u);
  // Of the first 16 rows, the a0 = 0 and seven-number rows are dropped: 1 + 13 sections.
  ASSERT_EQ(profiles.at("dev").sections.size(), 14u);
  EXPECT_EQ(profiles.at("dev").sections[0], (BiquadCoeffs{1, 0, 0, 0, 0}));
  // A peak of about 6 dB needs a gain of 10^(-6/20), which is 0.501.
  EXPECT_NEAR(profiles.at("peak").trim, 0.501, 0.01);
  EXPECT_EQ(profiles.at("cut").trim, 1.0f);

  const auto curve = RoomEQLoader::loadV2Curve("dev", path);
  ASSERT_TRUE(curve);
  // Every six-number row, unnormalised: [2,0,0,2,0,0], the a0 = 0 row and the 20 peaks.
  ASSERT_EQ(curve->rows.size(), 22u);
  EXPECT_EQ(curve->rows[0], (RoomEQLoader::Row{2, 0, 0, 2, 0, 0}));
  EXPECT_EQ(curve->freq.size(), 9u);
  EXPECT_EQ(curve->db[8], -8.0);
}

TEST(RoomEqStore, TypeRulesDecideWholeFilesAndCurves) {
  TempDir dir;
  const json good = json::array({row(kPeak)});
  // One device holding text spoils every device's profile.
  const std::string text =
      writeFile(dir, "text.json", json{{"profiles", {{"a", good}, {"b", "rows"}}}}.dump());
  // The type rule covers the whole "profiles" map here, unlike the flat file, where a bad key
  // leaves the other one usable.
  EXPECT_TRUE(RoomEQLoader::loadV2(text, 48000).empty());
  EXPECT_TRUE(RoomEQLoader::loadV2(writeFile(dir, "arr.json", "[1]"), 48000).empty());
  EXPECT_TRUE(RoomEQLoader::loadV2((dir / "missing.json").string(), 48000).empty());

  struct Case {
    const char* name;
    json responses;
    bool curve;
  };
  json uneven = response(9);
  // Leaves nine frequencies against ten levels, which cannot be paired, so no curve is given.
  uneven["db"].push_back(1);
  json withText = response(9);
  withText["freq"].push_back("x");  // skipped: still 9 numbers
  const Case cases[] = {
      {"8 points", {{"a", response(8)}}, false},
      {"9 points", {{"a", response(9)}}, true},
      {"uneven counts", {{"a", uneven}}, false},
      {"text entry skipped", {{"a", withText}}, true},
      {"no db", {{"a", {{"freq", response(9)["freq"]}}}}, false},
      {"another device not an object", {{"a", response(9)}, {"b", 3}}, false},
      {"uid absent", {{"b", response(9)}}, false},
  };
  // "a" has a good profile in every case, so the outcome turns on the responses alone. Nine points
  // are the least that give a curve, and a non-object under another uid rejects them all.
  for (const Case& c : cases) {
    const std::string path = writeFile(dir, "c.json", json{{"profiles", {{"a", good}}}, {"responses", c.responses}}.dump());
    const auto curve = RoomEQLoader::loadV2Curve("a", path);
    EXPECT_EQ(curve.has_value(), c.curve) << c.name;
    if (curve) {
      EXPECT_EQ(curve->rows.size(), 1u) << c.name;
    }
  }
  // A curve without usable profiles has no rows.
  const auto bare = RoomEQLoader::loadV2Curve(
      "a", writeFile(dir, "bare.json", json{{"profiles", {{"a", good}, {"b", 1}}}, {"responses", {{"a", response(9)}}}}.dump()));
  ASSERT_TRUE(bare);
  // The 1 stored for "b" spoils the whole "profiles" map, so even the good rows of "a" are lost.
  // Its response is still read.
  EXPECT_TRUE(bare->rows.empty());
}

TEST(RoomEqStore, SaveMergesByUidAndScrubRemovesTheBuiltInSpeaker) {
  TempDir dir;
  const std::string path = (dir / "sub" / "room_eq_v2.json").string();
  // "A" is in both the old file and the new data and must be replaced, not extended. "B" is only
  // in the old file and must survive untouched.
  const json old = {{"version", 1},
                    {"extra", "dropped"},
                    {"profiles", {{"A", json::array({json::array({9, 9, 9, 9, 9, 9})})}, {"B", json::array({row(kPeak)})}}},
                    {"responses", {{"A", response(9)}, {"B", response(10)}}}};
  std::filesystem::create_directories(dir / "sub");
  writeFile(dir, "sub/room_eq_v2.json", old.dump());

  const RoomEQLoader::Rows rowsA{{1, 0, 0, 1, 0, 0}};
  // Two points can be saved, although loadV2Curve asks for at least nine when reading.
  const RoomEQLoader::Response respA{{"freq", {1, 2}}, {"db", {3, 4}}};
  ASSERT_TRUE(RoomEQLoader::saveV2({{"A", rowsA}}, {{"A", respA}}, path));
  const std::string text = readText(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  const json saved = json::parse(text);
  // JSON objects compare by content, so key order in the file does not matter. The version has
  // gone from 1 to 2, and the unknown "extra" key is gone because the save writes only its own
  // three keys.
  EXPECT_EQ(saved, (json{{"version", 2},
                         {"profiles", {{"A", json::array({json::array({1.0, 0.0, 0.0, 1.0, 0.0, 0.0})})}, {"B", old["profiles"]["B"]}}},
                         {"responses", {{"A", {{"db", {3.0, 4.0}}, {"freq", {1.0, 2.0}}}}, {"B", response(10)}}}}));

  // Scrub: the built-in speaker goes from both maps, the rest stays; nothing to scrub writes nothing.
  json withBuiltIn = saved;
  withBuiltIn["profiles"][RoomEQLoader::kBuiltInSpeakerUID] = json::array({row(kPeak)});
  withBuiltIn["responses"][RoomEQLoader::kBuiltInSpeakerUID] = response(9);
  // Scrubbing edits the document in place and keeps keys it does not know, whereas saveV2 drops
  // them.
  withBuiltIn["note"] = "kept";
  writeFile(dir, "sub/room_eq_v2.json", withBuiltIn.dump());
  RoomEQLoader::scrubBuiltIns(path);
  json scrubbed = json::parse(readText(path));
  EXPECT_FALSE(scrubbed["profiles"].contains(RoomEQLoader::kBuiltInSpeakerUID));
  EXPECT_FALSE(scrubbed["responses"].contains(RoomEQLoader::kBuiltInSpeakerUID));
  EXPECT_EQ(scrubbed["note"], "kept");
  EXPECT_EQ(scrubbed["profiles"].size(), 2u);
  const auto before = std::filesystem::last_write_time(path);
  RoomEQLoader::scrubBuiltIns(path);
  // An unchanged write time shows that the second scrub, with nothing left to remove, did not
  // rewrite the file.
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
}

TEST(RoomEqStore, FailedSaveLeavesThePreviousFileAndSaysSo) {
  TempDir dir;
  const std::string path = (dir / "room_eq_v2.json").string();
  ASSERT_TRUE(RoomEQLoader::saveV2({{"A", {{1, 0, 0, 1, 0, 0}}}}, {}, path));
  const std::string before = readText(path);
  // The switch outlives this call, so it is turned off before any check runs and the result is
  // held in a variable meanwhile. An assertion in between could leave the test early with renames
  // still failing.
  Paths::failRenamesForTesting(true);
  const bool saved = RoomEQLoader::saveV2({{"A", {{2, 0, 0, 1, 0, 0}}}}, {}, path);
  Paths::failRenamesForTesting(false);
  EXPECT_FALSE(saved);
  EXPECT_EQ(readText(path), before);
  EXPECT_EQ(RoomEQLoader::loadV2(path, 48000).size(), 1u);
  size_t files = 0;
  // Counts every regular file in the folder, whatever its name, so a leftover is found without
  // knowing how temporary files are named.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(RoomEqStore, PathsAreComputedWithoutCreatingAnything) {
  SupportDirOverride support;
  EXPECT_EQ(RoomEQLoader::v2Path(), (support.dir / "room_eq_v2.json").string());
  EXPECT_TRUE(RoomEQLoader::loadV2(RoomEQLoader::v2Path(), 48000).empty());
  EXPECT_FALSE(RoomEQLoader::loadV2Curve("A", RoomEQLoader::v2Path()));
  RoomEQLoader::scrubBuiltIns(RoomEQLoader::v2Path());
  // Asking for the path, loading, reading a curve and scrubbing have all run by now, and none of
  // them may create the folder.
  EXPECT_FALSE(std::filesystem::exists(support.dir));
  ASSERT_TRUE(RoomEQLoader::saveV2({{"A", {{1, 0, 0, 1, 0, 0}}}}, {}));  // the writer makes the folder
  EXPECT_TRUE(std::filesystem::exists(RoomEQLoader::v2Path()));

  setenv("QUILLARY_DESKTOP_DIR", (support.parent / "desk").c_str(), 1);
  EXPECT_EQ(RoomEQLoader::legacyPath(), (support.parent / "desk" / "speaker" / "speaker_eq.json").string());
  unsetenv("QUILLARY_DESKTOP_DIR");
}

TEST(RoomEqStore, CorrectionCurveSumsTheRowsIgnoringTheStoredA0) {
  TempDir dir;
  // Row 1: a pure gain of 2 (a0 written as 4, not used). Row 2: the +6 dB peak at 1 kHz.
  const json doc = {{"profiles", {{"A", json::array({json::array({2, 0, 0, 4, 0, 0}), row(kPeak)})}}},
                    {"responses", {{"A", {{"freq", {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000}},
                                          {"db", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}}, {"B", response(9)}}}};
  const std::string path = writeFile(dir, "room_eq_v2.json", doc.dump());
  // Unlike the profile loader, this uses b0 as written: the first row adds 20 * log10(2), about
  // 6.02 dB, at every frequency. Dividing by its a0 of 4 would turn that into a cut of 6 dB.
  const auto curve = RoomEQLoader::correctionCurve("A", 48000, path);
  ASSERT_TRUE(curve);
  ASSERT_EQ(curve->correction.size(), 9u);
  EXPECT_EQ(curve->measured, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Index 5 is the 1000 Hz point. Gains in cascade multiply, so their decibels add: about 6 + 6 =
  // 12 dB.
  EXPECT_NEAR(curve->correction[5], db(2) + db(biquadMagnitude(kPeak, 2 * M_PI * 1000 / 48000)), 1e-6);
  EXPECT_NEAR(curve->correction[0], db(2), 0.05);  // the peak is flat far below 1 kHz
  // No rows: every value 0.
  const auto flat = RoomEQLoader::correctionCurve("B", 48000, path);
  ASSERT_TRUE(flat);
  // "B" has a measurement but no profile, so it gets a flat line as long as its nine points. "C"
  // has neither and gets no curve.
  EXPECT_EQ(flat->correction, std::vector<double>(9, 0.0));
  EXPECT_FALSE(RoomEQLoader::correctionCurve("C", 48000, path));
}
