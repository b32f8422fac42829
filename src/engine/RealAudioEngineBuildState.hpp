#pragma once
// What RealAudioEngine keeps under its buildLock besides the senders and the request: the
// rebuild's inputs kept across rebuilds (sync trims, velocities, pilot gains), the routing book
// and the sync tracker's generation, the alignment figures and the tap's published latency, the
// sync tracker's frame, trim control and Bluetooth upkeep. A base of RealAudioEngine, whose
// members use these as their own; the lock and its rules are the engine's.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/RealAudioEngineValues.hpp"
#include "measure/ClockKF.hpp"
#include "platform/MainLoop.hpp"

struct RealAudioEngineBuildState {
  // The rebuild's inputs kept across rebuilds.
  std::map<std::string, double> trimVelocityMsPerSec_;
  uint64_t lastVelFoldHost_ = 0;
  std::map<std::string, double> syncTrimMs_;
  std::map<std::string, double> appliedSinceMs_;
  std::map<std::string, double> pilotGainMul_;
  std::map<std::string, bool> btIsBluetooth_;
  std::map<std::string, double> lastPilotCarriers_;
  std::set<std::string> failedOverUIDs_;
  double lastVolumeScalar_ = 1.0;
  // Apply's routing book and the sync tracker's generation.
  uint64_t syncGen_ = 0;
  int syncLockStreak_ = 0;
  std::string lastRoutedSig_;
  std::set<std::string> lastRoutedSet_;
  std::set<std::string> probationUIDs_, btReconnecting_, btLostPending_;
  std::map<std::string, uint64_t> linkHealthySince_;
  bool syncTimerRunning_ = false;
  std::vector<std::pair<std::string, int>> reconnectCalls_;
  std::vector<bool> trackerStops_;
  int trackerStarts_ = 0;
  int rebuilds_ = 0;
  // Alignment figures (effectiveAlignment) and the tap's published latency (publishTapLatency).
  double lastMaxBaseMs_ = 0;
  // The largest delay a routed speaker outside the zones adds on top of the alignment (its own
  // delay setting plus its sync trim), ms; set with lastMaxBaseMs_.
  double lastSpeakerDelayMs_ = 0;
  double lastStaticMaxBaseMs_ = 0;
  std::map<std::string, double> lastNodeBaseMs_;
  std::map<std::string, int> driftStreak_;
  std::map<std::string, double> lastDriftMs_;
  static constexpr uint32_t kNothingPublished = 4294967295u;
  uint32_t publishedLatencyFrames_ = kNothingPublished;
  double publishedLatencyMs_ = 0;
  std::map<std::string, double> clockSkewMsPerSec_;
  std::map<std::string, std::string> lastSyncVia_;
  // The sync tracker's frame.
  bool syncBusy_ = false;
  int syncMissStreak_ = 0;
  int micFailStreak_ = 0;
  std::optional<std::string> lastLockStatus_;
  bool lockNoticePending_ = false;
  uint64_t lastLockNoticeHost_ = 0;
  std::map<std::string, double> lastSyncResiduals_;
  std::map<std::string, uint64_t> trimTransitUntil_;
  std::map<std::string, int> pilotFails_;
  std::map<std::string, std::vector<double>> pilotAgree_;
  std::map<std::string, std::vector<double>> contentAgree_;
  std::map<std::string, int> anyMissStreak_;
  std::map<std::string, std::vector<std::pair<double, double>>> lagHistory_;  // (s, ms)
  std::map<std::string, std::vector<double>> phaseSkewHist_;
  std::map<std::string, bool> phaseSkewOK_;
  std::map<std::string, double> bandOffsetMs_;
  // Trim control.
  std::map<std::string, uint64_t> lastBigTrim_, lastKFHost_;
  std::map<std::string, ClockKF> clockKF_;
  std::vector<double> pairSkewHist_;
  // Bluetooth upkeep.
  std::map<std::string, double> btLagBaseline_;
  std::map<std::string, int> btOverStreak_, failoverCount_;
  std::map<std::string, uint64_t> btLastFlush_;
  uint64_t lastAnyFlush_ = 0;
  bool acousticCeilingNoticed_ = false;
  // The latency drift check's last rebuild (seconds since 1970; the distant past at first).
  double lastDriftRebuildAt_ = -1e300;
  std::function<void()> syncStubForTesting_;
  std::function<RealEngineValues::SyncHeard()> syncMeasureStub_;
  std::function<std::optional<RealEngineValues::SyncAlignOutcome>()> syncCorrectStub_;
  // The repeating 23 s trigger; main loop only.
  std::optional<MainLoop::TimerId> syncTimer_;
};
