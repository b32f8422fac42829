// The Tune task's fitting stage on crafted responses: the effort cap, the fit's low limit, the
// tilt rows in the filter counts, the match sentence, one speaker alone, the bass response near
// the end of an impulse response, opposite bass polarity, a cut at a room peak, and the stored
// results, including a room-EQ file that cannot be written.
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "EngineTestSupport.hpp"
#include "engine/RealEngineHAL.hpp"
#include "engine/TuneFit.hpp"
#include "engine/TuneTask.hpp"
#include "model/RoomEQLoader.hpp"

namespace {

const std::vector<double> kGrid = MeasureDSP::logGrid(50, 16000, 120);

Settings::Bytes jsonBytes(const nlohmann::json& j) {
  const std::string text = j.dump();
  return Settings::Bytes(text.begin(), text.end());
}

// A flat response with an optional bump of `peakDB` at `peakHz` (about a third of an octave wide).
std::vector<double> response(double peakDB = 0, double peakHz = 120) {
  std::vector<double> r;
  for (double f : kGrid) {
    const double octaves = std::log2(f / peakHz);
    r.push_back(-20 + peakDB * std::exp(-octaves * octaves / (2 * 0.15 * 0.15)));
  }
  return r;
}

// An impulse response with its main impulse of the given sign at `peak`.
MeasureDSP::ESSDeconv impulse(double sign, size_t length = 48000, int64_t peak = 1000) {
  MeasureDSP::ESSDeconv d;
  d.ir.assign(length, 0.0f);
  d.ir[size_t(peak)] = float(sign);
  for (size_t k = 1; k < 2000 && size_t(peak) + k < length; ++k) d.ir[size_t(peak) + k] = float(sign * 0.3 * std::exp(-double(k) / 300) * std::sin(double(k) * 0.01));
  d.peak = peak;
  return d;
}

class TuneFitStage : public SimEngineTest {
 protected:
  // Working values over speakers named uid..., each with a quiet response.
  TuneWork work(const std::map<std::string, std::vector<double>>& resp) {
    TuneWork w;
    AggregateLayout layout;
    layout.sampleRate = 48000;
    w.layout = layout;
    for (const auto& [uid, r] : resp) {
      w.candidates.push_back(routedDevice(uid));
      w.quiet[uid] = MeasureDSP::GridResponse{r, std::vector<double>(r.size(), 0)};
      ++w.routedCount;
    }
    return w;
  }
  EngineState stateOf(const TuneWork& w) {
    EngineState s;
    s.devices = w.candidates;
    return s;
  }
  std::string fit(TuneWork& w) {
    notices.clear();
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    engine->tuneFitForTesting(w, stateOf(w));
    settle(0.05);
    return notices.empty() ? "" : notices.back();
  }
  std::vector<std::string> notices;
};

}  // namespace

TEST(TuneFit, EffortCapFromThePreviousResponse) {
  const auto resp = response();
  EXPECT_EQ(TuneFit::effortCapDB(std::nullopt, resp), 8);
  EXPECT_EQ(TuneFit::effortCapDB(jsonBytes(resp), resp), 3);  // unchanged
  auto moved = resp;
  for (size_t i = 0; i < moved.size(); ++i) moved[i] += i % 2 ? 2.0 : -1.0;
  EXPECT_EQ(TuneFit::effortCapDB(jsonBytes(moved), resp), 3);  // 95th percentile 2 dB
  for (auto& v : moved) v = v + (v > -20 ? 2.0 : 3.0);          // 95th percentile 4-5 dB
  EXPECT_GT(TuneFit::effortCapDB(jsonBytes(moved), resp), 3);
  EXPECT_EQ(TuneFit::effortCapDB(jsonBytes(std::vector<double>(119, 0)), resp), 8);  // another length
  EXPECT_EQ(TuneFit::effortCapDB(jsonBytes({{"a", 1}}), resp), 8);                  // not an array
  EXPECT_EQ(TuneFit::effortCapDB(Settings::Bytes{'x'}, resp), 8);                   // not JSON
  auto far = resp;
  for (auto& v : far) v += 20;
  EXPECT_EQ(TuneFit::effortCapDB(jsonBytes(far), resp), 8);  // capped
}

TEST(TuneFit, LowLimitTransportMatchAndSummary) {
  EXPECT_EQ(TuneFit::clampedFLo(30), 45);
  EXPECT_EQ(TuneFit::clampedFLo(500), 350);
  EXPECT_EQ(TuneFit::clampedFLo(std::nan("")), 45);
  EXPECT_EQ(TuneFit::clampedFLo(80), 80);
  EXPECT_EQ(TuneFit::transportWord(RealEngineHAL::fourCC("blea")), "bt");
  EXPECT_EQ(TuneFit::transportWord(RealEngineHAL::fourCC("bltn")), "builtin");
  EXPECT_EQ(TuneFit::transportWord(RealEngineHAL::fourCC("usb ")), "usb");
  EXPECT_EQ(TuneFit::transportWord(RealEngineHAL::fourCC("hdmi")), "other");
  EXPECT_EQ(TuneFit::transportWord(0), "other");
  // Curves 1.0 dB apart over 250 Hz - 2 kHz, far apart outside it.
  std::vector<double> a(kGrid.size(), 0), b(kGrid.size(), 0);
  for (size_t i = 0; i < kGrid.size(); ++i) b[i] = kGrid[i] >= 250 && kGrid[i] <= 2000 ? 1.0 : 9.0;
  const double match = TuneFit::matchDB(kGrid, {{"a", a}, {"b", b}});
  EXPECT_DOUBLE_EQ(match, 1.0);
  EXPECT_EQ(TuneFit::matchDB(kGrid, {{"a", a}}), 0);
  EXPECT_EQ(TuneFit::summary({"7", "3"}, match, 1),
            "Tuned 2 speakers (7/3 correction filters) \u2014 Room EQ now applies them. Inter-speaker match 1.0 dB "
            "(matched) Built-in speakers skipped \u2014 the mic sits inside them, so their measurement is chassis, not "
            "room.");
  EXPECT_EQ(TuneFit::summary({"7", "3"}, 1.04, 0),
            "Tuned 2 speakers (7/3 correction filters) \u2014 Room EQ now applies them. Inter-speaker match 1.0 dB "
            "(>1.0 dB)");
}

