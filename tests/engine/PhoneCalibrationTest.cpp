// Calibrate with a phone as the microphone, on the simulated room: the phone's recording is made
// here from what the speakers played, heard through the room's paths a chosen time later. A
// control run stores the phone microphone's offset, a seat run the seat arrivals; the wait for
// the upload (cancel, none in time); the analysis's refusals, its searches on a short
// recording, the programme's length limit and the arrival level at 48 and 44.1 kHz.
#include <cmath>
#include <nlohmann/json.hpp>

#include "TaskTestSupport.hpp"
#include "measure/MeasureDSP.hpp"
#include "platform/Text.hpp"
#include "platform/dsp/HarnessBiquad.hpp"

namespace {

constexpr double kPhoneTick = 1.6 / 56;  // seven stages
constexpr const char* kWaiting = "Waiting for the phone's recording\u2026";
constexpr const char* kPhoneUID = "net:phone";

double xorshift(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return double(state) / 4294967296.0 * 2.0 - 1.0;
}

class PhoneCalibration : public TaskEngineTest {
 protected:
  void SetUp() override {
    TaskEngineTest::SetUp();
    // The start signal's host time is read on the audio system's clock, as in the program.
    engine->setClockForTesting({[this] { return sim->hostTimeNow(); }, [this] { return clock.now(); }, {},
                                [this](double s) { sleeper.sleep(s); }});
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
  }

  std::shared_ptr<RemoteCalSession> session(bool control, std::optional<double> offsetMs, int rate = 48000) {
    return std::make_shared<RemoteCalSession>(kPhoneUID, "Pixel", control, offsetMs, rate);
  }

  // Runs Calibrate with the phone session. Once the wait stage has begun, the phone uploads
  // what it heard (lateMs after the computer's microphone would, at `rate`), or nothing when
  // rate is 0; `cancelInWait` cancels instead.
  std::optional<std::string> calibrate(const EngineState& state, const std::shared_ptr<RemoteCalSession>& phone,
                                       double lateMs, int rate, bool cancelInWait = false) {
    for (const auto& d : state.devices) EXPECT_TRUE(sim->startCapture(d.uid, 48000 * 20));
    const uint64_t firstPlayed = (sim->cyclesRun() + 2) * SimAudioSystem::kCycleFrames;
    engine->armRemoteCal(phone);
    bool acted = false;
    return runDriven(TaskKind::cal, state, kPhoneTick, [&] {
      if (acted || reports.empty() || reports.back().second != kWaiting) return;
      acted = true;
      if (cancelInWait) {
        engine->cancelTask();
        sleepsAtCancel = sleeper.started();
      } else if (rate > 0) {
        uint64_t startHost = 0;
        {
          std::lock_guard<std::mutex> l(phone->mutex);
          startHost = phone->ready ? phone->ready->host : 0;
        }
        EXPECT_NE(startHost, 0u);
        phone->deliver(phoneHears(threeSpeakerPaths(), lateMs, rate, startHost, firstPlayed), rate);
      }
    });
  }

  // The phone's recording from startHost on: every path's speaker as it played (captured from
  // played frame firstPlayed on), delayed by the path and lateMs, sampled at rate, with a
  // little seeded noise.
  std::vector<float> phoneHears(const std::vector<SimRoomPath>& paths, double lateMs, int rate, uint64_t startHost,
                                uint64_t firstPlayed) {
    std::vector<SimCapture> played;
    for (const auto& p : paths) played.push_back(*sim->capture(p.deviceUID));
    const double anchor = double(simStartHostTime());
    const size_t n = size_t(double(played[0].frames) / 48000.0 * rate) + size_t(rate);
    std::vector<float> out(n);
    uint32_t noise = 99;
    for (size_t j = 0; j < n; ++j) {
      const double host = double(startHost) + double(j) * 1e9 / rate;
      double sum = 1e-4 * xorshift(noise);
      for (size_t p = 0; p < paths.size(); ++p) {
        const double at = host - (double(paths[p].delayFrames) / 48.0 + lateMs) * 1e6;
        const double frame = (at - anchor) * 48000.0 / 1e9 - double(firstPlayed);
        const auto whole = int64_t(std::floor(frame));
        if (whole < 0 || whole + 1 >= int64_t(played[p].frames)) continue;
        const double frac = frame - double(whole);
        const double x = (1 - frac) * played[p].at(uint32_t(whole), paths[p].channel) +
                         frac * played[p].at(uint32_t(whole + 1), paths[p].channel);
        sum += double(paths[p].gain) * x;
      }
      out[j] = float(sum);
    }
    return out;
  }

  std::vector<std::string> notices;
  int sleepsAtCancel = 0;
};

}  // namespace

