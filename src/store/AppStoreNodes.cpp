// Node membership settings: zones and their lags, jitter margins, forgetting a node, the
// whole-home switch and its step, and the two sentences the Tune inspector shows for a node.
#include <algorithm>
#include <cmath>

#include "engine/RealAudioEngine.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/link/Transport.hpp"
#include "nodes/hello/Hello.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Zone.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "store/AppStore.hpp"
#include "store/rules/StageLayout.hpp"

namespace {

constexpr char kWholeHomeKey[] = "zones.wholehome";
// Stands in as the lag setting in zoneSentence when the uid has no list entry, so its clamp check
// still has a number to compare with.
constexpr int kEntrylessZoneLagMs = 400;

// The margin in force: the live sender's, else the node list's.
int marginInForce(const std::string& uid, const NetNode::ProbeFacts& facts) {
  // A live sender can still run on the margin it had before a list change, so this may differ from
  // NetNode::jitterMarginMs for a while. setJitter and jitterSentence compare the two to tell a
  // pending change from a settled one.
  const NetNodeSender::Margin margin = NetNodeSender::jitterMarginMs(uid);
  return margin.live ? margin.ms : NetNode::jitterMarginMs(uid, facts);
}

std::string refusal(const NetNode::ListChange& change) { return change.sentence + "."; }

}  // namespace

// The speaker's own name wins, then the list entry's, then the uid without its first four
// characters, so "net:abc" reads "abc" and a uid of four bytes or fewer gives an empty string. An
// 18-character speaker name stays whole; from 19 on it is cut and gets an ellipsis. A name from
// the list entry is not shortened.
std::string AppStore::nodeDisplayName(const std::string& uid) const {
  for (const auto& d : speakers.get()) {
    if (d.id != uid) continue;
    if (Text::characterCount(d.name) >= 19) return Text::truncate(d.name, 16) + "…";
    return d.name;
  }
  if (auto entry = NetNode::entry(uid)) return entry->name;
  return uid.size() > 4 ? uid.substr(4) : std::string();
}

int AppStore::wholeHomeStepMs() const { return wholeHomeStepMs(wholeHome); }

// Takes the switch as a parameter so that wholeHomeDidChange can also ask what the step was under
// the old value. Lost and unrouted zones are left out, so a zone that cannot play does not hold
// the array back.
int AppStore::wholeHomeStepMs(bool on) const {
  std::vector<int> lags;
  for (const auto& d : speakers.get()) {
    if (d.isRouted() && d.status != DeviceStatus::lost && NetNode::isZone(d.id)) {
      lags.push_back(RealAudioEngine::zoneLagInForce(d.id));
    }
  }
  return NetNode::wholeHomeStepMs(on, videoMode, lags);
}

bool AppStore::canRestartArray() const { return live && !task->has_value() && discovery->tapPresent(); }

void AppStore::restartArray() {
  stopEngine(true);
  startStop();
}

// Runs with the new value already in wholeHome and the previous one in old. The value is saved
// before any restart is considered, so it is kept even when the step can only apply at the next
// start.
void AppStore::wholeHomeDidChange(const bool& old) {
  if (old == wholeHome) return;
  if (wholeHome && videoMode) {
    showToast("Whole-home step needs video mode off — the array keeps its own timing for the picture.");
    // Set back through the same setter; that run writes off and says so, but restarts nothing:
    // the step never changed, and a restart would cut the film's sound.
    wholeHomeRefused_ = true;
    wholeHome.set(false);
    wholeHomeRefused_ = false;
    // The nested run has stored the off value by now. Leaving here keeps the refused on value out
    // of the settings.
    return;
  }
  Settings::standard().setBool(kWholeHomeKey, wholeHome);
  const int step = wholeHomeStepMs();
  // Without a zone the step is 0 either way: nothing to restart for (a restart silences every
  // speaker for a moment).
  const bool stepChanged = step != wholeHomeStepMs(old);
  if (!wholeHomeRefused_ && !stepChanged && canRestartArray()) {
    showToast(wholeHome ? "Whole-home step on — no zone plays, so the array keeps its timing."
                        : "Whole-home step off — no zone played, so the array keeps its timing.");
    return;
  }
  if (!wholeHomeRefused_ && canRestartArray()) {
    restartArray();
    showToast(wholeHome ? "Whole-home step +" + std::to_string(step) +
                              " ms — restarting the array to delay it to the farthest zone…"
                        : "Whole-home step off — restarting the array at its own timing…");
    return;
  }
  // Reached when the array cannot be restarted now, and by the nested run of a refusal, which
  // skips both restart branches because wholeHomeRefused_ is set.
  showToast(wholeHome ? "Whole-home step +" + std::to_string(step) + " ms — applies at the next start."
                      : "Whole-home step off — applies at the next start.");
}