TEST(TuneFit, BassResponseIsZeroWhenThePeakIsTooNearTheEnd) {
  // 2 ms before the peak plus 255 samples after it: 351 samples at 48 kHz would do, 256 do not.
  auto d = impulse(1, 1000 + 160, 1000);
  for (const auto& [re, im] : TuneFit::bassResponse(d)) {
    EXPECT_EQ(re, 0);
    EXPECT_EQ(im, 0);
  }
  d = impulse(1);
  EXPECT_GT(std::abs(TuneFit::bassResponse(d)[0].first), 0.5);
}

TEST_F(TuneFitStage, OneSpeakerAloneCutsItsRoomPeak) {
  Settings::standard().setData("bass.polarity", jsonBytes({{"x", -1.0}}));
  auto w = work({{"spk", response(6, 120)}});
  w.deconvs["spk"] = impulse(1);
  const std::string summary = fit(w);
  auto stored = RoomEQLoader::loadV2Curve("spk", RoomEQLoader::v2Path());
  ASSERT_TRUE(stored);
  // The tilt rows are counted: fitted sections + a 4 dB low shelf + a -2 dB high shelf.
  const size_t rows = stored->rows.size();
  ASSERT_GE(rows, 3u);
  EXPECT_EQ(summary, "Tuned 1 speakers (" + std::to_string(rows) + " correction filters) \u2014 Room EQ now applies them.");
  // The fitted sections (all rows but the two shelves) cut at 120 Hz.
  std::vector<MeasureDSP::Row> fitted;
  for (size_t i = 0; i + 2 < rows; ++i) fitted.emplace_back(stored->rows[i].begin(), stored->rows[i].end());
  EXPECT_LT(MeasureDSP::rowsMagnitudeDB(fitted, 120, 48000), -2);
  // One speaker: no bass polarity, no match; the stored results are there.
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("bass.polarity"), (std::map<std::string, double>{{"x", -1.0}}));
  auto prev = Settings::standard().dataValue("tune.prevResp.spk");
  ASSERT_TRUE(prev);
  EXPECT_EQ(nlohmann::json::parse(prev->begin(), prev->end()).size(), 120u);
  auto caps = Settings::standard().dataValue("capability.map");
  ASSERT_TRUE(caps);
  const auto capJson = nlohmann::json::parse(caps->begin(), caps->end());
  for (const char* key : {"fLo", "nbd", "sm", "lfx", "score", "compLFDB", "relSensDB", "transport"}) {
    EXPECT_TRUE(capJson["spk"].contains(key)) << key;
  }
  // The optional clarity figure only when the impulse response gives one.
  EXPECT_EQ(capJson["spk"].contains("c50DB"), MeasureDSP::c50(impulse(1)).has_value());
  EXPECT_EQ(capJson["spk"]["transport"], "other");
  EXPECT_GT(engine->measurement("spk").eqSections, 0);  // the new profile is in force
}

TEST_F(TuneFitStage, BassTargetNearZeroLeavesOnlyTheHighShelf) {
  auto w = work({{"spk", response()}});
  fit(w);
  const size_t withShelves = RoomEQLoader::loadV2Curve("spk", RoomEQLoader::v2Path())->rows.size();
  Settings::standard().setDouble("tune.target.bass", 0.05);
  w = work({{"spk", response()}});
  fit(w);
  EXPECT_EQ(RoomEQLoader::loadV2Curve("spk", RoomEQLoader::v2Path())->rows.size(), withShelves - 1);
  EXPECT_EQ(TuneFit::effortCapDB(Settings::standard().dataValue("tune.prevResp.spk"), response()), 3);
}

TEST_F(TuneFitStage, OppositeWiringGivesOppositeBassPolarity) {
  auto w = work({{"a", response()}, {"b", response()}});
  w.deconvs["a"] = impulse(1);
  w.deconvs["b"] = impulse(-1);
  const std::string summary = fit(w);
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("bass.polarity"), (std::map<std::string, double>{{"a", 1}, {"b", -1}}));
  EXPECT_NE(summary.find(" Inter-speaker match 0.0 dB (matched)"), std::string::npos) << summary;
  EXPECT_NEAR(engine->lastTuneMatchDBForTesting(), 0, 1e-9);
  EXPECT_TRUE(Settings::standard().contains("roles.suggested"));
}

TEST_F(TuneFitStage, UnwritableRoomEQFileStillAppliesTheNewProfiles) {
  // A folder where the file should be: the atomic replace fails and nothing is written.
  std::filesystem::create_directories(RoomEQLoader::v2Path());
  auto w = work({{"spk", response(6, 120)}});
  const std::string summary = fit(w);
  EXPECT_NE(summary.find("Room EQ now applies them."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(RoomEQLoader::v2Path()));
  EXPECT_GT(engine->measurement("spk").eqSections, 0);
}