TEST_F(PhoneCalibration, ControlRunStoresThePhoneMicrophonesOffset) {
  const auto state = threeSpeakers();
  auto phone = session(true, std::nullopt);
  ASSERT_EQ(calibrate(state, phone, 37, 48000), std::nullopt);
  const double stored = Settings::standard().doubleValue("cal.phoneOffsetMs.net:phone").value_or(0);
  EXPECT_NEAR(stored, 37.0, 0.5);
  ASSERT_FALSE(notices.empty());
  const std::string& text = notices.back();
  const std::string ending = Text::format("; phone microphone offset %.1f ms.", stored);
  EXPECT_EQ(text.rfind("Measured arrivals: 0 ms / 10 ms / 3 ms; ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending) << text;
  // The computer's own microphone measured the arrivals; the phone's answer carries them.
  EXPECT_EQ(Settings::standard().stringValue("cal.source"), "mac");
  std::lock_guard<std::mutex> l(phone->mutex);
  ASSERT_TRUE(phone->measuredResult);
  EXPECT_EQ(phone->measuredResult->offsetMs, stored);
  EXPECT_EQ(phone->measuredResult->problem, std::nullopt);
  EXPECT_EQ(phone->measuredResult->arrivals.size(), 3u);
}

TEST_F(PhoneCalibration, SeatRunStoresSeatArrivalsAtEitherRate) {
  for (int rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    notices.clear();
    const auto state = threeSpeakers();
    ASSERT_EQ(calibrate(state, session(false, 37.0, rate), 37, rate), std::nullopt);
    const auto arrivals = RealAudioEngine::loadDoubleMap("cal.arrivalMs");
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_NEAR(arrivals.at(SimAudioSystem::kUSBUID), 0, 0.1);
    EXPECT_NEAR(arrivals.at(SimAudioSystem::kSoundbarUID), 10, 0.1);
    EXPECT_NEAR(arrivals.at(SimAudioSystem::kSpeakerUID), 3, 0.1);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().rfind("Measured from the phone at the seat: 0 ms / 10 ms / 3 ms; ", 0), 0u)
        << notices.back();
    EXPECT_EQ(Settings::standard().stringValue("cal.source"), "phone");
    EXPECT_EQ(Settings::standard().stringValue("cal.sourceName"), "Pixel");
  }
}

TEST_F(PhoneCalibration, CancelWhileWaitingEndsAtTheNextPoll) {
  const auto state = threeSpeakers();
  const uint64_t before = sim->hostTimeNow();
  EXPECT_EQ(calibrate(state, session(false, 37.0), 0, 0, /*cancelInWait=*/true), "Canceled.");
  EXPECT_LE(sleeper.started() - sleepsAtCancel, 1);  // no poll begins after the one under way
  EXPECT_LT(double(sim->hostTimeNow() - before) / 1e9, 45.0);
  EXPECT_FALSE(Settings::standard().contains("cal.arrivalMs"));
}

TEST_F(PhoneCalibration, NoUploadWithinFortyFiveSeconds) {
  const auto state = threeSpeakers();
  const uint64_t before = sim->hostTimeNow();
  EXPECT_EQ(calibrate(state, session(true, std::nullopt), 0, 0),
            "The phone's recording never arrived \u2014 keep the app open until it finishes, then try again. Nothing "
            "changed.");
  EXPECT_GE(double(sim->hostTimeNow() - before) / 1e9, 45.0);
  EXPECT_TRUE(engine->calArrivalMsForTesting().empty());
}

TEST_F(PhoneCalibration, ProgrammeMustFitInOneRecording) {
  EXPECT_NO_THROW(RealAudioEngine::checkPhoneProgramme(57.5));
  try {
    RealAudioEngine::checkPhoneProgramme(57.6);
    FAIL() << "57.6 s passed";
  } catch (const TaskFail& f) {
    EXPECT_EQ(f.msg, "This array's chirp programme (58 s) is longer than a phone can record in one go. Nothing "
                     "changed.");
  }
}

// ---- the analysis on recordings made here ----

class PhoneCalibrationAnalysis : public PhoneCalibration {
 protected:
  using Result = RealAudioEngine::PhoneAnalysis;
  // The analysis of `recording` with the programme's first frame at 1 s into it.
  Result analyse(const RemoteCalSession& phone, const std::vector<float>& recording, int rate,
                 std::vector<RealAudioEngine::CalPlanRow> plan = {}, std::map<std::string, double> hostRaw = {},
                 uint64_t firstOutHost = 5'000'000'000ull) {
    RemoteCalSession::Ready ready;
    ready.host = firstOutHost == 0 ? 4'000'000'000ull : firstOutHost - 1'000'000'000ull;
    return engine->analysePhoneRecording(phone, ready, recording, rate, 48000, plan, {}, {}, {}, firstOutHost, hostRaw);
  }
  static std::string failureOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const TaskFail& f) {
      return f.msg;
    }
    return "";
  }
};

