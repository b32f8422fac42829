// Voicing: the linked readers of the selection, the per-value editor, the voicing pad, the four
// presets, the per-channel trim, delay, crossover and room-EQ setters, the tuning target and the
// measured low-frequency limit.
#include <algorithm>
#include <cmath>
#include <set>

#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

// Selected values closer than this to the first one read as one linked value.
constexpr double kLinkedTolerance = 1e-4;

constexpr double kTrimMinDB = -12, kTrimMaxDB = 6;
constexpr double kDelayMinMs = 0, kDelayMaxMs = 30;
constexpr double kXoverMinHz = 40, kXoverMaxHz = 300;

// A curve needs this many points before its low limit is worked out.
constexpr std::size_t kMinCurvePoints = 9;
// The band whose median level is the reference, and how far below it the limit lies.
constexpr double kReferenceLoHz = 200, kReferenceHiHz = 2000;
constexpr double kLimitBelowReferenceDB = 10;

// The values a preset writes; crossover and delay are never a preset's.
struct PresetVoicing {
  double loud, bass, exciter, bleed, center;
};

PresetVoicing voicingOf(Preset preset) {
  switch (preset) {
    case Preset::music: return {1.1, 0.7, 0.5, 0.0, 0.55};
    case Preset::movie: return {1.0, 0.7, 0.5, 0.0, 1.0};
    case Preset::night: return {0.9, 0.4, 0.4, 0.0, 1.0};
    case Preset::party: return {1.2, 1.0, 0.6, 0.7, 1.0};
  }
  // Taken only when the value matches none of the four cases; the figures are the same as movie's.
  return {1.0, 0.7, 0.5, 0.0, 1.0};
}

// The bass shelf in dB that the next Tune run aims for under a tuning target.
double targetBassDB(const std::string& target) {
  if (target == "flat") return 2;
  if (target == "warm") return 6;
  return 4;
}

}  // namespace

// ---- linked readers ----

std::optional<double> AppStore::linkedValue(DSPKey key) const {
  const auto devices = selectionDevices();
  if (devices.empty()) return std::nullopt;
  const double first = dspValue(devices.front().dsp, key);
  for (const auto& d : devices) {
    // Each value is held against the first, not its neighbour, so 0.7 and 0.70005 link and read as
    // 0.7. The test is a negated <= because comparisons with NaN are false: a NaN, even in the
    // first device, then gives none, where a plain > would let it pass.
    if (!(std::fabs(dspValue(d.dsp, key) - first) <= kLinkedTolerance)) return std::nullopt;
  }
  return first;
}

// Collects the distinct presets and answers when exactly one remains. An empty list leaves the set
// at size 0 and so gives none, and one customised device is enough to give none whatever the
// others hold.
std::optional<Preset> AppStore::sharedPreset(const std::vector<const SpeakerDevice*>& devices) {
  std::set<Preset> presets;
  for (const SpeakerDevice* d : devices) {
    if (d->presetIsCustom) return std::nullopt;
    presets.insert(d->preset);
  }
  if (presets.size() != 1) return std::nullopt;
  return *presets.begin();
}

std::optional<Preset> AppStore::linkedPreset() const {
  const auto devices = selectionDevices();
  std::vector<const SpeakerDevice*> pointers;
  // The pointers refer to elements of the local copy, which outlives the call to sharedPreset.
  for (const auto& d : devices) pointers.push_back(&d);
  return sharedPreset(pointers);
}

std::optional<Preset> AppStore::arrayPreset() const {
  std::vector<const SpeakerDevice*> routed;
  for (const auto& d : speakers.get()) {
    if (d.isRouted()) routed.push_back(&d);
  }
  return sharedPreset(routed);
}

// ---- editors of the selection ----

void AppStore::setDSP(DSPKey key, double value) {
  // Runs before the first write, while the devices still hold their old values; one call covers
  // the whole selection.
  pushUndo("dsp:" + std::string(toRaw(key)));
  // Walks a copy: saving and marking never change the selection, but the copy keeps that plain.
  const IdSet ids = selected.get();
  for (const auto& id : ids) {
    auto index = indexOf(id);
    if (!index) continue;
    speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      setDSPValue(list[*index].dsp, key, value);
      // From here on sharedPreset gives none for a group with this device, until
      // writePresetVoicing clears the flag.
      list[*index].presetIsCustom = true;
    });
    saveDevice(id);
  }
  pushEngineState(true);
}

void AppStore::applyVoicing(const DSPParams& dsp) {
  std::vector<std::string> targets(selected->begin(), selected->end());
  // With nothing selected the voicing goes to the routed devices instead.
  if (targets.empty()) {
    for (const auto& d : speakers.get()) {
      if (d.isRouted()) targets.push_back(d.id);
    }
  }
  for (const auto& id : targets) {
    auto index = indexOf(id);
    if (!index) continue;
    speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      // Field by field rather than a whole-struct copy, which would also overwrite this device's
      // own crossover and delay.
      DSPParams& own = list[*index].dsp;
      own.loud = dsp.loud;
      own.bass = dsp.bass;
      own.exciter = dsp.exciter;
      own.bleed = dsp.bleed;
      own.center = dsp.center;
      list[*index].presetIsCustom = true;
    });
    saveDevice(id);
  }
  pushEngineState(true);
}

