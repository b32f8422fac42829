/*
 * Derives what the role editors show from a speaker's channels and the roles they carry. Scans
 * over the channels give the chip state, the divergence and the low-end note, and the chip state
 * then decides the wording of the chip help. ScrubDrag alone keeps state between calls: end() must
 * follow a drag, or the next one continues from the old base.
 */
#include "uilogic/RoleRowRules.hpp"

#include <cmath>

#include "platform/Text.hpp"

namespace RoleRowRules {

std::string_view roleHelp(Role role) {
  switch (role) {
    case Role::L:
      return "Left side (extracted at high separation)";
    case Role::C:
      return "Voice \u2014 extracted center at high separation, mono sum at 0%";
    case Role::R:
      return "Right side (extracted at high separation)";
    case Role::SUB:
      return "Bass below the crossover";
    case Role::RL:
    case Role::RR:
      return "Rear = sides";
    case Role::TL:
    case Role::TR:
      return "Height \u2014 real elevation drivers; carries the source's top channels in discrete mode, ambience "
             "otherwise";
  }
  return {};
}

ChipState chipState(const SpeakerDevice& device, Role role) {
  std::size_t carrying = 0;
  for (const auto& c : device.chans) carrying += c.roles.contains(role) ? 1 : 0;
  // Tested first, because without channels 0 would equal the size and report all.
  if (carrying == 0) return ChipState::none;
  return carrying == device.chans.size() ? ChipState::all : ChipState::some;
}

std::string chipHelp(Role role, ChipState state) {
  std::string text = plainTitle(role) + " (" + std::string(toRaw(role)) + ") \u2014 " + std::string(roleHelp(role));
  if (state == ChipState::some) text += " \u00b7 on some channels \u2014 tap to apply to all";
  return text;
}

bool diverged(const SpeakerDevice& device) {
  for (const auto& c : device.chans) {
    // Comparing with the first channel is enough: if two sets differ, at least one of them differs
    // from the first. Without channels front() is not reached.
    if (!(c.roles == device.chans.front().roles)) return true;
  }
  return false;
}

// Level 0 still shows a 3 point stub and level 1 gives 12; the level is not clamped here.
double meterBarHeight(double level) { return 3 + 9 * level; }

std::optional<std::string> lowEndNote(const SpeakerDevice& device, std::optional<double> measuredFLo) {
  bool sub = false;
  for (const auto& c : device.chans) sub = sub || c.roles.contains(Role::SUB);
  // Exactly 120 Hz gives no note, and the negated comparison turns a NaN away too.
  if (!sub || !measuredFLo || !(*measuredFLo > kLowEndLimitHz)) return std::nullopt;
  return Text::format("measured low end ~%.0f Hz \u2014 bass below that is lost on this speaker", *measuredFLo);
}

std::string outLabel(int channel) { return "out " + std::to_string(channel); }

std::string removeRoleHelp(Role role, int channel) {
  return "Remove " + std::string(plainName(role)) + " (" + std::string(toRaw(role)) + ") from out " +
         std::to_string(channel);
}

std::string addRoleHelp(int channel) { return "Add a role to out " + std::to_string(channel); }

std::string addRoleItem(Role role) { return plainTitle(role) + " \u00b7 " + std::string(toRaw(role)); }

std::string trimDisplay(double trimDB) { return Text::format("%+.1f dB", trimDB); }

// A trim of 0.04 is shown as +0.0 by trimDisplay and is not strong; cuts count like boosts.
bool trimIsStrong(double trimDB) { return std::fabs(trimDB) > 0.05; }

std::string trimAccessibleLabel(int channel) { return "Trim, out " + std::to_string(channel); }

std::string selectToEditHelp(std::string_view name) { return "Select " + std::string(name) + " to edit its roles"; }

double ScrubDrag::change(double currentValue, double travel, bool fine) {
  // Later calls ignore currentValue, so feeding the changed value back does not add up. From −2
  // with rate 0.06, a travel of 50 gives +1.
  if (!base_) base_ = currentValue;
  return *base_ + (fine ? fineRate_ : rate_) * travel;
}

}  // namespace RoleRowRules