TEST_F(PhoneCalibrationAnalysis, RefusalsBeforeAnySearch) {
  const std::string empty = "The phone's recording was empty. Nothing changed.";
  const std::string lost = "The computer lost the moment the chirps started \u2014 try again. Nothing changed.";
  auto control = session(true, std::nullopt);
  // With no programme start the run stops right after the emptiness check.
  struct Case {
    int rate;
    size_t samples;
    std::string failure;
  } cases[] = {{7999, 100000, empty}, {48000, 24000, empty}, {48000, 24001, lost}, {8000, 4001, lost}};
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { analyse(*control, std::vector<float>(c.samples), c.rate, {}, {}, 0); }), c.failure)
        << c.rate << " " << c.samples;
  }
  // A seat run needs the offset a control run measures.
  EXPECT_EQ(failureOf([&] { analyse(*session(false, std::nullopt), std::vector<float>(96000), 48000, {{"a", 0, 0}}); }),
            "Put the phone next to the computer for this one \u2014 the first run from a phone measures its "
            "microphone's delay against the computer's.");
  // A control run in which the computer heard nothing has nothing to place the phone by.
  const Result nothing = analyse(*control, std::vector<float>(96000), 48000, {{"a", 0, 0}});
  EXPECT_EQ(nothing.problem,
            "The computer's microphone heard no speaker, so the phone's delay couldn't be measured. Try again.");
  EXPECT_EQ(nothing.summary, "");
  EXPECT_EQ(nothing.offsetMs, std::nullopt);
  EXPECT_FALSE(Settings::standard().contains("cal.phoneOffsetMs.net:phone"));
  EXPECT_TRUE(engine->calArrivalMsForTesting().empty());
}

TEST_F(PhoneCalibrationAnalysis, SearchesStayInsideAShortRecording) {
  // Just long enough to be read; every chirp is expected far past its end.
  const std::vector<float> shortRecording(24001, 0.01f);
  EXPECT_EQ(failureOf([&] {
              analyse(*session(false, 37.0), shortRecording, 48000, {{"USB-DAC-4711-and-a-long-tail", 480000, 0}});
            }),
            "The phone didn't hear DAC-4711-and-a-long-tail \u2014 is it on, and audible from your seat? Nothing changed.");
  const Result control = analyse(*session(true, std::nullopt), shortRecording, 48000, {{"a", 480000, 0}}, {{"a", 5}});
  EXPECT_EQ(control.problem, "The phone didn't hear the first chirp \u2014 is the app allowed to use the microphone, "
                             "and is the phone next to the computer? Try again.");
}

TEST_F(PhoneCalibrationAnalysis, LevelIsKWeightedOnlyAtFortyEightKilohertz) {
  // Two speakers: "dull" plays the chirp with its upper half (its higher frequencies) at half
  // level, so the K-weighting's treble lift changes the level trim "bright" gets.
  auto trimAt = [&](int rate) {
    const std::vector<float> chirp = MeasureDSP::calChirp(rate);
    const size_t L = chirp.size();
    const int64_t gap = int64_t(std::llround(rate * 0.8));
    std::vector<float> rec(size_t(rate) * 4);
    uint32_t noise = 5;
    for (auto& v : rec) v = float(1e-5 * xorshift(noise));
    const size_t at[2] = {size_t(rate) + 0, size_t(rate) + size_t(gap)};  // frame 0 is 1 s in
    for (size_t i = 0; i < L; ++i) {
      rec[at[0] + i] += chirp[i];
      rec[at[1] + i] += chirp[i] * (i < L / 2 ? 1.f : 0.5f);
    }
    const int64_t gapAt48k = int64_t(std::llround(double(gap) * 48000.0 / rate));
    RemoteCalSession seat(kPhoneUID, "Pixel", false, 0.0, rate);
    analyse(seat, rec, rate, {{"bright", 0, 0}, {"dull", gapAt48k, 0}});
    auto level = [&](size_t from) {
      std::vector<float> window(rec.begin() + long(from), rec.begin() + long(from + L));
      if (rate == 48000) window = Harness::kWeighted48k(window.data(), window.size());
      double sum = 0;
      for (float v : window) sum += double(v) * v;
      return std::sqrt(sum / double(L)) + (rate == 48000 ? 1e-12 : 0);
    };
    const double expected = 20 * std::log10(level(at[1]) / level(at[0]));
    const auto levels = engine->calLevelDBForTesting();
    EXPECT_EQ(levels.count("dull"), 1u);
    EXPECT_NEAR(levels.count("bright") ? levels.at("bright") : 99.0, expected, 0.01) << rate;
    return expected;
  };
  const double weighted = trimAt(48000);
  const double plain = trimAt(44100);
  EXPECT_GT(std::fabs(weighted - plain), 0.1);
}
