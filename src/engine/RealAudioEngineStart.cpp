// RealAudioEngine's start: the 32 steps that take a request to a playing array (permission, the
// array device over the tap and the routed outputs, node lanes and senders, the render front
// end and the first plan, the IO block, the tap as the system output), and the helpers the
// start shares: adoption, room-EQ resolution, the front-end settings, stopping the node senders
// and the clean-up after a failed start. Runs on the engine's start queue; the completion goes
// to the main loop.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "engine/RealAudioEngine.hpp"
#include "model/NodeUid.hpp"
#include "engine/RealEngineHAL.hpp"
#include "model/LifecycleNote.hpp"
#include "model/RoomEQLoader.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/link/Transport.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/TierBook.hpp"
#include "nodes/link/Zone.hpp"
#include "platform/HeapTrim.hpp"
#include "platform/HostClock.hpp"
#include "platform/Settings.hpp"
#include "platform/WorkPool.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

// Most node streams one array carries (the front end's sender slots).
constexpr size_t kMaxNodes = RenderFrontEnd::kNetSlots;
constexpr uint32_t kArrayBufferFrames = 512;

// Starts run on the process's user-initiated queue, off the main thread.
WorkPool& startQueue() { return WorkPool::userInitiated(); }

// value with one decimal in the C locale ("10.7").
std::string oneDecimal(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.0");
}

}  // namespace

void RealAudioEngine::start(const EngineState& state, StartCompletion done) {
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  startQueue().async([weak, state, done = std::move(done)] {
    std::optional<EngineError> error;
    if (auto self = weak.lock()) {
      error = self->runStart(state);
      // A restart's start that failed hands the system output back, unless another try is to
      // follow; one that played took the tap over from the hold.
      if (error) {
        if (!self->holdThroughFailures_.load()) self->releaseHeldOutput();
      } else {
        self->outputHeld_.store(false);
      }
    } else {
      error = EngineError::streamFailed("The audio engine was released before it started.");
    }
    MainLoop::main().post([done, error] {
      // The start's own passing blocks, and the blocks of the run it replaced that were let go
      // after the last stop's release, are free now: their pages go back too, or the run after
      // the first would hold them beside its own for as long as it plays.
      if (!error) releaseFreeHeap();
      if (done) done(error);
    });
  });
}

std::optional<EngineError> RealAudioEngine::capturePermission() {
  auto sys = sharedAudioSystem();
  switch (sys->captureAuthorization()) {
    case AudioCaptureAuthorization::authorized: return std::nullopt;
    case AudioCaptureAuthorization::denied:
    case AudioCaptureAuthorization::restricted:
      return EngineError::streamFailed(
          "Audio-capture permission is off \u2014 enable Quillary under Settings \u2192 Privacy & Security "
          "\u2192 Microphone, then press Start again.");
    case AudioCaptureAuthorization::notDetermined: break;
  }
  auto answer = std::make_shared<std::pair<std::mutex, std::optional<bool>>>();
  auto wake = std::make_shared<std::condition_variable>();
  sys->requestCaptureAccess([answer, wake](bool ok) {
    std::lock_guard<std::mutex> l(answer->first);
    answer->second = ok;
    wake->notify_all();
  });
  // The start waits for the user's answer (the simulation answers at once).
  std::unique_lock<std::mutex> l(answer->first);
  wake->wait(l, [&] { return answer->second.has_value(); });
  if (*answer->second) return std::nullopt;
  return EngineError::streamFailed(
      "Audio-capture permission denied \u2014 the tap would read silence. Enable Quillary under Settings "
      "\u2192 Privacy & Security \u2192 Microphone.");
}

void RealAudioEngine::adoptState(const EngineState& state) {
  BuildLockGuard l(buildLock_);
  lastState_ = state;
  masterVolume_.store(state.master);
  noteAcousticCeiling(state);
  reportedMsCache_.clear();
}

