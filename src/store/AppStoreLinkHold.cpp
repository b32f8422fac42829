// Link-budget holds: every node stream crosses this computer's uplink, whose capacity is the
// link budget. A routed node that joins is checked against what the other node streams use; one
// that does not fit, or fits only as a lighter stream that would silence lanes it has routed, is
// held (its roles kept in linkHold, stored under "link.hold") until the user admits it and it
// fits, dismisses it, or routes it by hand. The same figures feed the budget line and grades.
#include <algorithm>
#include <numeric>

#include "nodes/list/Pi.hpp"
#include "model/NodeUid.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "store/AppStore.hpp"

namespace {

// The same key serves readLinkHold and linkHoldDidChange; changing it would orphan the holds
// already saved.
constexpr char kLinkHoldKey[] = "link.hold";

// The tier a node offers in its last status line (the probe's lock is held for the copy only).
NetNode::Tier offer(const std::string& uid) { return NetNode::offeredTier(NetNodeProbe::forNode(uid)->negotiated()); }

double totalMbps(const std::map<std::string, NetNode::Tier>& tiers) {
  double sum = 0;
  for (const auto& [uid, tier] : tiers) sum += tier.mbps();
  return sum;
}

bool listHasId(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::vector<int> routedLanes(const SpeakerDevice& d) {
  std::vector<int> lanes;
  for (const auto& c : d.routedChannels()) lanes.push_back(c.id);
  return lanes;
}

// "1 lane: "its lane 3 is routed — it", several: "its lanes 3, 4 are routed — they".
std::string cutClause(const std::vector<int>& cut) {
  // The list must hold at least one lane, since an empty one would take the plural wording with no
  // numbers. holdForLink calls this only when its cut is not empty.
  std::string lanes;
  for (int lane : cut) lanes += (lanes.empty() ? "" : ", ") + std::to_string(lane);
  const bool one = cut.size() == 1;
  return std::string("its lane") + (one ? " " : "s ") + lanes + (one ? " is" : " are") + " routed \u2014 " +
         (one ? "it" : "they") + " would go silent.";
}

}  // namespace

// Loads the saved holds at start. Missing or undecodable data leaves linkHold as it was, and
// entries for nodes that are no longer configured are dropped from memory. Because initialise runs
// no hook, the stored copy keeps those entries until the next change to linkHold rewrites it.
void AppStore::readLinkHold() {
  auto data = Settings::standard().dataValue(kLinkHoldKey);
  if (!data) return;
  auto stored = decodeRoleCodesMap(*data);
  if (!stored) return;
  IdSet configured;
  for (const auto& node : NetNode::configuredNodes()) configured.insert(node.uid);
  RoleCodesMap kept;
  for (auto& [id, roles] : *stored) {
    if (configured.count(id)) kept.emplace(id, std::move(roles));
  }
  linkHold.initialise(std::move(kept));
}

// Saves the whole current map after a change, so the old value passed in is not needed. An empty
// map removes the key instead of storing an empty one.
void AppStore::linkHoldDidChange(const RoleCodesMap&) {
  if (linkHold->empty()) {
    Settings::standard().remove(kLinkHoldKey);
  } else {
    Settings::standard().setData(kLinkHoldKey, encodeRoleCodesMap(linkHold));
  }
}

std::vector<std::string> AppStore::routedNetIn(const std::vector<SpeakerDevice>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) {
    if (isNodeUid(d.id) && d.isRouted() && d.status != DeviceStatus::lost) ids.push_back(d.id);
  }
  return ids;
}

