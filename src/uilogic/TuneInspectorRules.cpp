/*
 * Derives what the Tune inspector shows from the selection, the calibration data and the voicing
 * keys. The functions keep no state, and the caller passes in whatever they need, including the
 * current time. Selection texts branch on none, one or several devices. The adjust functions all
 * read their range from cardFacts, so fill, drag and accessibility steps stay consistent when a
 * range changes there.
 */
#include "uilogic/TuneInspectorRules.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Text.hpp"

namespace TuneInspectorRules {

namespace {

std::size_t silentCount(const std::vector<SpeakerDevice>& selection) {
  // Counts devices whose routedChannels() is empty; showWarning and warningText share it, so the
  // warning and its number cannot disagree.
  return std::size_t(std::count_if(selection.begin(), selection.end(),
                                   [](const SpeakerDevice& d) { return d.routedChannels().empty(); }));
}

}  // namespace

// ---- frame ----

FrameRows frameRows(const std::vector<SpeakerDevice>& selection) {
  FrameRows rows;
  rows.behavesAs = selection.size() == 1;
  // behavesAs is tested first, which keeps front() from being called on an empty selection.
  rows.nodeSections = rows.behavesAs && selection.front().id.starts_with(kNodePrefix);
  return rows;
}

std::vector<std::string> footnoteLines(const std::optional<std::string>& suggestedRoles,
                                       const std::optional<std::string>& bassPolarity) {
  std::vector<std::string> lines;
  if (suggestedRoles) lines.push_back("Tune suggests: " + *suggestedRoles);
  if (bassPolarity) lines.push_back(*bassPolarity);
  return lines;
}

// ---- header ----

std::string headerTitle(const std::vector<SpeakerDevice>& selection) {
  if (selection.empty()) return "Nothing selected";
  if (selection.size() == 1) return selection.front().name;
  return std::to_string(selection.size()) + " speakers \u00b7 linked";
}

std::string headerDetail(const std::vector<SpeakerDevice>& selection) {
  if (selection.empty()) return "Pick a speaker on the soundstage.";
  if (selection.size() > 1) {
    return "Voicing applies to all " + std::to_string(selection.size()) + " selected speakers. " +
           "Channels stay per-device.";
  }
  // Empty and multiple selections have returned by now, so exactly one device is left.
  const SpeakerDevice& d = selection.front();
  std::string text = d.conn + " \u00b7 " + std::to_string(d.sr) + " kHz \u00b7 " + std::to_string(d.lat) + " ms \u00b7 " +
                     std::to_string(d.chans.size()) + "-channel device";
  if (d.extra) text += " \u00b7 " + *d.extra;
  return text;
}

bool showWarning(const std::vector<SpeakerDevice>& selection) { return silentCount(selection) > 0; }

std::string warningText(const std::vector<SpeakerDevice>& selection) {
  // Doesn't check that the single device is silent; the caller asks showWarning first.
  if (selection.size() == 1) return "Silent \u2014 route at least one channel below.";
  return std::to_string(silentCount(selection)) + " of the selected devices have no routed channels.";
}

// ---- alignment ----

bool showAlignButton(const std::vector<Suggestion>& rows, bool micAlignmentActive) {
  if (micAlignmentActive) return false;
  return std::any_of(rows.begin(), rows.end(), [](const Suggestion& r) {
    // The absolute difference also catches a speaker delayed too much: applied 6.5 against
    // suggested 5.0 counts, while a gap of exactly 1.0 doesn't.
    return std::fabs(r.suggestedDelayMs - r.appliedMs) > kAlignThresholdMs;
  });
}

std::string alignFootnote(bool micAlignmentActive, double roomWidthM) {
  if (micAlignmentActive) {
    return "Mic-measured alignment active \u2014 the drawn layout is advisory. Re-run Calibrate after moving speakers.";
  }
  return "Drawn layout \u00b7 room \u2248 " + Text::format("%.1f m wide \u2014 scrub on the stage", roomWidthM);
}

std::string distanceText(double metres) { return Text::format("%.1f m", metres); }
std::string delayDisplay(double ms) { return Text::format("%+.1f ms", ms); }
std::string delayAccessibleValue(double ms) { return Text::format("%.1f milliseconds", ms); }

MiniBar miniBar(double width, double suggestedMs, double appliedMs) {
  // The tick stops at the right edge for suggestions beyond the 30 ms scale. With width 60,
  // applied 15 and suggested 45, the bar is 30 wide and the tick sits at 60.
  return MiniBar{std::max(width * appliedMs / kDelayScaleMs, 2.0),
                 width * std::min(suggestedMs, kDelayScaleMs) / kDelayScaleMs};
}

// ---- provenance tag ----

std::string provenanceHelp(std::string_view word, const std::optional<CalSource>& source) {
  if (word == kMicWord) {
    // The source is consulted only for the mic word; without one, the general mic sentence is
    // used.
    if (source && source->kind == CalSource::Kind::phone) {
      return "Measured by Calibrate \u2014 the phone at the seat was the microphone";
    }
    return "Mic-measured by Calibrate";
  }
  if (word == kSelfWord) return "Self-timed by the node \u2014 run Calibrate for mic truth";
  return "Estimated from the latency the audio system reports \u2014 run Calibrate for mic truth";
}

// ---- calibration ----

bool calibrationStale(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point date) {
  // Counted in fractional seconds, so exactly 7 days is still fresh. A calibration date later than
  // now gives a negative age and is fresh too.
  return std::chrono::duration<double>(now - date).count() > kFreshLimitS;
}

std::string_view freshnessWord(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point date) {
  return calibrationStale(now, date) ? kRerunSuggested : kFresh;
}

std::optional<double> usableMargin(std::optional<double> marginMs) {
  // 2^63 is the first double past the 64-bit range; −2^63 itself still fits.
  constexpr double kLimit = 9223372036854775808.0;
  // arrivalHelp casts the margin to long long, which is undefined for NaN, infinity or a value out
  // of range, so such margins are treated as absent.
  if (!marginMs || !std::isfinite(*marginMs) || *marginMs >= kLimit || *marginMs < -kLimit) return std::nullopt;
  return marginMs;
}

std::string arrivalText(double ms, std::optional<double> marginMs) {
  std::string text = Text::format("%.1f ms", ms);
  if (auto margin = usableMargin(marginMs)) text += Text::format(" (+%.0f)", *margin);
  return text;
}

std::string arrivalHelp(std::optional<double> marginMs) {
  const auto margin = usableMargin(marginMs);
  if (!margin) return "As measured.";
  // The cast drops the fraction: a margin of 12.7 reads as +12.
  return "As measured, with the +" + std::to_string(static_cast<long long>(*margin)) +
         " ms jitter margin its chirp carried; the array reads it at the margin in force.";
}

// ---- bass and target ----

bool hasSub(const SpeakerDevice& device) {
  return std::any_of(device.chans.begin(), device.chans.end(),
                     [](const ChannelState& c) { return c.roles.contains(Role::SUB); });
}

std::optional<std::string> bassShareText(const SpeakerDevice& device,
                                         const std::vector<AppStoreRules::PlayingNowRow>& playing) {
  if (!hasSub(device)) return std::nullopt;
  for (const auto& row : playing) {
    // The first SUB row wins; later ones are ignored.
    if (row.code == "SUB") return "bass " + row.share;
  }
  return std::nullopt;
}

std::string xoverDisplay(double hz) { return Text::format("%.0f Hz", hz); }
std::string xoverAccessibleLabel(const std::string& name) { return "Crossover, " + name; }
std::string xoverAccessibleValue(double hz) { return Text::format("%.0f hertz", hz); }

std::string targetLabel(std::string_view target) {
  std::string label(target);
  // Only ASCII a to z is changed, independent of the locale; an empty target stays empty.
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = char(label[0] - 'a' + 'A');
  return label;
}

// ---- adjust ----

CardFacts cardFacts(DSPKey key) {
  switch (key) {
    case DSPKey::loud:
      return {"Loudness", "perceived level", 0, 1.5, 1.0};
    case DSPKey::bass:
      return {"Bass", "bass-to-sub level", 0, 1.5, 0.7};
    case DSPKey::exciter:
      return {"Exciter", "psychoacoustic bass", 0, 1.0, 0.5};
    case DSPKey::bleed:
    // A key without its own case gets Bleed's facts. Every range returned here has hi above lo,
    // which fillFraction relies on when it divides by the span.
    default:
      return {"Bleed", "cross-feed into array", 0, 1.0, 0.0};
  }
}

bool adjustStartsOpen(std::optional<bool> saved) { return saved.value_or(true); }

std::string cardHelp(DSPKey key) {
  return std::string(cardFacts(key).caption) + " \u00b7 drag to set \u00b7 double-click resets";
}

double fillFraction(DSPKey key, double value) {
  const CardFacts setup = cardFacts(key);
  // Pinning first keeps the result within 0 to 1. For bass, 0.75 in the range 0 to 1.5 gives 0.5,
  // and 2.0 gives 1.
  return (std::min(std::max(value, setup.lo), setup.hi) - setup.lo) / (setup.hi - setup.lo);
}

double fillWidth(double width, double fraction) { return std::max(width * fraction, kFillMinWidth); }

double dragValue(DSPKey key, double pointerX, double width, std::optional<double> drawnFraction, bool fine) {
  const CardFacts setup = cardFacts(key);
  // A card with no width yet counts as pointer position 0, which avoids dividing by zero.
  double x = width > 0 ? pointerX / width : 0;
  // Fine mode scales the distance from the drawn fill edge: drawn at 0.5 with the pointer at 0.8
  // gives 0.5 + 0.3 * 0.2 = 0.56, or 0.84 on the loudness card. Without a drawn fraction the
  // modifier has no effect.
  if (drawnFraction && fine) x = *drawnFraction + (x - *drawnFraction) * kFineFactor;
  // Clamped after the fine scaling, since a pointer dragged past the card's edge can still land
  // outside 0 to 1.
  x = std::clamp(x, 0.0, 1.0);
  return setup.lo + x * (setup.hi - setup.lo);
}

AccessibleStep accessibleStep(DSPKey key, std::optional<double> linkedValue) {
  const CardFacts setup = cardFacts(key);
  const double span = setup.hi - setup.lo;
  // For bass the step is 1.5 * 0.05 = 0.075, and a mixed selection starts from 0.75. The base
  // itself isn't pinned to the range here.
  return AccessibleStep{linkedValue.value_or(setup.lo + span * 0.5), span * 0.05, setup.lo, setup.hi};
}

}  // namespace TuneInspectorRules
