// RealAudioEngine's tap-layout negotiation: reads the tap's channel layout, decides whether to
// write one of the engine's layouts into it (an own tap with a useless or bed-only layout, or
// the user's pick), reads it back and derives the map the render plan finds the surround
// channels with; the whole negotiation ends as one report and one lifecycle line. Main thread.
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "model/LifecycleNote.hpp"
#include "model/TapInstaller.hpp"
#include "platform/Settings.hpp"

namespace {

// Fewer tap channels carry no surround bed.
constexpr int kMinBedChannels = 6;

// One read of the tap's layout in a scope.
struct LayoutRead {
  // Stays false when the scope gives no layout at all, which the useless test below keeps apart
  // from a layout that is there but yields no map.
  bool present = false;
  uint32_t tag = 0;
  std::vector<uint32_t> labels;
  // Empty for a bitmap tag, for a tag without known labels, and whenever the labels give no map.
  std::optional<TapMap> map;
  std::string name = "no layout property";
};

// Labels reach the map by the tag: described channels use the layout's own labels, a predefined
// tag is looked up, and a bitmap is left without a map.
LayoutRead readLayout(AudioDeviceId tap, AudioScope scope) {
  LayoutRead r;
  auto layout = RealEngineHAL::preferredLayout(tap, scope);
  if (!layout) return r;
  r.present = true;
  r.tag = layout->tag;
  r.labels = layout->labels;
  if (r.tag == LayoutTag::channelDescriptions) {
    r.map = TapMap::from(r.labels);
  } else if (r.tag != LayoutTag::channelBitmap) {
    if (auto labels = TapLayouts::labelsForTag(r.tag)) r.map = TapMap::from(*labels);
  }
  r.name = TapLayouts::name(r.tag, r.labels);
  return r;
}

// The declared labels' map of a layout for this many channels; none when it has none.
std::optional<TapMap> declaredMap(TapLayout layout, int channels) {
  auto labels = declaredLabels(layout, channels);
  return labels ? TapMap::from(*labels) : std::nullopt;
}

}  // namespace

void RealAudioEngine::resolveTapLayout(AudioDeviceId tapID, int channels) {
  // 1.
  TapLayoutReport report;
  report.channels = channels;
  const LayoutRead first = readLayout(tapID, AudioScope::output);
  // 2.
  if (channels < kMinBedChannels) {
    report.outcome = TapLayoutReport::Outcome::narrow;
    report.readBack = first.name;
    report.map = std::to_string(channels) + "-channel tap, stereo only";
    // Below six channels the negotiation ends here, before any write: a 2-channel tap reports
    // "2-channel tap, stereo only" and takes the legacy map.
    setTapState(TapMap::legacy714, report, tapID);
    LifecycleNote::write(report.line());
    return;
  }
  // 3.
  const bool own = TapInstaller::isOwnTap(RealEngineHAL::stringProp(tapID, RealEngineHAL::TextProperty::name),
                                          RealEngineHAL::stringProp(tapID, RealEngineHAL::TextProperty::uid));
  report.thirdParty = !own;
  // 4.
  const auto userChoice = persistedTapLayout();
  std::optional<std::string> persisted;
  if (userChoice) persisted = std::string(toRaw(*userChoice));
  const auto request = TapLayouts::choice(channels, persisted);
  // 5.
  const bool bedOnly = !first.map || (!first.map->hasRears() && !first.map->hasWides() &&
                                      first.map->topCountLeft() + first.map->topCountRight() == 0);
  // 6.
  bool ours = false;
  // The stored choice alone proves nothing, since the tap's layout may have changed since; it
  // counts as ours only while its map for this channel count equals the one just read.
  if (auto written = writtenTapLayout()) {
    auto map = declaredMap(*written, channels);
    ours = map && map == first.map;
  }
  report.ours = ours;
  // 7.
  bool reason = false;
  // A missing layout property is not useless: with present false and no map, reason stays false,
  // and only the user's pick can lead to a write.
  const bool useless = first.present && ((first.tag == LayoutTag::channelDescriptions &&
                                          (first.labels.empty() || TapMap::isIdentityTable(first.labels))) ||
                                         (first.tag != LayoutTag::channelDescriptions && !first.map));
  if (useless) {
    reason = own;
  } else if (first.map && own) {
    // A readable map is replaced only on an own tap, when it has no rears, wides or tops, or when
    // it came from an earlier write and the request may have changed since.
    reason = bedOnly || ours;
  }
  // 8-10.
  LayoutRead final = first;
  std::optional<std::vector<uint32_t>> labels;
  // The user's pick passes without a reason, so it also reaches third-party taps; labels stay
  // empty when the layout has none for this channel count.
  if (request && (userChoice || reason)) labels = declaredLabels(*request, channels);
  if (!labels) {
    report.outcome = TapLayoutReport::Outcome::kept;
  } else {
    report.requested = request;
    const auto target = TapMap::from(*labels);
    // Maps are compared, not tags or names, so a tap that already places its channels as wanted is
    // not written again.
    if (first.map == target) {
      report.outcome = TapLayoutReport::Outcome::declared;
    } else {
      report.replaced = first.name;
      // The output scope's status decides writeOK, while a failure in the input scope is only
      // logged.
      const AudioStatus outStatus = RealEngineHAL::setPreferredLayout(tapID, AudioScope::output, *labels);
      const AudioStatus inStatus = RealEngineHAL::setPreferredLayout(tapID, AudioScope::input, *labels);
      report.writeOK = outStatus == AudioError::ok;
      if (inStatus != AudioError::ok) {
        LifecycleNote::write("tap layout: input-scope write status " + std::to_string(inStatus) + " (informational)");
      }
      // The read-back decides, not the status: a matching map counts as declared even if the write
      // returned an error.
      final = readLayout(tapID, AudioScope::output);
      if (final.map == target) {
        report.outcome = TapLayoutReport::Outcome::declared;
        // Stored only after the read-back matched, so a refused or ignored write is not remembered
        // as the engine's own.
        Settings::standard().setString("tap.layout.written", std::string(toRaw(*request)));
      } else {
        // writeOK was set just above on this path, so reading it is valid here.
        report.outcome = *report.writeOK ? TapLayoutReport::Outcome::didNotTake : TapLayoutReport::Outcome::refused;
      }
    }
  }
  // 11.
  report.readBack = final.name;
  // The plan needs a map in every case, so the legacy one stands in when the last read gave none.
  TapMap inForce = TapMap::legacy714;
  if (final.map) {
    inForce = *final.map;
  } else if (report.outcome == TapLayoutReport::Outcome::kept) {
    // Only kept becomes unreadable; a refused or ineffective write keeps its own outcome, which
    // says more about the cause.
    report.outcome = TapLayoutReport::Outcome::unreadable;
  }
  // 12.
  report.map = inForce.summary();
  report.unread.clear();
  report.unreadLabels.clear();
  for (const auto& [channel, label] : TapMap::unreadChannels(final.labels, inForce)) {
    // Both lists grow together, so the same index names a channel and its label.
    report.unread.push_back(channel);
    report.unreadLabels.push_back(label);
  }
  // 13.
  setTapState(inForce, report, tapID);
  LifecycleNote::write(report.line());
}