// Gives the Mbps the other nodes take, leaving out uid itself. When nothing is live the figure
// comes from the plan; when live it starts from the tiers being streamed now, and alsoRouted adds
// nodes that are routed but not yet streaming.
double AppStore::linkUsedByOthers(const std::string& uid, const std::vector<std::string>& alsoRouted) const {
  if (!live) return linkPlannedMbps(uid, alsoRouted);
  const NetNode::StreamingCopy streaming = NetNode::streamingCopy();
  const auto& sent = streaming.tiers;
  std::vector<std::string> extra;
  for (const auto& id : alsoRouted) {
    if (id != uid && !sent.count(id)) extra.push_back(id);
  }
  // With no newcomers the tiers in use stand as they are and are simply summed. For example,
  // streams of 3 and 2 Mbps beside uid's own give 5.
  if (extra.empty()) {
    double sum = 0;
    for (const auto& [id, tier] : sent) {
      if (id != uid) sum += tier.mbps();
    }
    return sum;
  }
  std::vector<std::string> staged;
  for (const auto& [id, tier] : sent) staged.push_back(id);
  // Streaming nodes keep their order and newcomers go behind them. uid is taken out only after
  // both are joined, so its own stream is never counted against it.
  std::vector<std::string> order = NetNode::tierOrder(staged, streaming.order);
  order.insert(order.end(), extra.begin(), extra.end());
  std::erase(order, uid);
  const auto tiers = NetNode::assignTiers(
      order, NetNode::primaryUID(),
      [&sent](const std::string& id) {
        // A node already streaming is entered with its current tier, not with what it could offer;
        // only a newcomer is entered with its offer.
        auto it = sent.find(id);
        return it != sent.end() ? it->second : offer(id);
      },
      NetNode::linkBudgetMbps());
  return totalMbps(tiers);
}

std::map<std::string, NetNode::Tier> AppStore::linkPlannedTiers(const std::optional<std::string>& excluding,
                                                                const std::vector<std::string>& alsoRouted) const {
  std::vector<std::string> order = playingNodeUIDs();
  for (const auto& id : alsoRouted) {
    if (!listHasId(order, id)) order.push_back(id);
  }
  if (excluding) std::erase(order, *excluding);
  const std::optional<std::string> primary = NetNode::primaryUID();
  // A primary node that is configured but not yet in the device list still gets a place in the
  // plan, at the front, unless it is the excluded node or the user excluded it. One that is listed
  // but not playing is not added.
  if (primary && primary != excluding && !listHasId(order, *primary) && !excludedDevices->count(*primary) &&
      !indexOf(*primary)) {
    order.insert(order.begin(), *primary);
  }
  if (order.empty()) return {};
  return NetNode::assignTiers(order, primary, offer, NetNode::linkBudgetMbps());
}

double AppStore::linkPlannedMbps(const std::optional<std::string>& excluding,
                                 const std::vector<std::string>& alsoRouted) const {
  return totalMbps(linkPlannedTiers(excluding, alsoRouted));
}

// Returns true when the device was held. It then changes the caller's device in place, clearing
// its roles, and the caller decides whether that device goes back into the list.
bool AppStore::holdForLink(SpeakerDevice& device, const std::vector<std::string>& alsoRouted) {
  if (!isNodeUid(device.id)) return false;
  if (NetNode::isPrimary(device.id)) return false;  // the anchor is never held
  if (!device.isRouted()) return false;

  const NetNode::Tier full = offer(device.id);
  const double used = linkUsedByOthers(device.id, alsoRouted);
  const double budget = NetNode::linkBudgetMbps();
  const NetNode::Admission verdict = NetNode::admit(used, full, budget);
  const std::vector<int> cut = lanesCut(verdict, routedLanes(device));
  // Passing takes both conditions: the stream is admitted and no routed lane is lost. A node that
  // passes gives up any earlier hold.
  if (verdict.kind != NetNode::Admission::Kind::refused && cut.empty()) {
    if (linkHold->count(device.id)) linkHold.mutate([&](RoleCodesMap& holds) { holds.erase(device.id); });
    return false;
  }

  // The roles must be copied into the hold before the loop below clears them, or there would be
  // nothing left to restore.
  linkHold.mutate([&](RoleCodesMap& holds) { holds[device.id] = roleCodes(device); });
  for (auto& c : device.chans) c.roles.clear();
  device.status = DeviceStatus::ready;

  const std::string link = std::string("this computer\u2019s Wi-Fi ") + (live ? "is" : "would be") +
                           (cut.empty() ? " full at " : " nearly full at ") +
                           Text::format("%.1f of %.1f Mbps", used, budget);
  const std::string name = shortName(device.name);
  if (!cut.empty()) {
    showToast(name + " is waiting: " + link + "; only a lighter " + std::to_string(verdict.tier.lanes) +
              "-channel stream fits, and " + cutClause(cut) +
              " Unroute those lanes, free a speaker, or raise the limit in Engineer \u2014 then use it from the "
              "Scenes menu.");
  } else {
    // The need shown is that of the light form of the offered tier, not of the full stream.
    showToast(name + " is waiting: " + link + ", and it needs " + Text::format("%.1f", full.light().mbps()) +
              " Mbps. Free a speaker, or raise the limit in Engineer \u2014 then use it from the Scenes menu.");
  }
  return true;
}

