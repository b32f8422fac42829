// Members of the store whose behaviour other work builds. Each answers the neutral value (does
// nothing, false, empty, none, JSON null) until its own file replaces it; the file goes when
// the last of them has moved out.
#include "store/AppStore.hpp"

// ---- device list, engine, membership, scenes, holds ----
bool AppStore::holdOutOfScene(SpeakerDevice&) { return false; }
bool AppStore::holdForLink(SpeakerDevice&, const std::vector<std::string>&) { return false; }
AppStore::GradeSample::LinkHoldNumbers AppStore::linkHoldNumbers(const std::string&) const { return {}; }
double AppStore::linkPlannedMbps(const std::optional<std::string>&, const std::vector<std::string>&) const { return 0; }

// ---- nodes, remote bridge and now playing ----
// The link part of a sample: no node telemetry and no zone lag yet, so a local output gets its
// full link class and a network node reads as unseen.
AppStore::GradeSample AppStore::linkSample(const SpeakerDevice& device) {
  GradeSample sample;
  sample.conn = device.conn;
  sample.lat = device.lat;
  sample.isNet = device.isNetworkNode();
  sample.lost = device.status == DeviceStatus::lost;
  return sample;
}
AppStore::Grade AppStore::grade(const SpeakerDevice& device) const { return GradeRules::grade(linkSample(device)); }
void AppStore::announceAdoptions(Time) {}
void AppStore::applyAutoArm() {}
void AppStore::clearNowState() {}
void AppStore::deliveryHoleCheck() {}
std::optional<std::string> AppStore::nodeDeadlineText() const { return std::nullopt; }
bool AppStore::nodeMemberRouted() const { return false; }
std::vector<std::string> AppStore::parkHighLatencyDevices(bool) { return {}; }
std::vector<std::string> AppStore::restoreStashedDevices(bool) { return {}; }
RemoteCalSession::Outcome AppStore::phoneCalOutcome(const std::shared_ptr<RemoteCalSession>&,
                                                    const std::optional<std::string>&) {
  return {};
}
std::vector<std::shared_ptr<NetNodeProbe>> AppStore::playingNodeProbes() const { return {}; }
std::vector<std::string> AppStore::playingNodeUIDs() const { return {}; }
void AppStore::pushMeters(double, double, double, double) {}
void AppStore::roomHealthSample(Time) {}
void AppStore::sendBeacon(bool) {}
void AppStore::startNowPlayingLoop() {}
void AppStore::startTheaterReturn() {}
void AppStore::syncDashboard() {}
void AppStore::videoLockCheck(Time) {}
AppStore::RoleCodesMap AppStore::videoStash() const { return {}; }
void AppStore::setVideoStash(const RoleCodesMap&) {}

// ---- the web remote's interface ----
bool AppStore::remoteCommand(const std::string&, const nlohmann::json&) { return false; }
std::optional<std::vector<uint8_t>> AppStore::remoteArtJPEG() { return std::nullopt; }
std::shared_ptr<const FaceInput> AppStore::faceInput() { return nullptr; }
std::shared_ptr<const FaceMedia> AppStore::faceMedia() { return nullptr; }
PhoneCalBegin AppStore::beginPhoneCalibration(const std::string&, bool, int) { return {}; }

// ---- change hooks ----
void AppStore::tuneTargetDidChange(const std::string&) {}
void AppStore::syncTrackingDidChange(const bool&) {}
void AppStore::sceneWatchDidChange(const std::optional<SceneWatch>&) {}
void AppStore::linkHoldDidChange(const RoleCodesMap&) {}
void AppStore::videoModeDidChange(const bool&) {}
void AppStore::wholeHomeDidChange(const bool&) {}
void AppStore::tvModeDidChange(const std::string&) {}
void AppStore::tvLegacyPushDidChange(const bool&) {}
void AppStore::showFormatHeroDidChange(const bool&) {}
