// RealAudioEngine's alignment: the delay of every routed device that lines all speakers up at
// the listener (measured arrivals, node latencies, zone lags and margins, sync trims, the
// lip-sync trim and the whole-home step through ZoneAlignment), and the array latency published
// to the tap so that players can delay their picture by as much. Every member here runs with
// buildLock held by its caller.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "engine/RealAudioEngine.hpp"
#include "model/NodeUid.hpp"
#include "engine/RealEngineHAL.hpp"
#include "model/LifecycleNote.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Zone.hpp"
#include "nodes/clock/ZoneAlignment.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "render/ExtractionBus.hpp"
#include "render/PeakLimiter.hpp"

namespace {

// A calibrated node arrival, less the margin it was measured with, must exceed this; an
// arrival recorded without a margin must reach it.
constexpr double kMinNodeArrivalMs = 60;
// A node's base when nothing better is known.
constexpr double kDefaultNodeBaseMs = 560;
constexpr double kLipTrimMinMs = -50, kLipTrimMaxMs = 150;
// What the render holds the sound back by, in frames: the limiter's look-ahead and the staging
// that keeps every lane in step with the extraction bus.
constexpr double kRenderLatencyFrames = double(PeakLimiter::kLookAhead) + double(ExtractionBus::kLatency);


// A node's base without a usable arrival: its self-timed latency, else the per-node and the
// general stored defaults (numbers >= 0 only), else 560 ms.
double nodeBaseMs(const std::string& uid) {
  if (auto self = NetNodeProbe::forNode(uid)->selfTimedLatencyMs()) return *self;
  for (const std::string& key : {"netnode.base.ms." + uid, std::string("netnode.base.ms")}) {
    if (auto v = NetNode::defaultsMs(key); v && *v >= 0) return *v;
  }
  return kDefaultNodeBaseMs;
}

double lipTrimMs() {
  return std::clamp(Settings::standard().doubleForKey("lipsync.trim.ms"), kLipTrimMinMs, kLipTrimMaxMs);
}

}  // namespace

int RealAudioEngine::marginNowMs(const std::string& uid) {
  const auto live = NetNodeSender::jitterMarginMs(uid);
  if (live.live) return live.ms;
  return NetNode::jitterMarginMs(uid, NetNodeProbe::forNode(uid)->facts());
}

std::optional<double> RealAudioEngine::validCalArrival(const std::string& uid) {
  auto it = calArrivalMs_.find(uid);
  if (it == calArrivalMs_.end()) return std::nullopt;
  const double arrival = it->second;
  if (!isNodeUid(uid)) return arrival;
  if (auto recorded = calArrivalMarginMs_.find(uid); recorded != calArrivalMarginMs_.end()) {
    const double remainder = arrival - recorded->second;
    if (remainder > kMinNodeArrivalMs) return remainder + marginNowMs(uid);
    return std::nullopt;
  }
  if (arrival < kMinNodeArrivalMs) return std::nullopt;
  return arrival;
}