// ---- presets ----

void AppStore::writePresetVoicing(std::size_t index, Preset preset) {
  const PresetVoicing v = voicingOf(preset);
  speakers.mutate([&](std::vector<SpeakerDevice>& list) {
    SpeakerDevice& d = list[index];
    d.preset = preset;
    d.presetIsCustom = false;
    d.dsp.loud = v.loud;
    d.dsp.bass = v.bass;
    d.dsp.exciter = v.exciter;
    d.dsp.bleed = v.bleed;
    d.dsp.center = v.center;
  });
  saveDevice(speakers->at(index).id);
}

void AppStore::applyPreset(Preset preset) {
  pushUndo("preset");
  const IdSet ids = selected.get();
  for (const auto& id : ids) {
    if (auto index = indexOf(id)) writePresetVoicing(*index, preset);
  }
  pushEngineState(false);
}

void AppStore::applyPresetToArray(Preset preset) {
  pushUndo("preset");
  for (std::size_t i = 0; i < speakers->size(); ++i) {
    if (speakers->at(i).isRouted()) writePresetVoicing(i, preset);
  }
  pushEngineState(false);
}

// ---- per-device values ----

void AppStore::setTrim(const std::string& device, int channel, double trim) {
  auto index = indexOf(device);
  if (!index) return;
  const auto& chans = speakers->at(*index).chans;
  // Matches the channel's id, not its position. An unknown device or channel returns before
  // pushUndo, leaving no undo step.
  auto found = std::find_if(chans.begin(), chans.end(), [&](const ChannelState& c) { return c.id == channel; });
  if (found == chans.end()) return;
  const auto channelIndex = static_cast<std::size_t>(found - chans.begin());
  pushUndo("trim:" + device + ":" + std::to_string(channel));
  speakers.mutate([&](std::vector<SpeakerDevice>& list) {
    list[*index].chans[channelIndex].trim = std::max(std::min(trim, kTrimMaxDB), kTrimMinDB);
  });
  saveDevice(device);
  pushEngineState(true);
}

void AppStore::setDelay(const std::string& id, double ms) {
  // A request of -3 becomes 0 and 45 becomes 30; using <= also turns -0.0 into a plain 0.
  setSpeakerDSP(id, DSPKey::delay, ms <= kDelayMinMs ? kDelayMinMs : (ms > kDelayMaxMs ? kDelayMaxMs : ms));
}

void AppStore::setXover(const std::string& id, double hz) {
  setSpeakerDSP(id, DSPKey::xover, hz <= kXoverMinHz ? kXoverMinHz : (hz > kXoverMaxHz ? kXoverMaxHz : hz));
}

// Shared by setDelay and setXover, which limit the value first. It leaves presetIsCustom alone: no
// preset writes crossover or delay, so changing them does not depart from the preset.
void AppStore::setSpeakerDSP(const std::string& id, DSPKey key, double value) {
  auto index = indexOf(id);
  if (!index) return;
  pushUndo(std::string(toRaw(key)) + ":" + id);
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { setDSPValue(list[*index].dsp, key, value); });
  saveDevice(id);
  pushEngineState(true);
}

void AppStore::toggleDeviceEQ(const std::string& id) {
  auto index = indexOf(id);
  if (!index) return;
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[*index].eqOn = !list[*index].eqOn; });
  saveDevice(id);
  pushEngineState(false);
}

// ---- tuning target ----

void AppStore::tuneTargetDidChange(const std::string&) {
  // The parameter is ignored; the tuneTarget member is read, so it must already hold the new word.
  // Word and shelf are stored together: "warm" puts 6 under the bass key.
  Settings& s = Settings::standard();
  s.setString("tune.target", tuneTarget);
  s.setDouble("tune.target.bass", targetBassDB(tuneTarget));
}

std::optional<double> AppStore::measuredFLo(const std::string& uid) const {
  const auto curve = engine->tuneCurve(uid);
  // Frequencies and levels are parallel arrays read with one index below, so unequal lengths are
  // refused.
  if (!curve || curve->freq.size() < kMinCurvePoints || curve->freq.size() != curve->measured.size()) {
    return std::nullopt;
  }
  std::vector<double> band;
  for (std::size_t i = 0; i < curve->freq.size(); ++i) {
    if (curve->freq[i] >= kReferenceLoHz && curve->freq[i] <= kReferenceHiHz) band.push_back(curve->measured[i]);
  }
  if (band.empty()) return std::nullopt;
  std::sort(band.begin(), band.end());
  // With an even count this is the upper of the two middle levels: of four sorted values, the
  // third.
  const double reference = band[band.size() / 2];
  for (std::size_t i = 0; i < curve->freq.size(); ++i) {
    // The first point in curve order above the limit wins, which is the lowest frequency if the
    // points ascend. With a reference of -20 the limit is -30: a point at -31 is passed over, one
    // at -29 returned. A finite median passes its own test, so the loop then finds a point.
    if (curve->measured[i] > reference - kLimitBelowReferenceDB) return curve->freq[i];
  }
  return std::nullopt;
}
