// What a speaker plays now: the engine's lane report while it has one for the speaker, else the
// speaker's roles worded by the source and shared over the array.
#include <array>
#include <map>

#include "store/AppStore.hpp"
#include "store/RemoteStateWords.hpp"

namespace {

// Roles in the order the report lists them: the sub last.
constexpr std::array<Role, 8> kDisplayOrder = {Role::L,  Role::C,  Role::R,  Role::RL,
                                               Role::RR, Role::TL, Role::TR, Role::SUB};

enum class SourceWording { discreteWithHeights, discreteWithoutHeights, other };

std::string wordingOf(Role role, SourceWording source) {
  const bool discrete = source != SourceWording::other;
  switch (role) {
    case Role::L: return discrete ? "film left, direct" : "left side";
    case Role::C: return discrete ? "dialogue channel" : "extracted voice";
    case Role::R: return discrete ? "film right, direct" : "right side";
    case Role::SUB: return discrete ? "LFE + array bass" : "array bass";
    case Role::RL:
    case Role::RR:
      if (source == SourceWording::discreteWithHeights) return "surround + heights";
      return discrete ? "surround channel" : "ambience side";
    case Role::TL:
    case Role::TR:
      return source == SourceWording::discreteWithHeights ? "height channels, direct" : "height ambience";
  }
  return {};
}

bool counts(const SpeakerDevice& d) { return !d.muted && d.status != DeviceStatus::lost; }

}  // namespace

std::vector<AppStore::PlayingNowRow> AppStore::playingNow(const SpeakerDevice& device) const {
  if (device.status == DeviceStatus::lost) return {};
  const std::string mode = engine->sourceMode();
  const bool discrete = mode.starts_with("discrete");
  const bool heights = hasHeights(RemoteStateWords::formatWord(mode));

  std::vector<PlayingNowRow> rows;
  for (auto& row : engine->playingReport(device.id, discrete)) {
    if (discrete && !heights && (row.code == "TL" || row.code == "TR")) continue;
    rows.push_back({std::move(row.code), std::move(row.detail), std::move(row.share)});
  }
  if (!rows.empty()) return rows;

  RoleSet own;
  for (const auto& c : device.chans) own |= c.roles;
  if (own.empty()) return {};

  std::map<Role, int> carriers;
  for (const auto& d : speakers.get()) {
    if (!counts(d)) continue;
    for (const auto& c : d.chans) {
      for (Role r : c.roles) ++carriers[r];
    }
  }
  const SourceWording source = !discrete ? SourceWording::other
                               : heights ? SourceWording::discreteWithHeights
                                         : SourceWording::discreteWithoutHeights;
  for (Role r : kDisplayOrder) {
    if (!own.contains(r)) continue;
    const int n = carriers[r];
    rows.push_back({std::string(toRaw(r)), wordingOf(r, source), n < 2 ? "1\u00D7" : "1/" + std::to_string(n)});
  }
  return rows;
}
