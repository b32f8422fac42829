/*
 * Switches the system's default output to the tap and later back to the output that was in use.
 * switchToTap records the old uid in memory and in the settings, and restore prefers the memory
 * copy, so the stored one serves a new process.
 */
#include "model/OutputSwitcher.hpp"

#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"

RealOutputSwitcher::RealOutputSwitcher() : RealOutputSwitcher(sharedAudioSystem(), nullptr) {}

RealOutputSwitcher::RealOutputSwitcher(std::shared_ptr<AudioSystem> system, Settings* settings)
    : system_(std::move(system)), settings_(settings) {}

Settings& RealOutputSwitcher::settings() { return settings_ ? *settings_ : Settings::standard(); }

std::optional<std::string> RealOutputSwitcher::switchToTap(const std::string& tapUID) {
  auto failure = [](AudioStatus status) {
    return std::optional<std::string>("Could not set default output to tap: status " + std::to_string(status));
  };
  // Resolved first, so an unknown tap leaves the remembered output as it was.
  auto tapID = system_->deviceForUID(tapUID);
  if (!tapID) return failure(AudioError::badObject);
  if (auto current = system_->defaultOutputDevice()) {
    auto uid = system_->deviceUID(*current);
    // If the tap is already the default, the earlier remembered output must survive, or restore
    // would select the tap.
    if (uid && !uid->empty() && *uid != tapUID) {
      previous_ = *uid;
      settings().setString(kPrevOutputKey, *uid);
    }
  }
  AudioStatus status = system_->setDefaultOutputDevice(*tapID);
  if (status != AudioError::ok) return failure(status);
  return std::nullopt;
}

void RealOutputSwitcher::restore() {
  std::optional<std::string> uid = previous_;
  if (!uid) uid = settings().stringValue(kPrevOutputKey);
  if (!uid || uid->empty()) return;
  if (auto id = system_->deviceForUID(*uid)) system_->setDefaultOutputDevice(*id);
}
