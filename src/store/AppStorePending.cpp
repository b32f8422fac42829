// Members of the store whose behaviour other work builds. Each answers the neutral value (does
// nothing, false, empty, none, JSON null) until its own file replaces it; the file goes when
// the last of them has moved out.
#include "store/AppStore.hpp"

// ---- nodes, remote bridge and now playing ----
void AppStore::clearNowState() {}
RemoteCalSession::Outcome AppStore::phoneCalOutcome(const std::shared_ptr<RemoteCalSession>&,
                                                    const std::optional<std::string>&) {
  return {};
}
void AppStore::pushMeters(double, double, double, double) {}
void AppStore::sendBeacon(bool) {}
void AppStore::startNowPlayingLoop() {}
void AppStore::startTheaterReturn() {}
void AppStore::syncDashboard() {}

// ---- the web remote's interface ----
bool AppStore::remoteCommand(const std::string&, const nlohmann::json&) { return false; }
std::optional<std::vector<uint8_t>> AppStore::remoteArtJPEG() { return std::nullopt; }
std::shared_ptr<const FaceInput> AppStore::faceInput() { return nullptr; }
std::shared_ptr<const FaceMedia> AppStore::faceMedia() { return nullptr; }
PhoneCalBegin AppStore::beginPhoneCalibration(const std::string&, bool, int) { return {}; }

// ---- change hooks ----
void AppStore::tuneTargetDidChange(const std::string&) {}
void AppStore::tvModeDidChange(const std::string&) {}
void AppStore::tvLegacyPushDidChange(const bool&) {}
void AppStore::showFormatHeroDidChange(const bool&) {}
