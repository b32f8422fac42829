/*
 * Works out what the chain strip shows: the leading source item, the chips' texts, the node link's
 * health and the moving highlight. linkHealth boils the nodes' telemetry down to one verdict, and
 * that verdict then sets the highlight's speed and whether it shows at all. Nothing is kept
 * between calls; the caller passes in the state and the time.
 */
#include "uilogic/ChainStripRules.hpp"

#include <algorithm>
#include <cmath>

namespace ChainStripRules {

namespace {
constexpr std::string_view kDiscreteWord = "discrete ";
}

std::string sourceDetail(bool tapPresent, bool live, bool audioSystemGone) {
  if (audioSystemGone) return std::string(kAudioSystemAway);
  if (!tapPresent) return "system audio not connected";
  return live ? "system audio" : "waiting";
}

SourceItem sourceItem(bool tapPresent, PermissionProbe::MicAuthorization microphone, bool live,
                      bool audioSystemGone) {
  using Mic = PermissionProbe::MicAuthorization;
  // Starts as a chip, so the chip paths fill in only the detail and the problem paths must set
  // kind as well.
  SourceItem item;
  if (audioSystemGone) {
    item.detail = sourceDetail(tapPresent, live, true);
    return item;
  }
  if (!tapPresent) {
    item.kind = SourceItem::Kind::tapMissing;
    item.title = kTapMissingTitle;
    item.help = kTapMissingHelp;
    item.accessibleName = kTapMissingName;
    return item;
  }
  // While live, a refused microphone doesn't replace the chip.
  if ((microphone == Mic::restricted || microphone == Mic::denied) && !live) {
    item.kind = SourceItem::Kind::microphoneOff;
    item.title = kMicOffTitle;
    item.help = kMicOffHelp;
    item.accessibleName = kMicOffName;
    return item;
  }
  item.detail = sourceDetail(tapPresent, live);
  return item;
}

std::string formatCode(std::string_view sourceMode) {
  if (!isDiscrete(sourceMode)) return "2.0";
  std::string code;
  code.reserve(sourceMode.size());
  for (std::size_t i = 0; i < sourceMode.size();) {
    // Near the end substr returns a shorter piece, which can't match, so no bounds check is
    // needed. "discrete 5.1" skips nine characters and yields "5.1".
    if (sourceMode.substr(i, kDiscreteWord.size()) == kDiscreteWord) {
      i += kDiscreteWord.size();
    } else {
      code += sourceMode[i++];
    }
  }
  return code;
}

std::string_view formatKind(bool discrete) { return discrete ? "Discrete" : "Stereo"; }

std::string formatChipDetail(const std::string& formatDetail, const std::string& transportSuffix, bool compact) {
  return compact ? formatDetail : formatDetail + transportSuffix;
}

std::string roomDetail(bool live, bool compact, const std::string& regimeChip, const std::string& syncCompact) {
  if (!live) return std::string(kStopped);
  return compact ? syncCompact : regimeChip;
}

std::optional<std::string> roomFullDetail(bool live, const std::string& regime) {
  if (!live) return std::nullopt;
  return regime;
}

AppStore::LinkHealth linkHealth(bool live, bool nodeMemberRouted, std::size_t nodeCount,
                                const std::function<NetNodeTelemetry(std::size_t)>& telemetryAt) {
  using H = AppStore::LinkHealth;
  // Returns before telemetryAt is called, so a stopped array reads no telemetry.
  if (!live || !nodeMemberRouted) return H::clean;
  bool healing = false;
  for (std::size_t i = 0; i < nodeCount; ++i) {
    const NetNodeTelemetry t = telemetryAt(i);
    // Exactly 480 is not yet wounded. Healed frames are only noted, not returned at once, because
    // a later node may still be wounded.
    if (t.recentUnhealedFrames > kWoundedUnhealedFrames) return H::wounded;
    if (t.recentHealedFrames > 0) healing = true;
  }
  return healing ? H::healing : H::clean;
}

AppStore::LinkHealth linkHealth(bool live, bool nodeMemberRouted, const std::vector<NetNodeTelemetry>& telemetry) {
  return linkHealth(live, nodeMemberRouted, telemetry.size(), [&telemetry](std::size_t i) { return telemetry[i]; });
}

double highlightPeriod(AppStore::LinkHealth health) {
  return health == AppStore::LinkHealth::healing ? kHealingPeriod : kFlowPeriod;
}

double highlightOffset(double width, double time, AppStore::LinkHealth health) {
  const double w = std::max(width, 1.0);
  const double ratio = time / highlightPeriod(health);
  // Subtracting the floor keeps the phase from 0 up to 1, for negative times too.
  const double phase = ratio - std::floor(ratio);
  const double band = kHighlightFraction * w;
  // Runs from -band to w, so the highlight lies just outside the link at both ends of a pass. With
  // width 100, healing and time 0.55, the phase is 0.5, the band 45 and the offset 27.5.
  return (w + band) * phase - band;
}

bool showsHighlight(bool flowing, AppStore::LinkHealth health, bool reduceMotion) {
  return flowing && health != AppStore::LinkHealth::wounded && !reduceMotion;
}

}  // namespace ChainStripRules
