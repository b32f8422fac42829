// RealAudioEngine's hardware statics: the default output, the tap-layout keys, the hardware
// volumes of the array's wired outputs, the default input off Bluetooth and the tap volume made
// into render gain. Any normal thread; they read and write the process's audio system through
// RealEngineHAL and the standard settings.
#include <string>

#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "platform/Settings.hpp"
#include "render/EngineCore.hpp"
#include "render/TapVolumeMakeup.hpp"

namespace {

constexpr char kTapLayoutKey[] = "tap.layout";
constexpr char kWrittenTapLayoutKey[] = "tap.layout.written";
constexpr char kSavedVolumesKey[] = "hw.savedVolumes";
constexpr char kSavedMutesKey[] = "hw.savedMutes";
// A volume at or above this counts as full and is not written.
constexpr float kFullVolume = 0.999f;

std::optional<TapLayout> tapLayoutAt(const char* key) {
  auto text = Settings::standard().stringValue(key);
  if (!text) return std::nullopt;
  return fromRaw<TapLayout>(*text);
}

bool isWireless(uint32_t transport) {
  return transport == RealEngineHAL::kTransportBluetooth || transport == RealEngineHAL::kTransportBluetoothLE ||
         transport == RealEngineHAL::kTransportAirPlay;
}

void setMute(AudioDeviceId id, bool muted) {
  auto sys = sharedAudioSystem();
  if (sys && sys->hasMute(id, 0)) sys->setMuted(id, 0, muted);
}

}  // namespace

std::optional<std::string> RealAudioEngineShared::systemDefaultOutputUID() {
  auto sys = sharedAudioSystem();
  auto id = sys ? sys->defaultOutputDevice() : std::nullopt;
  if (!id || *id == 0) return std::nullopt;
  return RealEngineHAL::stringProp(*id, RealEngineHAL::TextProperty::uid);
}

std::optional<TapLayout> RealAudioEngineShared::persistedTapLayout() { return tapLayoutAt(kTapLayoutKey); }

void RealAudioEngineShared::setPersistedTapLayout(std::optional<TapLayout> layout) {
  if (layout) {
    Settings::standard().setString(kTapLayoutKey, std::string(toRaw(*layout)));
  } else {
    Settings::standard().remove(kTapLayoutKey);
  }
}

std::optional<TapLayout> RealAudioEngineShared::writtenTapLayout() { return tapLayoutAt(kWrittenTapLayoutKey); }

void RealAudioEngineShared::normalizeHardwareVolumes(const std::vector<std::string>& outputUIDs) {
  restoreHardwareVolumes();
  std::map<std::string, double> volumes, mutes;
  raiseHardwareVolumes(outputUIDs, volumes, mutes);
}

void RealAudioEngineShared::normalizeReturnedVolumes(const std::vector<std::string>& outputUIDs) {
  std::map<std::string, double> volumes = loadDoubleMap(kSavedVolumesKey), mutes = loadDoubleMap(kSavedMutesKey);
  raiseHardwareVolumes(outputUIDs, volumes, mutes);
}

void RealAudioEngineShared::raiseHardwareVolumes(const std::vector<std::string>& outputUIDs,
                                                 std::map<std::string, double>& volumes,
                                                 std::map<std::string, double>& mutes) {
  for (const auto& uid : outputUIDs) {
    auto id = RealEngineHAL::deviceID(uid);
    if (!id || isWireless(RealEngineHAL::transportType(*id))) continue;
    // A device already saved (one back in the array, raised when it first joined) keeps the
    // user's own volume of then, not the full one it may have kept.
    if (auto v = RealEngineHAL::volumeScalar(*id)) {
      volumes.try_emplace(uid, *v);
      if (*v < kFullVolume) RealEngineHAL::setVolumeScalar(*id, 1.0f);
    }
    if (RealEngineHAL::isMuted(*id)) {
      mutes.try_emplace(uid, 1);
      setMute(*id, false);
    }
  }
  saveDoubleMap(volumes, kSavedVolumesKey);
  saveDoubleMap(mutes, kSavedMutesKey);
}

void RealAudioEngineShared::restoreHardwareVolumes() {
  for (const auto& [uid, volume] : loadDoubleMap(kSavedVolumesKey)) {
    if (auto id = RealEngineHAL::deviceID(uid)) RealEngineHAL::setVolumeScalar(*id, float(volume));
  }
  for (const auto& [uid, muted] : loadDoubleMap(kSavedMutesKey)) {
    if (auto id = RealEngineHAL::deviceID(uid)) setMute(*id, true);
  }
  saveDoubleMap({}, kSavedVolumesKey);
  saveDoubleMap({}, kSavedMutesKey);
}

void RealAudioEngineShared::pinDefaultInputAwayFromBT() {
  auto sys = sharedAudioSystem();
  auto input = sys ? sys->defaultInputDevice() : std::nullopt;
  if (!input || *input == 0) return;
  const uint32_t transport = RealEngineHAL::transportType(*input);
  if (transport != RealEngineHAL::kTransportBluetooth && transport != RealEngineHAL::kTransportBluetoothLE) return;
  for (AudioDeviceId id : RealEngineHAL::allDeviceIDs()) {
    if (RealEngineHAL::transportType(id) != RealEngineHAL::kTransportBuiltIn) continue;
    if (RealEngineHAL::u32Prop(id, RealEngineHAL::NumberProperty::streams, AudioScope::input) == 0) continue;
    sys->setDefaultInputDevice(id);
    return;
  }
}

std::optional<RealAudioEngineShared::TapVolumeReading> RealAudioEngineShared::pollTapVolume(
    const std::string& tapUID, EngineCore& core) {
  auto front = core.currentFront();
  if (!front) return std::nullopt;
  auto id = RealEngineHAL::deviceID(tapUID);
  if (!id) return std::nullopt;
  auto scalar = RealEngineHAL::volumeScalar(*id);
  if (!scalar) return std::nullopt;
  TapVolumeReading reading;
  reading.target = TapVolumeMakeup::makeup(*scalar, RealEngineHAL::isMuted(*id));
  reading.attDB = TapVolumeMakeup::equalLoudnessAttDB(*scalar);
  // The render thread reads the target once per block; the store is the volume lock's hand-over.
  front->vTarget.store(reading.target);
  front->setEqualLoudness(reading.attDB);
  return reading;
}
