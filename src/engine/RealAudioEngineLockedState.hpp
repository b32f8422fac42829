#pragma once
// RealAudioEngine's state groups that each have a lock (or a thread) of their own: calibration
// and capability, room EQ, the audio-system watchers, the IO block, the tap, the default-output
// guard, volume polling and the demo, tasks, the switches outside the request, the leveler's
// debug lines, the reports and the Tune curves last read. A base of RealAudioEngine, whose
// members use these as their own; each group's comment names its lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/RealAudioEngineValues.hpp"
#include "measure/RemoteCalSession.hpp"
#include "model/DeviceCapability.hpp"
#include "model/RoomEQProfile.hpp"
#include "model/TapLayoutReport.hpp"
#include "model/TapMap.hpp"
#include "platform/MainLoop.hpp"
#include "platform/audio/AudioTypes.hpp"

struct RealAudioEngineLockedState {
  // ---- Calibration and capability (loaded at construction) ----
  std::map<std::string, double> calArrivalMs_, calArrivalMarginMs_, calLevelDB_;
  std::map<std::string, MeasureDSP::DeviceCapability> capabilityMap_;
  double lastTuneMatchDB_ = 0;  // under buildLock

  // ---- Room EQ ----
  std::map<std::string, RoomEQProfile> roomProfiles_, roomProfilesV2_, roomEQByUID_;
  std::atomic<bool> legacyEQNoticeShown_{false};

  // ---- Audio-system watchers (under watcherLock) ----
  std::mutex watcherLock_;
  std::string lastWatcherSig_;
  std::vector<AudioListenerID> coreAudioWatchers_;
  std::map<std::string, uint64_t> lastWatcherFire_;
  std::optional<uint64_t> lastIORestart_, lastRateNoticeHost_;
  std::set<std::string> toldFeedback_;  // the feedback paths told while they last
  int clockGuardAttempts_ = 0;
  bool clockLookPending_ = false;  // a refused clock restore waits for its look again

  // ---- IO (start, stop and teardown run one at a time on the main thread or the start queue) ----
  mutable std::mutex ioLock_;
  std::optional<AudioProcessHandle> processHandle_;

  // ---- The tap ----
  mutable std::mutex tapMapLock_;
  TapMap tapMap_ = TapMap::legacy714;
  TapLayoutReport tapLayoutReport_;
  AudioDeviceId tapDeviceID_ = 0;

  // ---- The default-output guard ----
  mutable std::mutex guardLock_;
  std::optional<std::string> guardTapUID_;
  bool guardInstalled_ = false;
  std::optional<AudioListenerID> guardListener_;
  double lastReassert_ = -1e300;  // the distant past
  // A change inside the put-back gap waits for a look once the gap has passed (main loop only).
  bool guardRecheckPending_ = false;
  // Looks still to take after a put-back, one gap apart, whatever the change events say: the
  // audio server may leave a change untold (main loop only).
  int guardLooksLeft_ = 0;
  bool guardLateLook_ = false;  // the pending look is that later one
  // A default naming an output not listed yet is looked at again shortly (main loop only).
  bool guardUnlistedPending_ = false;
  int guardUnlistedLooks_ = 0;
  // The output the system's sound went to when the user (or the desktop) chose it again right
  // after a put-back: the array hears nothing of this computer meanwhile. Under guardLock_.
  std::optional<std::string> systemOutputAway_;

  // ---- Volume polling and the demo (main loop; the demo's pair also under demoLock) ----
  std::optional<MainLoop::TimerId> volTimer_;
  std::mutex demoLock_;
  std::function<void()> demoDone_;
  std::optional<MainLoop::TimerId> demoTimer_;

  // ---- Tasks ----
  std::mutex taskCancelLock_;
  bool taskCancelRequested_ = false;
  std::mutex remoteCalLock_;
  std::shared_ptr<RemoteCalSession> armedRemoteCal_;

  // ---- Switches outside the request ----
  std::atomic<bool> layoutRenderOn_{false};

  bool drcDebug_ = false;
  std::optional<MainLoop::TimerId> debugTimer_;  // main loop only


  // ---- Reports ----
  mutable std::mutex reportLock_;
  std::string latencyString_ = "\u2013";
  int kHz_ = 48;
  std::string syncStatus_ = "off";
  std::optional<MainLoop::TimerId> latencyTimer_;

  // ---- The Tune curves last read, by uid: the file is read again only when it changed ----
  using TuneFileVersion = RealEngineValues::TuneFileVersion;
  using ReadTuneCurve = RealEngineValues::ReadTuneCurve;
  std::mutex tuneCurveLock_;
  std::map<std::string, ReadTuneCurve> tuneCurves_;
};