void AppStore::linkAdmit(const std::string& deviceId) {
  auto held = linkHold->find(deviceId);
  if (held == linkHold->end()) return;
  auto index = indexOf(deviceId);
  if (!index) return;
  SpeakerDevice copy = speakers->at(*index);
  // Roles are restored on a copy because holdForLink ignores an unrouted device and clears the
  // roles of one it holds. The list is touched only once the copy has passed.
  restoreRoles(copy, held->second);
  if (!copy.isRouted()) {
    linkHold.mutate([&](RoleCodesMap& holds) { holds.erase(deviceId); });
    showToast(shortName(copy.name) + " had no roles before; assign some to hear it.");
    return;
  }
  // Held again: the listed device stays as it is; the check renewed the entry and said so.
  if (holdForLink(copy, {})) return;
  // holdForLink returns false for the primary node before it reaches its own erase, so an entry
  // can still be here.
  if (linkHold->count(deviceId)) linkHold.mutate([&](RoleCodesMap& holds) { holds.erase(deviceId); });
  speakers.mutate([&](std::vector<SpeakerDevice>& list) { list[*index] = copy; });
  recomputeStatus(*index);
  saveDevice(deviceId);
  autoPlace();
  applyAutoArm();
  pushEngineState(false);
  restartToAdmitNewMembers();
}

// Discards the kept roles, so a later linkAdmit for this device finds no entry and does nothing.
void AppStore::linkDismiss(const std::string& deviceId) {
  if (linkHold->count(deviceId)) linkHold.mutate([&](RoleCodesMap& holds) { holds.erase(deviceId); });
  saveDevice(deviceId);
}

AppStore::IdSet AppStore::linkHeldIDs() const {
  IdSet ids;
  if (linkHold->empty()) return ids;
  for (const auto& d : speakers.get()) {
    // An entry alone is not enough: a device that has been routed again or is lost does not count
    // as waiting, even while its entry remains.
    if (linkHold->count(d.id) && !d.isRouted() && d.status != DeviceStatus::lost) ids.insert(d.id);
  }
  return ids;
}

std::vector<SpeakerDevice> AppStore::linkHeld() const { return listedIn(linkHeldIDs()); }

std::string AppStore::linkBudgetText() const {
  // Measured use while live, planned use otherwise.
  const double used = live ? NetNode::sentMbps() : linkPlannedMbps();
  return Text::format("link %.1f of %.1f Mbps", used, NetNode::linkBudgetMbps());
}

// Repeats the sums of holdForLink without changing or announcing anything.
AppStore::GradeSample::LinkHoldNumbers AppStore::linkHoldNumbers(const std::string& uid) const {
  const NetNode::Tier full = offer(uid);
  const double used = linkUsedByOthers(uid, {});
  const double budget = NetNode::linkBudgetMbps();
  const NetNode::Admission verdict = NetNode::admit(used, full, budget);
  std::vector<int> heldLanes;
  if (auto held = linkHold->find(uid); held != linkHold->end()) {
    // A held device has no routed channels, so its lanes are read from the stored roles. Index j
    // stands for lane j + 1: roles at indexes 2 and 3 give lanes 3 and 4.
    for (std::size_t j = 0; j < held->second.size(); ++j) {
      if (!held->second[j].empty()) heldLanes.push_back(static_cast<int>(j) + 1);
    }
  }
  return {used, budget, full.light().mbps(), lanesCut(verdict, heldLanes)};
}