void RealAudioEngine::resolveRoomEQ(const EngineState& state) {
  std::map<std::string, RoomEQProfile> inForce;
  bool legacy = false;
  {
    BuildLockGuard l(buildLock_);
    for (const auto& d : state.devices) {
      if (auto it = roomProfilesV2_.find(d.uid); it != roomProfilesV2_.end()) inForce[d.uid] = it->second;
    }
    legacy = inForce.empty() && !roomProfiles_.empty();
    roomEQByUID_ = std::move(inForce);
  }
  // Legacy profiles are never applied; they only lead to this notice, once per engine.
  if (legacy && !legacyEQNoticeShown_.exchange(true)) {
    notify("The old twk.py room EQ no longer auto-applies (it was measured for a different setup and cut the "
           "built-in speakers \u22484 dB). Run Tune to measure this room.");
  }
}

void RealAudioEngine::applyFrontEndSettings(RenderFrontEnd& front, const EngineState& state) {
  Settings& settings = Settings::standard();
  applyLiveSettings(front, state);
  front.ambActive = settings.doubleForKey("ambience.amount") > 0.001;
  front.soloCentre = settings.boolForKey("solo.centre");
  front.bus.trifieldOn.store(settings.boolForKey("trifield"));
  bool b31 = false;
  {
    BuildLockGuard l(buildLock_);
    b31 = b31OutsideLoop_;
  }
  front.bus.setB31OutsideLoop(b31);
}

void RealAudioEngine::stopNetSenders() {
  NetNodeSender::stopAll();
  NetNode::clearSentTiers();
  BuildLockGuard l(buildLock_);
  netSenders_.clear();
  netLaneMap_.clear();
  netLaneCeiling_.clear();
  netSlotMap_.clear();
}

void RealAudioEngine::stopIOBlock() {
  std::optional<AudioProcessHandle> proc;
  {
    std::lock_guard<std::mutex> l(ioLock_);
    proc = processHandle_;
    processHandle_.reset();
  }
  auto layout = lastLayout();
  if (!proc || !layout) return;
  auto sys = sharedAudioSystem();
  sys->stopProcess(layout->aggregateID, *proc);
  sys->destroyProcess(layout->aggregateID, *proc);
}

void RealAudioEngine::cleanupAfterFailedStart() {
  stopNetSenders();
  manager_->destroy();
  {
    BuildLockGuard l(buildLock_);
    lastLayout_.reset();
  }
  core_.publish(nullptr);
}

NetNode::Tier RealAudioEngine::advertisedTier(const std::string& uid) {
  const auto tier = NetNode::offeredTier(NetNodeProbe::negotiate(NetNodeProbe::forNode(uid)->statusLine()));
  return NetNode::zoneTier(tier, NetNode::entry(uid));
}

std::string RealAudioEngine::displayName(const std::string& uid) {
  if (auto e = NetNode::entry(uid); e && !e->name.empty()) return e->name;
  return isNodeUid(uid) ? uid.substr(4) : uid;
}

