// Small queries every part of the store and the views read: audibility, counts and coverage.
#include "store/AppStore.hpp"

namespace {

bool isLost(const SpeakerDevice& d) { return d.status == DeviceStatus::lost; }

int routedChannelCount(const SpeakerDevice& d) {
  int n = 0;
  for (const auto& c : d.chans) n += c.roles.empty() ? 0 : 1;
  return n;
}

RoleSet rolesOf(const SpeakerDevice& d) {
  RoleSet roles;
  for (const auto& c : d.chans) roles |= c.roles;
  return roles;
}

}  // namespace

bool AppStore::isAudible(const SpeakerDevice& device, bool asIfLive) const {
  return (live.get() || asIfLive) && device.isRouted() && !device.muted && (!anySolo() || device.solo) && !isLost(device);
}

int AppStore::routedCount() const {
  int n = 0;
  for (const auto& d : speakers.get()) n += routedChannelCount(d);
  return n;
}

int AppStore::liveRoutedCount() const {
  int n = 0;
  for (const auto& d : speakers.get()) n += isLost(d) ? 0 : routedChannelCount(d);
  return n;
}

int AppStore::nearbyCount() const {
  int n = 0;
  for (const auto& d : speakers.get()) n += isLost(d) ? 0 : 1;
  return n;
}

int AppStore::inArrayCount() const {
  int n = 0;
  for (const auto& d : speakers.get()) n += d.isRouted() ? 1 : 0;
  return n;
}

bool AppStore::anySolo() const {
  for (const auto& d : speakers.get()) {
    if (d.solo && !isLost(d)) return true;
  }
  return false;
}

RoleSet AppStore::roleCoverage() const {
  RoleSet roles;
  for (const auto& d : speakers.get()) roles |= rolesOf(d);
  return roles;
}

RoleSet AppStore::audibleRoleCoverage() const {
  bool solo = anySolo();
  RoleSet roles;
  for (const auto& d : speakers.get()) {
    if (!isLost(d) && !d.muted && (d.solo || !solo)) roles |= rolesOf(d);
  }
  return roles;
}
