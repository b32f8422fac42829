// The sync tracker's baseline: forgotten at every start (except the band offsets, which come
// back from storage), and the trims of a routed speaker set stored so that the next start with
// the same speakers begins aligned. The settings are read and written outside buildLock.
#include "engine/RealAudioEngine.hpp"

namespace {

const char* const kBandOffsetsKey = "sync.bandoff";
const char* const kTrimsKeyPrefix = "sync.trims.";

}  // namespace

void RealAudioEngine::resetSyncBaseline() {
  const auto bandOffsets = loadDoubleMap(kBandOffsetsKey);
  BuildLockGuard l(buildLock_);
  contentAgree_.clear();
  anyMissStreak_.clear();
  pilotAgree_.clear();
  syncTrimMs_.clear();
  lastSyncResiduals_.clear();
  pilotFails_.clear();
  lastSyncVia_.clear();
  lagHistory_.clear();
  clockSkewMsPerSec_.clear();
  phaseSkewHist_.clear();
  phaseSkewOK_.clear();
  clockKF_.clear();
  appliedSinceMs_.clear();
  lastKFHost_.clear();
  pilotGainMul_.clear();
  pairSkewHist_.clear();
  btLagBaseline_.clear();
  btOverStreak_.clear();
  btIsBluetooth_.clear();
  failedOverUIDs_.clear();
  probationUIDs_.clear();
  linkHealthySince_.clear();
  trimVelocityMsPerSec_.clear();
  trimTransitUntil_.clear();
  syncMissStreak_ = 0;
  syncLockStreak_ = 0;
  micFailStreak_ = 0;
  lastVelFoldHost_ = 0;
  lastLockStatus_.reset();
  lastRoutedSig_.clear();
  bandOffsetMs_ = bandOffsets;
  ++syncGen_;
}

void RealAudioEngine::persistSyncTrims() {
  std::map<std::string, double> trims, bandOffsets;
  std::string signature;
  {
    BuildLockGuard l(buildLock_);
    trims = syncTrimMs_;
    signature = lastRoutedSig_;
    bandOffsets = bandOffsetMs_;
  }
  if (signature.empty()) return;
  const std::string key = kTrimsKeyPrefix + signature;
  auto stored = loadDoubleMap(key);
  for (const auto& [uid, ms] : trims) stored[uid] = ms;
  saveDoubleMap(stored, key);
  auto storedOffsets = loadDoubleMap(kBandOffsetsKey);
  for (const auto& [uid, ms] : bandOffsets) storedOffsets[uid] = ms;
  saveDoubleMap(storedOffsets, kBandOffsetsKey);
}