void RealAudioEngine::postNodeNotices(const EngineState& state, const std::vector<std::string>& nodes,
                                      const std::map<std::string, NetNode::Tier>& tiers, int wholeHomeStepMs) {
  auto tierOf = [&](const std::string& uid) -> std::optional<NetNode::Tier> {
    auto it = tiers.find(uid);
    return it == tiers.end() ? std::nullopt : std::optional<NetNode::Tier>(it->second);
  };
  // Zones.
  for (const auto& uid : nodes) {
    if (!NetNode::isZone(uid)) continue;
    const auto facts = NetNodeProbe::forNode(uid)->facts();
    const auto entry = NetNode::entry(uid);
    const int lag = zoneLagInForce(uid);
    const int setting = entry ? entry->zoneLagMs : NetNode::kDefaultZoneLagMs;
    const auto tier = tierOf(uid);
    std::string text = displayName(uid) + " plays as a zone " + std::to_string(lag) + " ms behind the array (" +
                       (tier ? tier->label() : std::string("light tier")) + ") \u2014 music only, not for video.";
    if (lag < setting) {
      text += " Its lag setting of " + std::to_string(setting) + " ms is clamped to " + std::to_string(lag) +
              " ms by the receiver's 1 s ring (playout " + std::to_string(NetNode::zonePipeMs(facts)) + " ms).";
    }
    if (wholeHomeStepMs >= 1) text += " Whole-home: the array is delayed " + std::to_string(wholeHomeStepMs) + " ms to match.";
    notify(text);
  }
  // Jitter margins.
  for (const auto& uid : nodes) {
    const auto facts = NetNodeProbe::forNode(uid)->facts();
    const auto live = NetNodeSender::jitterMarginMs(uid);
    const int margin = live.live ? live.ms : NetNode::jitterMarginMs(uid, facts);
    const int setting = NetNode::jitterSettingMs(uid, facts);
    const auto entry = NetNode::entry(uid);
    const bool own = entry && entry->jitterMs.has_value();
    LifecycleNote::write("jitter margin: " + uid + " " + std::to_string(margin) + " ms (" + NetNode::jitterReason(uid, facts) +
                         (own ? ", set" : ", auto") + (margin < setting ? ", clamped from " + std::to_string(setting) : "") +
                         ")");
    if (margin < setting) {
      notify(displayName(uid) + ": jitter margin " + std::to_string(setting) + " ms is clamped to " +
             std::to_string(margin) + " ms by the receiver's 1 s ring (playout " +
             std::to_string(NetNode::zonePipeMs(facts)) + " ms" +
             (NetNode::isZone(uid) ? ", zone lag " + std::to_string(zoneLagInForce(uid)) + " ms" : "") + ").");
    }
  }
  // Nodes sent below what they offer.
  for (const auto& uid : nodes) {
    const auto tier = tierOf(uid);
    if (!tier || NetNode::isZone(uid)) continue;
    const auto negotiated = NetNodeProbe::negotiate(NetNodeProbe::forNode(uid)->statusLine());
    const NetNode::Tier full{std::clamp(negotiated.lanes, 1, NetNode::kMaxTierLanes), negotiated.wide, negotiated.dup};
    if (*tier == full) continue;
    std::string text = displayName(uid) + " streams at the light tier (" + tier->label() + ") \u2014 the link is at " +
                       oneDecimal(NetNode::sentMbps()) + " of " + oneDecimal(NetNode::linkBudgetMbps()) + " Mbps.";
    int highest = -1;
    for (const auto& d : state.devices) {
      if (d.uid != uid) continue;
      for (const auto& c : d.channels) highest = std::max(highest, c.index);
    }
    if (highest >= tier->lanes) {
      text += " Its lanes " + std::to_string(tier->lanes + 1) + "\u2013" + std::to_string(highest + 1) +
              " are not sent at this tier \u2014 their roles fold to the other speakers.";
    }
    notify(text);
  }
}

std::optional<std::string> RealAudioEngine::startRefusal(const std::vector<std::string>& routedUIDs) const {
  if (std::any_of(routedUIDs.begin(), routedUIDs.end(), [](const std::string& uid) { return !isNodeUid(uid); })) {
    return std::nullopt;
  }
  const std::vector<std::string> nodes = NetNode::orderedNet(routedUIDs);
  if (nodes.empty()) return "Nothing routed \u2014 assign channel roles first.";
  // The sentence names the link of the node that would lead.
  auto probe = NetNodeProbe::existing(nodes.front());
  return NetNode::nodeOnlyArrayMessage(
      NetNode::linkTransport(nodes.front(), probe ? probe->facts() : NetNode::ProbeFacts{}));
}

