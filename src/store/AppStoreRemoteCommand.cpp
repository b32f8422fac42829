// The phone commands of the web remote and the guest volume ceiling. Every command checks its
// arguments and what applies now before it touches anything, then changes the store through
// the same setters, hooks and members the window's controls use.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <string_view>

#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "store/rules/RemoteArgs.hpp"

namespace {

constexpr std::array<std::string_view, 5> kTransportOps = {"playpause", "next", "prev", "shuffle", "repeat"};

// A lag or margin for the store's setters, which take an int: the node list clamps both far
// inside this range, so saturating keeps the meaning of any 64-bit value.
std::optional<int> saturatedInt(std::optional<int64_t> ms) {
  if (!ms) return std::nullopt;
  return static_cast<int>(std::clamp<int64_t>(*ms, INT_MIN, INT_MAX));
}

// A value on a 0 … 1 scale; not-a-number has no place on it.
std::optional<double> unitValue(std::optional<double> v) {
  if (!v || std::isnan(*v)) return std::nullopt;
  return std::clamp(*v, 0.0, 1.0);
}

}  // namespace

void AppStore::remoteMaxVolumeDidChange(const double&) { Settings::standard().setDouble("remote.maxvol", remoteMaxVolume); }

bool AppStore::remoteCommand(const std::string& op, const nlohmann::json& object) {
  using namespace RemoteArgs;
  const auto listed = [this](const std::optional<std::string>& id) { return id && indexOf(*id).has_value(); };
  // The configured node named by a non-empty "id".
  const auto configuredNode = [&]() -> std::optional<NetNode::Entry> {
    const auto id = text(object, "id");
    if (!id || id->empty()) return std::nullopt;
    return NetNode::entry(*id);
  };

  if (std::find(kTransportOps.begin(), kTransportOps.end(), op) != kTransportOps.end()) {
    if (!nowControllable) return false;
    playerCommand(op);
    return true;
  }
  if (op == "master") {
    const auto v = number(object, "v");
    if (!v || std::isnan(*v)) return false;
    // The ceiling is applied as stored; the result stays on the master's own 0 … 1 scale even
    // when a hand-edited ceiling lies outside it.
    master.set(std::clamp(std::min(std::max(*v, 0.0), remoteMaxVolume.get()), 0.0, 1.0));
    return true;
  }
  if (op == "dialog") {
    const auto v = unitValue(number(object, "v"));
    if (!v) return false;
    dialogEnhance.set(*v);
    return true;
  }
  if (op == "separation") {
    const auto v = unitValue(number(object, "v"));
    if (!v || engine->sourceMode().starts_with("discrete")) return false;
    separation.set(*v);
    return true;
  }
  if (op == "preset") {
    const auto name = text(object, "name");
    const auto preset = name ? fromRaw<Preset>(*name) : std::nullopt;
    if (!preset) return false;
    applyPresetToArray(*preset);
    return true;
  }
  if (op == "mute") {
    const auto id = text(object, "id");
    if (!listed(id)) return false;
    toggleMute(*id);
    return true;
  }
  if (op == "trim") {
    const auto id = text(object, "id");
    const auto delta = number(object, "delta");
    if (!listed(id) || !delta || std::isnan(*delta)) return false;
    // A copy: every setTrim rewrites the list. setTrim clamps each sum to the trim range.
    const std::vector<ChannelState> chans = speakers.get()[*indexOf(*id)].chans;
    for (const ChannelState& c : chans) {
      if (!c.roles.empty()) setTrim(*id, c.id, c.trim + *delta);
    }
    return true;
  }
  if (op == "leveler") {
    levelerOn.set(boolean(object, "on").value_or(!levelerOn));
    return true;
  }
  if (op == "videomode") {
    if (task.get()) return false;
    videoMode.set(boolean(object, "on").value_or(!videoMode));
    return true;
  }
  if (op == "mixlaw") {
    additiveMix.set(boolean(object, "additive").value_or(!additiveMix));
    return true;
  }
  if (op == "lipsync") {
    const auto ms = number(object, "ms");
    if (!ms || std::isnan(*ms)) return false;
    lipsyncTrimMs.set(*ms);
    return true;
  }
  if (op == "sceneadmit" || op == "scenedismiss") {
    const auto id = text(object, "id");
    if (!id || !sceneNewcomerIDs().contains(*id)) return false;
    op == "sceneadmit" ? sceneAdmit(*id) : sceneDismiss(*id);
    return true;
  }
  if (op == "linkadmit" || op == "linkdismiss") {
    const auto id = text(object, "id");
    if (!id || !linkHeldIDs().contains(*id)) return false;
    op == "linkadmit" ? linkAdmit(*id) : linkDismiss(*id);
    return true;
  }
  if (op == "nodeforget") {
    const auto id = text(object, "id");
    if (!id || id->empty()) return false;
    return nodeForget(*id);
  }
  if (op == "zone") {
    const auto entry = configuredNode();
    const WholeMs lag = wholeMs(object, "lag_ms");
    if (!entry || !lag.usable) return false;
    setZone(entry->uid, boolean(object, "on").value_or(!entry->zone), saturatedInt(lag.ms), boolean(object, "full"));
    return true;
  }
  if (op == "jitter") {
    const auto entry = configuredNode();
    const WholeMs ms = wholeMs(object, "ms");
    if (!entry || !ms.usable) return false;
    setJitter(entry->uid, saturatedInt(ms.ms));
    return true;
  }
  if (op == "wholehome") {
    wholeHome.set(boolean(object, "on").value_or(!wholeHome));
    return true;
  }
  if (op == "startstop") {
    // Follows what the state document shows: a playing array stops; one shown as not playing
    // starts, also when the store still holds an array that an outage interrupted or that lost
    // every speaker (that one is started afresh, never stopped by this command).
    if (arrayPlays()) {
      startStop();
      return true;
    }
    if (!canStart()) return false;
    if (live) stopEngine(true);
    startStop();
    return true;
  }
  return false;
}
