#include "store/rules/PhoneCalChecks.hpp"

#include <cmath>
#include <string>

namespace PhoneCalChecks {

CalAnalysis::RunLaw runLaw(bool control, std::optional<double> storedOffsetMs) {
  if (control) return CalAnalysis::RunLaw::control();
  if (storedOffsetMs && std::isfinite(*storedOffsetMs)) return CalAnalysis::RunLaw::seat(*storedOffsetMs);
  return CalAnalysis::RunLaw::refusal(
      "Put the phone next to the computer for this one — the first run from a phone measures its "
      "microphone's delay against the computer's.");
}

PhoneCalBegin decide(const Facts& facts, const Claim& claim) {
  if (!facts.entryFound) {
    return PhoneCalBegin::refused(403, "This phone isn't part of the array yet — join it first, then calibrate.");
  }
  if (!facts.realEngine) return PhoneCalBegin::refused(409, "This computer can't play the chirps right now.");
  if (facts.sampleRate < kMinSampleRate || facts.sampleRate > kMaxSampleRate) {
    return PhoneCalBegin::refused(
        400, "The phone's recording rate (" + std::to_string(facts.sampleRate) + " Hz) isn't usable.");
  }
  if (facts.runningTask) {
    return PhoneCalBegin::refused(
        409,
        "The computer is busy (" + std::string(displayName(*facts.runningTask)) + ") — try again when it finishes.");
  }
  if (facts.starting) return PhoneCalBegin::refused(409, "The array is starting — try again in a moment.");
  if (facts.routedCount < 1) {
    return PhoneCalBegin::refused(409, "No speakers are set up yet — assign them on the computer first.");
  }
  if (!facts.supportedTasks.contains(TaskKind::cal)) {
    return PhoneCalBegin::refused(409, "This computer can't calibrate.");
  }
  const CalAnalysis::RunLaw law = runLaw(facts.control, facts.storedOffsetMs);
  if (law.kind() == CalAnalysis::RunLaw::Kind::refusal) return PhoneCalBegin::needsControlRun(409, law.sentence());
  const std::optional<double> offset =
      law.kind() == CalAnalysis::RunLaw::Kind::seat ? std::optional<double>(law.offsetMs()) : std::nullopt;
  std::shared_ptr<RemoteCalSession> session = claim ? claim(offset) : nullptr;
  if (!session) return PhoneCalBegin::refused(409, "Another phone is calibrating — try again when it finishes.");
  return PhoneCalBegin::started(std::move(session));
}

}  // namespace PhoneCalChecks