// Shared gate of setZone and setJitter: it shows the reason itself, so a caller just returns on an
// empty result. The entry is a copy taken before the change, which lets setZone compare the
// requested state with the old zone flag. The text in what opens a sentence and must be plural, as
// in "Zone changes".
std::optional<NetNode::Entry> AppStore::editableNode(const std::string& uid, const std::string& what) {
  if (task->has_value()) {
    showToast(what + " wait for the running task to finish.");
    return std::nullopt;
  }
  auto entry = NetNode::entry(uid);
  if (!entry) showToast(nodeDisplayName(uid) + " is not in the node list.");
  return entry;
}

// Two routes lead through here. A routed node that already is a zone gets a lag or tier change and
// keeps its place and roles. Everything else takes the full change, including turning on a zone
// that has no roles yet, which then gets them.
void AppStore::setZone(const std::string& requestedUID, bool on, std::optional<int> lagMs, std::optional<bool> full) {
  auto entry = editableNode(requestedUID, "Zone changes");
  if (!entry) return;
  const std::string uid = entry->uid;
  if (NetNode::isPrimary(uid)) {
    showToast(entry->name + " is the Pi node — the array’s anchor is never a zone.");
    return;
  }
  auto index = indexOf(uid);
  const bool routed = index && speakers->at(*index).isRouted();
  // Must be read before NetNode::setZone, because the zone lags feed the step and the old value
  // could not be worked out afterwards.
  const int stepBefore = wholeHomeStepMs();
  const std::string name = nodeDisplayName(uid);
  std::optional<int64_t> lag = lagMs ? std::optional<int64_t>(*lagMs) : std::nullopt;

  if (!on && !entry->zone) return;
  if (on && entry->zone && routed) {
    // A lag or tier change of a playing zone.
    NetNode::ListChange change = NetNode::setZone(uid, true, lag, full);
    if (change.kind == NetNode::ListChange::Kind::refused) {
      showToast(refusal(change));
      return;
    }
    saveDevice(uid);
    const int stepAfter = wholeHomeStepMs();
    const int zoneLag = NetNode::zoneLagMs(uid, NetNodeProbe::forNode(uid)->facts());
    // editableNode has already turned away a running task, so these tests match canRestartArray.
    // If a new lag moves the step from 400 to 600 ms, the whole array has to restart; if the step
    // stays, telling the engine about this one node is enough.
    if (live && stepAfter != stepBefore && discovery->tapPresent()) {
      restartArray();
      showToast(name + " lag " + std::to_string(zoneLag) + " ms — the whole-home step moved to +" +
                std::to_string(stepAfter) + " ms; restarting the array…");
      pushEngineState(false);
    } else if (live) {
      engine->nodeZoneChanged(uid);
      pushEngineState(false);
    } else {
      std::string text = name + ": zone lag " + std::to_string(zoneLag) + " ms";
      if (full) text += *full ? ", full tier" : ", light tier";
      showToast(text + " — applies when it plays.");
      pushEngineState(false);
    }
    return;
  }
  // Stands before NetNode::setZone so that a refusal leaves the node list untouched. An unrouted
  // node passes, since no sound of its own would be cut.
  if (on != entry->zone && live && routed && videoMode) {
    showToast("Zone changes for a playing speaker wait for video mode to end — the film's sound would cut.");
    return;
  }

  // The full change: becoming a zone (also again) or an array member.
  NetNode::ListChange change = NetNode::setZone(uid, on, lag, full);
  if (change.kind == NetNode::ListChange::Kind::refused) {
    showToast(refusal(change));
    return;
  }
  // Comes after the refusal check, so a refused change leaves no undo step, and before the roles
  // and position are altered below.
  pushUndo("zone");
  if (index) {
    speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      SpeakerDevice& d = list[*index];
      // A node without roles would stay silent as a zone, so it gets a stereo pair: L and R on its
      // first two channels, or both on a single one. Roles that are already set are kept, and
      // leaving the zone state does not remove them.
      if (on && !d.isRouted()) {
        if (d.chans.size() >= 2) {
          d.chans[0].roles = RoleSet{Role::L};
          d.chans[1].roles = RoleSet{Role::R};
        } else if (d.chans.size() == 1) {
          d.chans[0].roles = RoleSet{Role::L, Role::R};
        }
      }
      // Leaves the lambda only: a speaker placed by hand keeps its spot, but its status and
      // settings are still updated below.
      if (d.userPlaced) return;
      std::vector<StageLayout::Point> occupied;
      // The node's own old position is skipped, so it does not block the spot the node may be
      // given.
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != *index) occupied.push_back({list[i].x, list[i].y});
      }
      StageLayout::Point at;
      if (on) {
        at = StageLayout::zonePosition(StageLayout::firstFreeZone(occupied));
      } else {
        // Translates positions back to slot numbers, trying slots 0 to 63. A speaker 0.01 off a
        // slot on one axis marks it as used; one 0.03 off does not match that slot and counts
        // through its point in occupied alone.
        std::set<int> used;
        for (const auto& p : occupied) {
          for (int slot = 0; slot < 64; ++slot) {
            const StageLayout::Point s = StageLayout::position(slot);
            if (std::abs(p.x - s.x) < 0.02 && std::abs(p.y - s.y) < 0.02) {
              used.insert(slot);
              break;
            }
          }
        }
        at = StageLayout::position(StageLayout::firstFree(used, occupied));
      }
      d.x = at.x;
      d.y = at.y;
    });
    recomputeStatus(*index);
    saveDevice(uid);
  }
  applyAutoArm();
  autoPlace();
  pushEngineState(false);
  if (on) {
    // Reports the lag in force, not the requested one, because the setting can be clamped;
    // zoneSentence explains the difference to the user.
    const int inForce = RealAudioEngine::zoneLagInForce(uid);
    showToast(name + " is a zone — it plays " + std::to_string(inForce) +
                  " ms behind the array (light tier unless you pick 24-bit); music only, not for video.",
              "zone", uid, {{"lag_ms", inForce}});
  } else {
    showToast(name + " is back to an array member — it is timed with the array again.", "zone", uid);
  }
  // routed is the state before the change: a speaker that was already playing needs the array
  // restarted to switch its timing. A node that had no roles before goes the other way, as does a
  // routed one when no restart is possible.
  if (routed && canRestartArray()) {
    restartArray();
  } else {
    restartToAdmitNewMembers();
  }
}

