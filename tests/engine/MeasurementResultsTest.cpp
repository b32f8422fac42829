// What the engine reports of one device's measurements, and its stored Tune response with the
// correction of its stored profile.
#include "EngineTestSupport.hpp"
#include "measure/MeasureDSP.hpp"
#include "model/RoomEQLoader.hpp"

namespace {

class MeasurementResults : public SimEngineTest {};

}  // namespace

TEST_F(MeasurementResults, NeverMeasuredDeviceGivesOnlyTheReportedLatency) {
  const auto m = engine->measurement(SimAudioSystem::kUSBUID);
  EXPECT_FALSE(m.measuredArrivalMs);
  EXPECT_FALSE(m.levelTrimDB);
  EXPECT_EQ(m.eqSections, 0);
  EXPECT_EQ(m.syncTrimMs, 0);
  EXPECT_FALSE(m.clockPPM);
  EXPECT_FALSE(m.calibratedAt);
  EXPECT_FALSE(m.syncVia);
  ASSERT_TRUE(m.reportedMs);
  EXPECT_DOUBLE_EQ(*m.reportedMs, (48 + 96) / 48000.0 * 1000.0);  // device + stream latency
  EXPECT_FALSE(engine->measurement("net:10.0.0.9").reportedMs);  // unknown to the audio system
}

TEST_F(MeasurementResults, CachedLatencyClockSkewAndCalibrationDate) {
  engine->setMeasurementFiguresForTesting({{SimAudioSystem::kUSBUID, 0}, {SimAudioSystem::kSoundbarUID, 42}},
                                          {{SimAudioSystem::kUSBUID, 0.02}}, {{SimAudioSystem::kUSBUID, "pilot"}});
  engine->setCalLevelsForTesting({{SimAudioSystem::kUSBUID, -3}});
  Settings::standard().setDate("cal.date", 1.7e9);
  auto m = engine->measurement(SimAudioSystem::kUSBUID);
  EXPECT_DOUBLE_EQ(*m.reportedMs, 3.0);  // a cached 0 is ignored
  EXPECT_NEAR(*m.clockPPM, 20, 1e-9);
  EXPECT_EQ(m.syncVia, "pilot");
  EXPECT_EQ(m.levelTrimDB, -3);
  ASSERT_TRUE(m.calibratedAt);
  EXPECT_NEAR(std::chrono::duration<double>(m.calibratedAt->time_since_epoch()).count(), 1.7e9, 1e-3);
  EXPECT_EQ(engine->measurement(SimAudioSystem::kSoundbarUID).reportedMs, 42);
  // What the views read on every meter tick: the same figures without the two read from outside
  // the engine.
  DeviceMeasurement held = engine->heldMeasurement(SimAudioSystem::kUSBUID);
  EXPECT_FALSE(held.reportedMs);
  EXPECT_FALSE(held.calibratedAt);
  held.reportedMs = m.reportedMs;
  held.calibratedAt = m.calibratedAt;
  EXPECT_EQ(held, m);
}

TEST_F(MeasurementResults, TuneCurveAtFortyEightKilohertzBeforeAnyStart) {
  const auto grid = MeasureDSP::logGrid(50, 16000, 120);
  std::vector<double> db(grid.size(), -3);
  const MeasureDSP::Row row = MeasureDSP::peakingRow(48000, 1000, -6, 2);
  RoomEQLoader::Row stored{};
  for (size_t i = 0; i < 6; ++i) stored[i] = row[i];
  ASSERT_TRUE(RoomEQLoader::saveV2({{"spk", {stored}}, {"short", {}}, {"odd", {}}},
                                   {{"spk", {{"freq", grid}, {"db", db}}},
                                    {"short", {{"freq", std::vector<double>(8, 100)}, {"db", std::vector<double>(8, 0)}}},
                                    {"odd", {{"freq", grid}, {"db", std::vector<double>(119, 0)}}}}));
  auto curve = engine->tuneCurve("spk");
  ASSERT_TRUE(curve);
  EXPECT_EQ(curve->freq, grid);
  EXPECT_EQ(curve->measured, db);
  for (size_t i = 0; i < grid.size(); ++i) {
    EXPECT_NEAR(curve->correction[i], MeasureDSP::rowMagnitudeDB(row, grid[i], 48000), 1e-6) << grid[i];
  }
  EXPECT_FALSE(engine->tuneCurve("short"));  // 8 points
  EXPECT_FALSE(engine->tuneCurve("odd"));    // unequal lengths
  EXPECT_FALSE(engine->tuneCurve("never"));
}

// The curve is kept between calls but follows the file: a rewrite of the same length, a removal
// and a new file are each read on the next call.
TEST_F(MeasurementResults, TuneCurveFollowsTheFileWhenItChanges) {
  const auto grid = MeasureDSP::logGrid(50, 16000, 120);
  RoomEQLoader::Row stored{};
  stored[0] = 1;  // a flat section
  auto save = [&](double db) {
    return RoomEQLoader::saveV2({{"spk", {stored}}}, {{"spk", {{"freq", grid}, {"db", std::vector<double>(grid.size(), db)}}}});
  };
  ASSERT_TRUE(save(-3));
  ASSERT_TRUE(engine->tuneCurve("spk"));
  EXPECT_EQ(engine->tuneCurve("spk")->measured.front(), -3);
  ASSERT_TRUE(save(-4));  // the same number of bytes
  ASSERT_TRUE(engine->tuneCurve("spk"));
  EXPECT_EQ(engine->tuneCurve("spk")->measured.front(), -4);
  std::filesystem::remove(RoomEQLoader::v2Path());
  EXPECT_FALSE(engine->tuneCurve("spk"));
  ASSERT_TRUE(save(-5));
  ASSERT_TRUE(engine->tuneCurve("spk"));
  EXPECT_EQ(engine->tuneCurve("spk")->measured.front(), -5);
}