std::map<std::string, double> RealAudioEngine::effectiveAlignment(const EngineState& state) {
  std::map<std::string, double> bases;
  std::map<std::string, int> zoneLags, margins;
  std::set<std::string> calibrated;  // devices whose base is a usable calibrated arrival
  for (const auto& d : state.devices) {
    if (d.channels.empty()) continue;
    const std::string& uid = d.uid;
    const auto arrival = validCalArrival(uid);
    // A zone member: listed as a zone and not the primary node.
    const bool zone = isNodeUid(uid) && NetNode::isZone(uid);
    // 1.
    if (isNodeUid(uid) && (!arrival || zone)) margins[uid] = plannedMarginMs(uid);
    // 2.
    if (zone) {
      bases[uid] = nodeBaseMs(uid);
      zoneLags[uid] = zoneLagInForce(uid);
      continue;
    }
    // 3.
    if (arrival) {
      bases[uid] = *arrival;
      calibrated.insert(uid);
    } else if (isNodeUid(uid)) {
      bases[uid] = nodeBaseMs(uid);
    } else {
      if (!reportedMsCache_.count(uid)) {
        if (auto id = RealEngineHAL::deviceID(uid)) reportedMsCache_[uid] = RealEngineHAL::reportedOutputLatencyMs(*id);
      }
      auto cached = reportedMsCache_.find(uid);
      bases[uid] = cached == reportedMsCache_.end() ? 0.0 : cached->second;
    }
  }
  // 4-5.
  const auto result =
      ZoneAlignment::compute(bases, zoneLags, syncTrimMs_, lipTrimMs(), wholeHomeStepMs_, margins, ZoneAlignment::isNetUID);
  lastMaxBaseMs_ = result.maxBase;
  // What each speaker adds beyond lining up with the slowest one: its delay setting and sync
  // trim (zones lag by design and do not count).
  double speakerDelay = 0;
  for (const auto& d : state.devices) {
    if (d.channels.empty() || zoneLags.count(d.uid)) continue;
    const auto trim = syncTrimMs_.find(d.uid);
    speakerDelay = std::max(speakerDelay, d.dsp.delay + (trim == syncTrimMs_.end() ? 0.0 : trim->second));
  }
  lastSpeakerDelayMs_ = speakerDelay;
  // 6.
  for (const auto& [uid, margin] : margins) {
    if (margin <= 0) continue;
    if (auto b = bases.find(uid); b != bases.end()) b->second += margin;
  }
  // 7-8.
  double staticMax = 0;
  bool anyStatic = false;
  std::map<std::string, double> nodeBases;
  for (const auto& [uid, base] : bases) {
    if (zoneLags.count(uid)) continue;
    if (!isNodeUid(uid) || calibrated.count(uid)) {
      staticMax = anyStatic ? std::max(staticMax, base) : base;
      anyStatic = true;
    } else {
      nodeBases[uid] = base;
    }
  }
  lastStaticMaxBaseMs_ = anyStatic ? staticMax : 0;
  lastNodeBaseMs_ = std::move(nodeBases);
  // 9.
  std::erase_if(driftStreak_, [&](const auto& e) { return !lastNodeBaseMs_.count(e.first); });
  std::erase_if(lastDriftMs_, [&](const auto& e) { return !lastNodeBaseMs_.count(e.first); });
  // 10.
  return result.align;
}

void RealAudioEngine::publishTapLatency() {
  std::optional<std::string> tapUID;
  {
    std::lock_guard<std::mutex> l(guardLock_);
    tapUID = guardTapUID_;
  }
  if (!lastLayout_ || lastLayout_->sampleRate <= 0 || !tapUID) return;
  const auto tapID = RealEngineHAL::deviceID(*tapUID);
  if (!tapID) return;
  auto sys = sharedAudioSystem();
  // The figure is the running graph's: until the array has run a cycle the audio system does
  // not know the quantum or which node drives, and nothing is published.
  if (sys->bufferFrames(lastLayout_->aggregateID).value_or(0) == 0) return;
  const double rate = lastLayout_->sampleRate;
  // The IO term is what the audio system reports between a player and the speakers' inputs:
  // the tap's own latency before the array reads it (its input scope, the monitor side) and
  // the array device's stream latency (on PipeWire the cycle a player's sound waits when the
  // tap drives the graph; the simulation none). The speakers' own latencies come in through
  // their reported latency (the bases). No IO buffer is assumed beyond these.
  auto reported = [](AudioDeviceId id, RealEngineHAL::NumberProperty what, AudioScope scope) {
    return double(RealEngineHAL::u32Prop(id, what, scope));
  };
  const double ioFrames = reported(*tapID, RealEngineHAL::NumberProperty::latency, AudioScope::input) +
                          reported(*tapID, RealEngineHAL::NumberProperty::streamLatency, AudioScope::input) +
                          reported(lastLayout_->aggregateID, RealEngineHAL::NumberProperty::streamLatency,
                                   AudioScope::output);
  const uint32_t frames = ZoneAlignment::publishedFrames(ioFrames, lastMaxBaseMs_, lipTrimMs(), wholeHomeStepMs_, rate,
                                                         kRenderLatencyFrames, lastSpeakerDelayMs_);
  auto adopt = [&] {
    publishedLatencyFrames_ = frames;
    publishedLatencyMs_ = double(frames) / rate * 1000.0;
  };
  // A tap that already reports the figure is left alone; otherwise the figure is written, also
  // while the array plays (the quantum, the driver or a speaker's latency changed).
  const uint32_t current = RealEngineHAL::u32Prop(*tapID, RealEngineHAL::NumberProperty::latency, AudioScope::output);
  if (current == frames) {
    adopt();
    return;
  }
  if (sys->setPublishedLatencyFrames(*tapID, frames) != AudioError::ok) return;
  adopt();
  char line[128];
  std::snprintf(line, sizeof line, "lip-sync: published %.0f ms array latency to the tap", publishedLatencyMs_);
  std::string text = line;
  if (wholeHomeStepMs_ >= 1) text += " (whole-home step +" + std::to_string(wholeHomeStepMs_) + " ms)";
  LifecycleNote::write(text);
}

