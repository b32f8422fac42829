// "SpeakerFactCard" (expanded and calibrated with capability, sync trims and a curve; collapsed;
// uncalibrated), "EngineerDynamics" (one limiter above 3 dB, one quiet) and "LatencyBudget"
// (a claimed speaker limits lip-sync), each on D.surface as the Engineer panel shows them.
#include <cmath>

#include "gallery/EngineerEntries.hpp"
#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"
#include "store/StoreFixture.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/engineer/EngineerSections.hpp"
#include "ui/engineer/SpeakerFactCard.hpp"

namespace {

// Fills one fixture of two speakers, desk and den, and shows it through three views of the
// Engineer panel. Each factory calls stageMeasurements before it builds its view: the engine
// script receives measurements, curves and levels keyed by device id, and the store receives the
// speakers and histories. Those ids have to agree on both sides, or a view finds no data for its
// speaker. The staging overwrites its values on each call, so the factories can run in any order.
SpeakerDevice routed(const std::string& id, const std::string& name, int channels, int lat, double delay) {
  SpeakerDevice d = makeSpeaker(id, std::vector<RoleSet>(std::size_t(channels), RoleSet{Role::L}), DeviceKind::portable,
                                DeviceStatus::connected);
  d.name = name;
  d.lat = lat;
  d.dsp.delay = delay;
  return d;
}

// Two speakers playing: a calibrated one with everything the card can show, a claimed one.
void stageMeasurements(AppStore& store) {
  // engineOf dereferences the cast unchecked, so the store has to hold a RecordingEngine.
  RecordingEngine& engine = engineOf(store);
  DeviceMeasurement m;
  m.measuredArrivalMs = 23.4;
  m.reportedMs = 40;
  m.levelTrimDB = -1.26;
  m.eqSections = 3;
  m.syncTrimMs = -2.4;
  m.syncVia = "tap";
  m.clockPPM = 3.2;
  m.calibratedAt = std::chrono::system_clock::time_point{std::chrono::seconds{1772629542}};
  engine.script.measurement["desk"] = m;
  // Den gets a default measurement with only a sync trim, and no capability or curve, which makes
  // it the uncalibrated speaker.
  engine.script.measurement["den"] = DeviceMeasurement{};
  engine.script.measurement["den"].syncTrimMs = 1.5;
  MeasureDSP::DeviceCapability cap;
  cap.fLo = 62;
  cap.score = 7.4;
  cap.compLFDB = 1.8;
  cap.relSensDB = -1.9;
  cap.dirSensDB = 2.1;
  cap.c50DB = 6;
  engine.script.capability["desk"] = cap;
  TuneCurve curve;
  for (int i = 0; i < 31; ++i) {
    // Third-octave steps: i = 0 gives 31.5 Hz, i = 3 gives 63 Hz and i = 30 gives 32256 Hz.
    const double f = 31.5 * std::pow(2.0, i / 3.0);
    curve.freq.push_back(f);
    // A bump of height 5 centred on 90 Hz on a logarithmic axis, plus a ripple of up to 1.5 either
    // way. One octave off centre the bump is down to about 3.1.
    curve.measured.push_back(5 * std::exp(-std::pow(std::log(f / 90), 2)) + 1.5 * std::sin(i * 1.7));
    // The correction stops after 26 of the 31 points, at about 10.2 kHz, so it is shorter than the
    // frequency list. It is 80 % of the measured value with the sign turned: a measured 5 gives
    // −4.
    if (i < 26) curve.correction.push_back(-0.8 * curve.measured.back());
  }
  engine.script.tuneCurve["desk"] = curve;
  engine.script.limiting["desk"] = true;
  engine.script.limiterReductionDB["desk"] = 4.5;
  engine.script.limiterReductionDB["den"] = 0.05;
  engine.script.levelerRideDB = -3.4;
  engine.script.channelRms[{"desk", 0}] = 0.2;
  engine.script.channelRms[{"desk", 1}] = 0.05;
  std::vector<double> trims, ride;
  for (int i = 0; i < 90; ++i) {
    trims.push_back(3 * std::sin(i / 9.0));
    ride.push_back(-3 - 3 * std::sin(i / 14.0));
  }
  // The order counts: the card entry picks desk as index 0 and den as index 1.
  store.speakers.set({routed("desk", "Desk", 2, 20, 8), routed("den", "Den", 1, 120, 0)});
  store.syncTrimHistory.set({{"desk", trims}});
  store.levelerHistory.set(ride);
  store.live.set(true);
}

const GalleryRegistration cards{GalleryEntry{
    "SpeakerFactCard",
    {"expanded", "collapsed", "uncalibrated"},
    [](const std::string& state) { return QSize(kEngineerWidth + 2 * kEngineerMargin, (state == "expanded" ? 380 : 64) + 2 * kEngineerMargin); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      stageMeasurements(*ctx.store);
      auto panel = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kEngineerMargin, kEngineerMargin, kEngineerMargin, kEngineerMargin));
      const SpeakerDevice& device = ctx.store->speakers.get()[state == "uncalibrated" ? 1 : 0];
      // Only "expanded" opens the card, so the uncalibrated one is drawn collapsed; the callback
      // does nothing.
      panel->add(new SpeakerFactCard(ctx, device, state == "expanded", [] {}));
      panel->layout()->addStretch();
      return panel;
    },
}};

const GalleryRegistration dynamics{GalleryEntry{
    "EngineerDynamics",
    {"limiting"},
    [](const std::string&) { return QSize(kEngineerWidth + 2 * kEngineerMargin, 110 + 2 * kEngineerMargin); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      stageMeasurements(*ctx.store);
      auto panel = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kEngineerMargin, kEngineerMargin, kEngineerMargin, kEngineerMargin));
      panel->add(new EngineerDynamics(ctx));
      panel->layout()->addStretch();
      return panel;
    },
}};

// Den's lat of 120 against desk's 20 is what makes den the limiting speaker here.
const GalleryRegistration latency{GalleryEntry{
    "LatencyBudget",
    {"claimed-limits"},
    [](const std::string&) { return QSize(kEngineerWidth + 2 * kEngineerMargin, 130 + 2 * kEngineerMargin); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      stageMeasurements(*ctx.store);
      auto panel = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kEngineerMargin, kEngineerMargin, kEngineerMargin, kEngineerMargin));
      panel->add(new LatencyBudget(ctx));
      panel->layout()->addStretch();
      return panel;
    },
}};

}  // namespace