std::optional<EngineError> RealAudioEngine::runStart(const EngineState& state) {
  auto sys = sharedAudioSystem();
  // 1. Capture permission, before any device is touched.
  if (auto refused = capturePermission()) return refused;
  // 2. A stale IO block.
  stopIOBlock();
  // 3.
  adoptState(state);
  // 4. The tap.
  const auto tapUID = RealEngineHAL::findTapUID();
  if (!tapUID) return EngineError::tapMissing();
  // 5. Routing: local outputs in request order, nodes in the node list's order.
  std::vector<std::string> routed, local;
  for (const auto& d : state.devices) {
    if (!d.channels.empty()) routed.push_back(d.uid);
  }
  for (const auto& uid : routed) {
    if (!isNodeUid(uid)) local.push_back(uid);
  }
  std::vector<std::string> nodes = NetNode::orderedNet(routed);
  // 6.
  if (auto refused = startRefusal(routed)) return EngineError::aggregateFailed(*refused);
  // 7. From here on a failure puts the raised volumes back.
  normalizeHardwareVolumes(local);
  AggregateBuild build = manager_->build(*tapUID, local);
  if (!build.ok()) {
    restoreHardwareVolumes();
    return EngineError::aggregateFailed(build.error);
  }
  AggregateLayout layout = *build.layout;
  // 8. The node limit.
  if (nodes.size() > kMaxNodes) {
    std::string names;
    for (size_t i = kMaxNodes; i < nodes.size(); ++i) names += (names.empty() ? "" : ", ") + displayName(nodes[i]);
    notify("At most " + std::to_string(kMaxNodes) + " Wi-Fi nodes can play at once \u2014 " + names +
           " stay silent this session.");
    nodes.resize(kMaxNodes);
  }
  // 9. Tiers.
  std::map<std::string, NetNode::Tier> tiers;
  std::vector<std::string> order;
  if (!nodes.empty()) {
    order = NetNode::tierOrder(nodes, NetNode::lastStreamingOrder());
    tiers = NetNode::assignTiers(order, NetNode::primaryUID(), advertisedTier, NetNode::linkBudgetMbps());
  }
  // 10. Node lanes: each node's offset grows by its ceiling.
  std::map<std::string, int> lanes, ceilings;
  int offset = layout.totalOutputChannels - layout.tapInputChannels;
  for (const auto& uid : nodes) {
    const int ceiling = NetNodeProbe::negotiate(NetNodeProbe::forNode(uid)->statusLine()).lanes;
    auto tier = tiers.find(uid);
    lanes[uid] = tier == tiers.end() ? ceiling : std::min(tier->second.lanes, ceiling);
    ceilings[uid] = ceiling;
    layout.channelOffset[uid] = offset;
    offset += ceiling;
  }
  {
    BuildLockGuard l(buildLock_);
    lastLayout_ = layout;
  }
  // 11. The tap layout.
  if (auto tapID = RealEngineHAL::deviceID(*tapUID)) {
    resolveTapLayout(*tapID, layout.tapInputChannels);
  } else {
    TapLayoutReport report;
    report.outcome = TapLayoutReport::Outcome::unreadable;
    report.readBack = "tap device not found";
    report.channels = layout.tapInputChannels;
    setTapState(TapMap::legacy714, report, 0);
    LifecycleNote::write(report.line());
  }
  // 12.
  {
    auto main = RealEngineHAL::mainMember(layout.aggregateID);
    BuildLockGuard l(buildLock_);
    intendedMasterUID_ = main;
  }
  // 13. Room EQ.
  {
    auto legacy = RoomEQLoader::load(RoomEQLoader::legacyPath(), layout.sampleRate);
    RoomEQLoader::scrubBuiltIns(RoomEQLoader::v2Path());
    auto current = RoomEQLoader::loadV2(RoomEQLoader::v2Path(), layout.sampleRate);
    BuildLockGuard l(buildLock_);
    roomProfiles_ = std::move(legacy);
    roomProfilesV2_ = std::move(current);
  }
  resolveRoomEQ(state);
  // 14. A new front end; every carried channel state reads as stale to its first render.
  auto front = std::make_shared<RenderFrontEnd>(layout.sampleRate);
  // The render kernel never plays the bus's aligned fold lane.
  front->bus.bassFoldOn.store(false, std::memory_order_relaxed);
  if (drcDebug_) {
    front->debugRing = std::make_shared<DebugLineRing>();
    front->debugTag = "drc";
  }
  {
    BuildLockGuard l(buildLock_);
    for (auto& [uid, device] : carriedStates_) {
      for (auto& [index, channel] : device->channels) channel->lastRenderBlock = std::numeric_limits<int64_t>::max();
    }
    // 15. The layout memories start again (the ramp keeps its generation).
    layoutMemory_.reset();
    layoutRampMemory_.rows.clear();
    layoutRampMemory_.carried = false;
    layoutRampMemory_.lastEngagedGen = 0;
  }
  // 16.
  applyFrontEndSettings(*front, state);
  // 17.
  stopNetSenders();
  NetNode::setStreamOrder(order);
  NetNodeSender::latchMultiplex();
  // 18. Senders, each with exactly its lane count (what the plan's block for it carries).
  std::weak_ptr<RealAudioEngine> weak = weak_from_this();
  std::vector<std::shared_ptr<NetNodeSender>> senders;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string& uid = nodes[i];
    auto sender = NetNodeSender::forNode(uid);
    sender->setOnProblem([weak](const std::string& text) {
      if (auto self = weak.lock()) self->notify(text);
    });
    sender->start(uid, lanes[uid]);
    auto tier = tiers.find(uid);
    NetNode::setSentTier(uid, tier == tiers.end() ? std::nullopt : std::optional<NetNode::Tier>(tier->second));
    front->netSenders[i] = sender;
    senders.push_back(sender);
  }
  // 19. The whole-home step.
  int step = 0;
  Settings& settings = Settings::standard();
  if (settings.boolForKey("zones.wholehome") && !settings.boolForKey("videoMode")) {
    for (const auto& uid : nodes) {
      if (NetNode::isZone(uid)) step = std::max(step, zoneLagInForce(uid));
    }
  }
  // 20.
  {
    BuildLockGuard l(buildLock_);
    netSenders_ = senders;
    netLaneMap_ = lanes;
    netSlotMap_.clear();
    for (size_t i = 0; i < nodes.size(); ++i) netSlotMap_[nodes[i]] = int(i);
    netLaneCeiling_ = ceilings.empty() ? lanes : ceilings;
    wholeHomeStepMs_ = step;
  }
  // 21-23. Zone, jitter and light-tier notices.
  postNodeNotices(state, nodes, tiers, step);
  // 24. The front end, then the first plan.
  core_.installFront(front);
  rebuildPlan();
  // 25. The status is ignored: a device that refuses keeps its own size.
  sys->setBufferFrames(layout.aggregateID, kArrayBufferFrames);
  // 26. The IO block holds the render core only.
  EngineCore* core = &core_;
  AudioProcessHandle proc = 0;
  AudioStatus status = sys->createProcess(
      layout.aggregateID,
      [core](const AudioBufferListView& in, const AudioBufferListView& out, const AudioProcessTimes& times) {
        uint64_t host = times.outputHostTime;
        const bool exact = host != 0;
        if (!exact) host = HostClock::now();
        if (times.framesSkipped) {
          core->countFramesSkippedByGraph(times.framesSkipped, times.nowHostTime ? times.nowHostTime : host);
        }
        core->render(in, out, host, exact);
      },
      &proc);
  if (status != AudioError::ok || proc == 0) {
    cleanupAfterFailedStart();
    restoreHardwareVolumes();
    return EngineError::streamFailed("IO proc creation failed (status " + std::to_string(status) + ").");
  }
  // 27.
  status = sys->startProcess(layout.aggregateID, proc);
  if (status != AudioError::ok) {
    sys->destroyProcess(layout.aggregateID, proc);
    cleanupAfterFailedStart();
    restoreHardwareVolumes();
    return EngineError::streamFailed("IO start failed (status " + std::to_string(status) + ").");
  }
  // 28.
  {
    std::lock_guard<std::mutex> l(ioLock_);
    processHandle_ = proc;
  }
  if (auto failed = switcher_->switchToTap(*tapUID)) {
    stopIOBlock();
    cleanupAfterFailedStart();
    restoreHardwareVolumes();
    return EngineError::streamFailed(*failed);
  }
  // 29.
  installGuard(*tapUID);
  startVolumePolling(*tapUID);
  // 30. The latency check, made on the main loop.
  MainLoop::main().post([weak] {
    auto self = weak.lock();
    if (!self || !self->isRunning()) return;
    std::lock_guard<std::mutex> l(self->reportLock_);
    if (self->latencyTimer_) return;
    self->latencyTimer_ = MainLoop::main().every(1.0, [weak] {
      if (auto engine = weak.lock()) engine->nodeCheckTick();
    });
  });
  startDebugDrain();
  // 31.
  resetSyncBaseline();
  installAudioSystemWatchers(state);
  {
    // Published now when the array has already run a cycle; else its first cycle's latency
    // event (watched from here on) publishes it.
    BuildLockGuard l(buildLock_);
    publishTapLatency();
  }
  pinDefaultInputAwayFromBT();
  {
    BuildLockGuard l(buildLock_);
    syncWanted_ = state.syncTracking;
  }
  if (state.syncTracking) startSyncTracker();
  // 32.
  {
    const double frames = RealEngineHAL::bufferFrames(layout.aggregateID);
    std::lock_guard<std::mutex> l(reportLock_);
    latencyString_ = oneDecimal(frames / layout.sampleRate * 1000.0) + " ms";
    kHz_ = int(std::lround(layout.sampleRate / 1000.0));
  }
  return std::nullopt;
}
