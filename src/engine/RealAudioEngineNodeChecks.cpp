// RealAudioEngine's node stream checks: the running node streams follow a changed margin (while
// they play) or zone (the store's calls), a margin policy that moved with the node's path, the
// host's load or the node's own stalls, a node taken off
// the list and a link budget that no longer fits the tiers being sent. Main thread; buildLock
// is held only for the short copies and updates, never across a sender stop or start.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "engine/RealAudioEngine.hpp"
#include "model/LifecycleNote.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/link/JitterMarginLearn.hpp"
#include "nodes/link/Transport.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderLinks.hpp"
#include "nodes/link/TierBook.hpp"

namespace {

// Lanes a restarted stream gets when the lane map does not know it.
constexpr int kDefaultLanes = 6;
// Consecutive policy checks with a mismatch before the stream is restarted.
constexpr int kMismatchChecks = 2;

std::string mbps(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

}  // namespace

std::optional<RealAudioEngine::RunningNode> RealAudioEngine::runningNode(const std::string& uid) {
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  std::map<std::string, int> lanes;
  {
    BuildLockGuard l(buildLock_);
    senders = netSenders_;
    lanes = netLaneMap_;
  }
  if (!isRunning()) return std::nullopt;
  for (const auto& s : senders) {
    if (s->uid() != uid) continue;
    auto it = lanes.find(uid);
    return RunningNode{s, it == lanes.end() ? kDefaultLanes : it->second};
  }
  return std::nullopt;
}

std::optional<RealAudioEngine::MarginMove> RealAudioEngine::moveNodeMargin(const std::string& uid) {
  auto node = runningNode(uid);
  if (!node) return std::nullopt;
  MarginMove move;
  move.before = node->sender->jitterMarginMs();
  move.towards = NetNodeSenderLinks::links().jitterMarginMs(uid);
  const int target = move.towards >= move.before ? move.towards : std::max(move.towards, move.before - kMarginDescentStepMs);
  // The margin lands at the stream's next packet boundary: the node's buffer grows (or
  // shrinks) by the difference while it plays, so no stream stops for a margin.
  if (!node->sender->setJitterMarginLive(target)) {
    node->sender->stop();
    node->sender->start(uid, node->lanes);
    move.restarted = true;
  }
  move.after = node->sender->jitterMarginMs();
  if (move.after > move.towards) {
    marginDescents_.insert(uid);
  } else {
    marginDescents_.erase(uid);
  }
  {
    BuildLockGuard l(buildLock_);
    if (move.after < move.before && !move.restarted) {
      marginGliding_.insert(uid);
    } else {
      marginGliding_.erase(uid);
    }
  }
  rebuildPlan();
  return move;
}

int RealAudioEngine::plannedMarginMs(const std::string& uid) {
  return marginNowMs(uid) + (marginGliding_.count(uid) ? kMarginDescentStepMs : 0);
}

std::optional<double> RealAudioEngine::toldLatencyMs() {
  BuildLockGuard l(buildLock_);
  if (publishedLatencyFrames_ == kNothingPublished) return std::nullopt;
  return publishedLatencyMs_;
}

std::string RealAudioEngine::toldPlayersText() {
  const auto told = toldLatencyMs();
  return told ? " Players are told " + std::to_string(std::lround(*told)) + " ms." : std::string();
}

void RealAudioEngine::nodeJitterChanged(const std::string& uid, const std::string& why) {
  const auto move = moveNodeMargin(uid);
  if (!move) return;
  const int before = move->before, after = move->after, towards = move->towards;
  const std::string gliding = after != towards ? ", gliding to " + std::to_string(towards) + " ms" : "";
  LifecycleNote::write("jitter margin: " + uid + " " + std::to_string(before) + " \u2192 " + std::to_string(after) +
                       " ms (" + why + gliding + (move->restarted ? ", stream restarted" : ", while playing") + ")");
  notify(displayName(uid) + " " + why + " \u2014 jitter margin " + (towards >= before ? "+" : "\u2212") +
         std::to_string(std::abs(towards - before)) + " ms (now " + std::to_string(after) + " ms" + gliding + "); " +
         (move->restarted ? "its stream restarted to take it." : "realigned while playing.") +
         (after == before ? std::string() : toldPlayersText()));
}

void RealAudioEngine::nodeZoneChanged(const std::string& uid) {
  auto node = runningNode(uid);
  if (!node) return;
  node->sender->stop();
  node->sender->start(uid, node->lanes);
  rebuildPlan();
  notify(displayName(uid) + ": zone stream restarted at " + std::to_string(zoneLagInForce(uid)) + " ms behind the array.");
}

bool RealAudioEngine::holdOnEveryNode(const std::vector<HeldNode>& nodes, double now) {
  double first = now, last = 0;
  int pending = 0;
  for (const HeldNode& node : nodes) {
    if (!node.pending) {
      heldSince_.erase(node.uid);
      continue;
    }
    const double since = heldSince_.try_emplace(node.uid, now).first->second;
    first = std::min(first, since);
    last = std::max(last, since);
    ++pending;
  }
  return nodes.size() >= 2 && pending == int(nodes.size()) && last - first <= NetNode::kSharedHoldSeconds;
}

void RealAudioEngine::tellHostHold(const std::vector<HeldNode>& nodes) {
  int64_t longest = 0;
  for (const HeldNode& node : nodes) longest = std::max(longest, node.holeMs);
  const std::string count = std::to_string(nodes.size());
  LifecycleNote::write("host hold: all " + count + " nodes missed " + std::to_string(longest) +
                       " ms at once; no margin learned");
  notify("This computer held the audio of all " + count + " nodes at once (up to " + std::to_string(longest) +
         " ms): its audio graph, scheduler or clock, not the nodes' links \u2014 no margin raised.");
}

void RealAudioEngine::foldNodeStalls(const std::vector<std::shared_ptr<NetNodeSender>>& senders, double now) {
  const uint64_t skipped = framesSkippedByGraph();
  const bool hostMissed = skipped != graphSkipsFolded_;
  graphSkipsFolded_ = skipped;
  std::vector<HeldNode> nodes;
  for (const auto& s : senders) {
    const std::string uid = s->uid();
    auto registered = NetNodeSender::existing(uid);
    if (!registered || !registered->streaming()) continue;
    const auto probe = NetNodeProbe::forNode(uid);
    const NetNodeTelemetry telemetry = probe->telemetry();
    StreamStart& start = streamStarts_[uid];
    if (start.generation != registered->generation()) start = {registered->generation(), now};
    const bool starting = now - start.at < NetNode::kNewRunGraceSeconds;
    nodes.push_back({uid, registered, probe, telemetry, starting,
                     !starting && !hostMissed && NetNode::holeUnfolded(uid, telemetry), telemetry.lastHoleMs});
  }
  // A hole every playing node shows at once is this computer's: one notice, and no node learns it.
  // A hole on some of them waits a short while for its siblings' before it is a link's stall.
  const bool hostHold = holdOnEveryNode(nodes, now);
  if (hostHold) tellHostHold(nodes);
  struct Folded {
    std::string uid;
    std::optional<std::string> transport;
    bool own;
    int worstBefore, worstAfter;
  };
  std::vector<Folded> folded;
  for (const HeldNode& node : nodes) {
    if (!hostHold && node.pending && nodes.size() >= 2 && now - heldSince_[node.uid] < NetNode::kSharedHoldSeconds) continue;
    if (node.pending) heldSince_.erase(node.uid);
    const int before = NetNode::stallMemory(node.uid, now).worstMs;
    NetNode::foldHoles(node.uid, node.telemetry, node.sender->jitterMarginMs(), now, node.probe->sessionsMade(),
                       hostMissed || node.starting || hostHold);
    const auto entry = NetNode::entry(node.uid);
    folded.push_back({node.uid, NetNode::linkTransport(node.uid, node.probe->facts()), entry && entry->jitterMs, before,
                      NetNode::stallMemory(node.uid, now).worstMs});
  }
  // A stall one node's link made is due on its siblings' links of the same kind: they take the
  // margin that covers it now, before their own first stall.
  for (const Folded& learner : folded) {
    if (learner.worstAfter <= learner.worstBefore) continue;
    for (const Folded& sibling : folded)
      if (sibling.uid != learner.uid && !sibling.own && sibling.transport.value_or("Wi-Fi") == learner.transport.value_or("Wi-Fi"))
        NetNode::noteStall(sibling.uid, learner.worstAfter, now);
  }
}

void RealAudioEngine::jitterPolicyCheck() {
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  {
    BuildLockGuard l(buildLock_);
    senders = netSenders_;
  }
  const double now = NetNode::stallClockNow();
  foldNodeStalls(senders, now);
  for (const auto& s : senders) {
    const std::string uid = s->uid();
    auto registered = NetNodeSender::existing(uid);
    if (!registered || !registered->streaming()) {
      jitterMismatchStreak_.erase(uid);
      continue;
    }
    const auto probe = NetNodeProbe::forNode(uid);
    const auto facts = probe->facts();
    const int inForce = registered->jitterMarginMs();
    const int policy = NetNode::jitterMarginMs(uid, facts);
    if (inForce == policy) {
      jitterMismatchStreak_.erase(uid);
      marginDescents_.erase(uid);
      // The last step down has glided (a check is a second, the step a millisecond).
      bool glided = false;
      {
        BuildLockGuard l(buildLock_);
        glided = marginGliding_.erase(uid) > 0;
      }
      if (glided) rebuildPlan();
      continue;
    }
    // A margin on its way down takes its next step, unannounced (its start was said).
    if (policy < inForce && marginDescents_.count(uid)) {
      jitterMismatchStreak_.erase(uid);
      if (const auto move = moveNodeMargin(uid); move && move->after == move->towards)
        LifecycleNote::write("jitter margin: " + uid + " " + std::to_string(move->after) + " ms reached");
      continue;
    }
    const auto entry = NetNode::entry(uid);
    const bool own = entry && entry->jitterMs;
    const NetNode::StallMemory stalls = NetNode::stallMemory(uid, now);
    // A margin the node's own stalls raised follows at once: the next stall is due.
    const bool stallRaised = !own && policy > inForce && stalls.worstMs > 0 &&
                             NetNode::learnedJitterMs(uid, now) >= policy;
    if (!stallRaised && ++jitterMismatchStreak_[uid] < kMismatchChecks) continue;
    jitterMismatchStreak_.erase(uid);
    if (!own && stalls.worstMs > 0 && NetNode::learnedJitterMs(uid, now) >= policy) {
      const auto move = moveNodeMargin(uid);
      if (!move) continue;
      // How far behind the source the array now plays: the figure players are told when the tap
      // carries one, else the node's margin (the least it can be).
      const auto told = toldLatencyMs();
      const int behind = told ? int(std::lround(*told)) : move->after;
      const std::string text = NetNode::stallMarginText(displayName(uid), NetNode::linkTransport(uid, facts).value_or("Wi-Fi"),
                                                        stalls.worstMs, behind);
      LifecycleNote::write("jitter margin: " + uid + " " + std::to_string(move->before) + " \u2192 " +
                           std::to_string(move->after) + " ms (stalls up to " + std::to_string(stalls.worstMs) + " ms" +
                           (move->restarted ? ", stream restarted" : ", while playing") + ")");
      notify(text + " (jitter margin " + std::to_string(move->before) + " \u2192 " + std::to_string(move->towards) + " ms" +
             (move->after != move->towards ? ", now " + std::to_string(move->after) + " ms" : "") + ")." +
             (move->restarted ? " Its stream restarted to take the margin." : ""));
      continue;
    }
    const std::string why = own ? "margin set to " + std::to_string(NetNode::jitterSettingMs(uid, facts)) + " ms"
                                : "path now " + NetNode::jitterReason(uid, facts);
    nodeJitterChanged(uid, why);
  }
}

NetNode::Tier RealAudioEngine::advertised(const std::string& uid) {
  auto probe = NetNodeProbe::forNode(uid);
  if (!probe->seen()) {
    if (auto sent = NetNode::sentTier(uid)) return *sent;
  }
  return advertisedTier(uid);
}

void RealAudioEngine::netTierCheck() {
  // 1-2.
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  std::map<std::string, int> lanes, ceilings;
  {
    BuildLockGuard l(buildLock_);
    senders = netSenders_;
    lanes = netLaneMap_;
    ceilings = netLaneCeiling_;
  }
  std::set<std::string> configured;
  for (const auto& e : NetNode::configuredNodes()) configured.insert(e.uid);
  // 3. Nodes taken off the list leave the array.
  std::vector<std::shared_ptr<NetNodeSender>> remaining, gone;
  for (const auto& s : senders) (configured.count(s->uid()) ? remaining : gone).push_back(s);
  if (!gone.empty()) {
    for (const auto& s : gone) {
      s->stop();
      NetNode::setSentTier(s->uid(), std::nullopt);
    }
    {
      BuildLockGuard l(buildLock_);
      for (const auto& s : gone) {
        netLaneMap_.erase(s->uid());
        netLaneCeiling_.erase(s->uid());
        netSlotMap_.erase(s->uid());
        std::erase(netSenders_, s);
      }
    }
    for (const auto& s : gone) {
      notify(displayName(s->uid()) + " left the node list \u2014 its stream stopped; link " + mbps(NetNode::sentMbps()) +
             " of " + mbps(NetNode::linkBudgetMbps()) + " Mbps.");
    }
  }
  // 4-5.
  if (remaining.empty()) return;
  std::vector<std::string> uids;
  for (const auto& s : remaining) uids.push_back(s->uid());
  const auto order = NetNode::tierOrder(uids, NetNode::lastStreamingOrder());
  const double budget = NetNode::linkBudgetMbps();
  const auto primary = NetNode::primaryUID();
  const auto tiers = NetNode::assignTiers(order, primary, [this](const std::string& uid) { return advertised(uid); }, budget);
  // 6.
  for (const auto& s : remaining) {
    const std::string uid = s->uid();
    if (primary && *primary == uid) continue;
    if (!NetNodeProbe::forNode(uid)->seen()) continue;
    auto assigned = tiers.find(uid);
    if (assigned == tiers.end()) continue;
    auto ceiling = ceilings.find(uid);
    const int laneCount = std::min(ceiling == ceilings.end() ? kDefaultLanes : ceiling->second, assigned->second.lanes);
    const NetNode::Tier tier{laneCount, assigned->second.wide, assigned->second.dup};
    if (NetNode::sentTier(uid) == tier) continue;
    auto current = lanes.find(uid);
    if (current != lanes.end() && current->second != laneCount) {
      s->stop();
      {
        BuildLockGuard l(buildLock_);
        netLaneMap_[uid] = laneCount;
      }
      NetNode::setSentTier(uid, tier);
      rebuildPlan();
      s->start(uid, laneCount);
    } else {
      NetNode::setSentTier(uid, tier);
    }
    notify(displayName(uid) + " re-tiered to " + tier.label() + " \u2014 link " + mbps(NetNode::sentMbps()) + " of " +
           mbps(budget) + " Mbps.");
  }
}