void RealAudioEngine::withdrawTapLatency(const std::optional<std::string>& tapUID) {
  {
    BuildLockGuard l(buildLock_);
    if (publishedLatencyFrames_ == kNothingPublished) return;
    publishedLatencyFrames_ = kNothingPublished;
    publishedLatencyMs_ = 0;
  }
  const auto tapID = tapUID ? RealEngineHAL::deviceID(*tapUID) : std::nullopt;
  if (tapID) sharedAudioSystem()->setPublishedLatencyFrames(*tapID, 0);
}

void RealAudioEngine::graphTimingChanged() {
  if (!isRunning()) return;
  {
    BuildLockGuard l(buildLock_);
    // The speakers' reported latencies may scale with the quantum. While every one of them
    // reports what the plan was aligned with, the plan stands and only the published figure
    // follows the graph (as after the first cycle of every start); otherwise the alignment is
    // made again and the rebuild publishes the figure.
    const bool aligned = std::all_of(reportedMsCache_.begin(), reportedMsCache_.end(), [](const auto& entry) {
      const auto id = RealEngineHAL::deviceID(entry.first);
      return id && RealEngineHAL::reportedOutputLatencyMs(*id) == entry.second;
    });
    if (aligned) {
      publishTapLatency();
      return;
    }
    reportedMsCache_.clear();
  }
  rebuildPlan();
}

// ---- The latency drift check -------------------------------------------------------------------

namespace {

// A drift counts when larger than this and within this much of the last check's.
constexpr double kDriftMs = 12;
constexpr int kDriftChecks = 2;
// Rebuilds from the check are at least this far apart across all nodes.
constexpr double kDriftRebuildSeconds = 30;

}  // namespace

void RealAudioEngine::nodeCheckTick() {
  if (!isRunning()) return;
  {
    BuildLockGuard l(buildLock_);
    if (!lastLayout_) return;
  }
  jitterPolicyCheck();
  if (++nodeCheckTicks_ % kDriftCheckTicks == 0) latencyDriftCheck();
}

void RealAudioEngine::latencyDriftCheck() {
  // 1.
  if (!isRunning()) return;
  std::map<std::string, double> bases;
  {
    BuildLockGuard l(buildLock_);
    if (!lastLayout_) return;
  }
  // 2.
  netTierCheck();
  // 3.
  {
    BuildLockGuard l(buildLock_);
    bases = lastNodeBaseMs_;
  }
  // 4. Each node's latency and margin now against what the plan was built with.
  bool rebuild = false;
  for (const auto& [uid, base] : bases) {
    const double drift = nodeBaseMs(uid) + marginNowMs(uid) - base;
    BuildLockGuard l(buildLock_);
    const double last = lastDriftMs_.count(uid) ? lastDriftMs_[uid] : 0.0;
    int& streak = driftStreak_[uid];
    if (std::fabs(drift) > kDriftMs && std::fabs(drift - last) < kDriftMs) {
      ++streak;
    } else {
      streak = std::fabs(drift) > kDriftMs ? 1 : 0;
    }
    lastDriftMs_[uid] = drift;
    // On the steady clock: a wall clock set back would hold every rebuild off for as long.
    const double now = double(hostNow()) * 1e-9;
    if (streak >= kDriftChecks && now - lastDriftRebuildAt_ > kDriftRebuildSeconds) {
      streak = 0;
      lastDriftRebuildAt_ = now;
      rebuild = true;
    }
  }
  // 5.
  if (rebuild) {
    rebuildPlan();
  } else {
    BuildLockGuard l(buildLock_);
    publishTapLatency();
  }
}
