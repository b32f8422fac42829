#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "model/RoomEQLoader.hpp"
#include "model/RoomEQProfile.hpp"
#include "support/TempDir.hpp"

namespace {

// A +6 dB peak at 1 kHz, nearly flat far from it.
const BiquadCoeffs kPeak{1.0439531f, -1.8953208f, 0.8677223f, -1.8953208f, 0.9116754f};

double db(double v) { return 20.0 * std::log10(v); }

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir / name;
  std::ofstream(path) << text;
  return path.string();
}

nlohmann::json row(const BiquadCoeffs& c, double a0 = 1.0) {
  return nlohmann::json::array({c.b0 * a0, c.b1 * a0, c.b2 * a0, a0, c.a1 * a0, c.a2 * a0});
}

}  // namespace

TEST(dspkitRoomEQProfile, TrimCancelsThePeak) {
  const RoomEQProfile p = RoomEQProfile::make({kPeak}, 48000);
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_NEAR(db(p.trim), -6.0, 0.3);
  EXPECT_NEAR(p.trim, std::pow(10.0, -db(biquadMagnitude(kPeak, 2 * M_PI * 1000 / 48000)) / 20), 2e-3);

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
  EXPECT_EQ(s[1], (BiquadCoeffs{0.25f, 0.125f, 0.0f, 0.0f, 0.0f}));

  // Divided in double, stored in single.
  const json third = json::array({json::array({1, 2, 1, 3, 0.3, 0.03})});
  const auto t = RoomEQLoader::sectionsFromRows(third);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].b0, float(1.0 / 3.0));
  EXPECT_EQ(t[0].a2, float(0.03 / 3.0));

  // A quotient beyond single precision (it would be an infinite coefficient) drops its row.
  const json huge = json::array({json::array({1e300, 0, 0, 1e-300, 0, 0}), json::array({1, 0, 0, 1, 0, 1e39}),
                                 json::array({3.4e38, 0, 0, 1, 0, -3.4e38})});
  const auto h = RoomEQLoader::sectionsFromRows(huge);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].b0, 3.4e38f);

  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back(json::array({1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(RoomEQLoader::sectionsFromRows(many).size(), 16u);
  many[0] = json::array({1});  // a bad row among the first 16 still counts as one of them
  EXPECT_EQ(RoomEQLoader::sectionsFromRows(many).size(), 15u);
  EXPECT_FALSE(RoomEQLoader::profileFromRows(json::array({json::array({1})}), 48000));
}

TEST(dspkitRoomEQLoader, LegacyFileRoundTrip) {
  TempDir dir;
  const nlohmann::json doc = {{"mac", nlohmann::json::array({row(kPeak)})}};
  const auto result = RoomEQLoader::load(writeFile(dir, "selftest_speaker_eq.json", doc.dump()), 48000);
  ASSERT_EQ(result.count("mac"), 1u);
  EXPECT_EQ(result.count("jbl"), 0u);
  const RoomEQProfile& mac = result.at("mac");
  ASSERT_EQ(mac.sections.size(), 1u);
  EXPECT_NEAR(mac.trim, RoomEQProfile::make({kPeak}, 48000).trim, 0.01);
  EXPECT_NEAR(mac.sections[0].b1, kPeak.b1, 1e-6);
}

TEST(dspkitRoomEQLoader, BadFilesGiveNothingAndNeverThrow) {
  TempDir dir;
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
  for (const Case& c : cases) {
    std::map<std::string, RoomEQProfile> r;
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