void AppStore::setJitter(const std::string& requestedUID, std::optional<int> ms) {
  auto entry = editableNode(requestedUID, "Jitter margin changes");
  if (!entry) return;
  const std::string uid = entry->uid;
  const NetNode::ProbeFacts facts = NetNodeProbe::forNode(uid)->facts();
  // Read before the list changes, since this is the margin the sound is using and the one the new
  // value is compared with.
  const int before = marginInForce(uid, facts);
  NetNode::ListChange change = NetNode::setJitter(uid, ms ? std::optional<int64_t>(*ms) : std::nullopt);
  if (change.kind == NetNode::ListChange::Kind::refused) {
    showToast(refusal(change));
    return;
  }
  bool routed = false;
  if (auto index = indexOf(uid)) {
    saveDevice(uid);
    routed = speakers->at(*index).isRouted();
  }
  const std::string name = nodeDisplayName(uid);
  // Taken from the list and not through marginInForce, because a live sender may still report the
  // old margin here.
  const int after = NetNode::jitterMarginMs(uid, facts);
  // The engine is told only when a playing node's margin really moves. With 40 ms in force,
  // setting 40 ms by hand changes the entry but not the timing, so just a toast follows, without
  // the "applies when it plays" ending.
  if (live && routed && after != before) {
    engine->nodeJitterChanged(uid, ms ? "margin set to " + std::to_string(std::clamp(*ms, 0, NetNode::kMaxJitterMarginMs)) + " ms"
                                      : "margin automatic again");
  } else {
    std::string text = name + ": jitter margin ";
    text += ms ? std::to_string(after) + " ms" : "automatic (" + std::to_string(after) + " ms)";
    if (!(live && routed)) text += " — applies when it plays";
    showToast(text + ".");
  }
  pushEngineState(false);
}

bool AppStore::nodeForget(const std::string& requestedUID) {
  const std::string uid = NetNode::canonicalUID(requestedUID);
  // Looked up before the entry is removed; afterwards a node without a speaker row would be left
  // with its bare uid in the messages.
  const std::string name = nodeDisplayName(uid);
  const NetNode::ForgetResult result = NetNode::forget(uid);
  if (!result.ok) {
    showToast(result.message + ".", "failure");
    return false;
  }
  helloAt.erase(uid);
  forgottenNodes.insert(uid);
  if (linkHold->count(uid)) linkHold.mutate([&](RoleCodesMap& holds) { holds.erase(uid); });
  if (auto index = indexOf(uid)) {
    // Must be read before the roles are cleared, because a speaker without roles no longer counts
    // as routed.
    const bool wasRouted = speakers->at(*index).isRouted();
    speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      for (auto& c : list[*index].chans) c.roles = RoleSet{};
    });
    saveDevice(uid);
    if (selected->count(uid)) selected.mutate([&](IdSet& ids) { ids.erase(uid); });
    refreshDevices();
    if (wasRouted) {
      pushEngineState(false);
      // Forgetting the last routed speaker leaves the array nothing to play on, so the engine
      // stops.
      if (live && routedCount() == 0) stopEngine(false);
    }
  } else {
    refreshDevices();
  }
  deathNote("forget " + uid + ": " + result.message);
  // A successful forget can leave an entry behind. Its sender is then kept and the result's own
  // message is shown in place of the pairing hint.
  if (NetNode::entry(uid)) {
    showToast(result.message + ".");
  } else {
    // Gone from the list for good: its sender goes too (a pairing again makes a new one).
    NetNodeSender::forget(uid);
    showToast(name + " forgotten: it left the array and this computer’s list — pair it again to bring it back.");
  }
  return true;
}

// Sets three margins side by side: the setting, what the list allows of it, and what is in force.
// With a manual setting of 200, an allowed 150 and 40 in force, the text says set to 200, changing
// to 150 at the next check, and clamped to 150 by the ring.
std::string AppStore::jitterSentence(const std::string& uid) const {
  const NetNode::ProbeFacts facts = NetNodeProbe::forNode(uid)->facts();
  const int inForce = marginInForce(uid, facts);
  const int margin = NetNode::jitterMarginMs(uid, facts);
  const int setting = NetNode::jitterSettingMs(uid, facts);
  const auto transport = NetNode::linkTransport(uid, facts);
  auto entry = NetNode::entry(uid);
  std::string text;
  if (entry && entry->jitterMs) {
    text = "Set to " + std::to_string(setting) + " ms (automatic would be " +
           std::to_string(NetNode::automaticJitterMs(transport)) + " ms).";
  } else if (inForce <= 0 && transport && *transport != "Wi-Fi") {
    text = "Automatic: 0 ms on " + *transport + " — no margin, timing unchanged.";
  } else {
    text = "Automatic: +" + std::to_string(inForce) + " ms on Wi-Fi — the array waits for it, in phase.";
  }
  if (inForce != margin) text += " Changing to " + std::to_string(margin) + " ms at the next check.";
  if (margin < setting) {
    text += " Clamped to " + std::to_string(margin) + " ms by the receiver's 1 s ring (playout " +
            std::to_string(NetNode::pipeMsFromReading(facts.pipeMs)) + " ms";
    if (NetNode::isZone(uid)) text += ", zone lag " + std::to_string(RealAudioEngine::zoneLagInForce(uid)) + " ms";
    text += ").";
  }
  return text;
}

// With a setting of 800 ms and 600 in force, the second sentence explains the clamp; when both are
// equal, the first stands alone.
std::string AppStore::zoneSentence(const std::string& uid) const {
  const NetNode::ProbeFacts facts = NetNodeProbe::forNode(uid)->facts();
  const int inForce = RealAudioEngine::zoneLagInForce(uid);
  auto entry = NetNode::entry(uid);
  const int setting = entry ? entry->zoneLagMs : kEntrylessZoneLagMs;
  std::string text = "Plays the same programme " + std::to_string(inForce) + " ms behind the array; not for video.";
  if (inForce < setting) {
    text += " The " + std::to_string(setting) + " ms setting is clamped to " + std::to_string(inForce) +
            " ms by the receiver's 1 s ring (playout " + std::to_string(NetNode::pipeMsFromReading(facts.pipeMs)) +
            " ms).";
  }
  return text;
}
