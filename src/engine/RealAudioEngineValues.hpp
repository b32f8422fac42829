#pragma once
// The value types the real engine hands out and keeps (RealAudioEngine names each as its own
// member type), and the hold of its build lock. Plain values; any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measure/ClockKF.hpp"
#include "model/AudioEngine.hpp"

// A hold of the engine's buildLock that marks the thread, so that rebuildPlan (which takes the
// lock itself and is not re-entrant) can assert in debug builds that its caller does not hold it.
class BuildLockGuard {
 public:
  explicit BuildLockGuard(std::mutex& lock);
  ~BuildLockGuard();
  BuildLockGuard(const BuildLockGuard&) = delete;
  BuildLockGuard& operator=(const BuildLockGuard&) = delete;
  // True while this thread holds a BuildLockGuard.
  static bool heldHere();

 private:
  std::mutex& lock_;
};

namespace RealEngineValues {

// An output that reports more latency than this (ms) is a slow one (a Bluetooth link, say): the
// chirp programmes give it a longer lead.
inline constexpr double kSlowOutputMs = 40;

// The engine's clock: host time (HostClock nanoseconds) and the date (seconds since 1970).
// Tests hand in a manual clock.
// after(seconds, job) runs job once that much later on the main loop (none: the process's main
// loop).
// sleep(seconds) blocks the calling worker thread (none: a real sleep).
struct Clock {
  std::function<uint64_t()> hostNow;
  std::function<double()> wallNow;
  std::function<void(double, std::function<void()>)> after{};
  std::function<void(double)> sleep{};
};

// What the wired arrivals of a calibration committed: the smallest arrival (ms) and the summary.
struct ArrivalCommit {
  double minMs = 0;
  std::string summary;
};

// One wired chirp of the Calibrate programme: the device, the programme frame its chirp starts
// at and its reported output latency (ms).
struct CalPlanRow {
  std::string uid;
  int64_t emit = 0;
  double reported = 0;
};

// What the phone's recording of the chirp programme gave: the summary, the phone microphone's
// offset (ms) or why it could not be measured.
struct PhoneAnalysis {
  std::string summary;
  std::optional<double> offsetMs;
  std::optional<std::string> problem;
};

// What a cycle's measurement found: its debug lines, the heard lags (ms), the speakers
// sharing content and the counts the status note carries.
struct SyncHeard {
  std::vector<std::string> lines;
  std::map<std::string, double> heard;
  std::set<std::string> shared;
  size_t measured = 0;
  int keptViaPilot = 0;
  int keptBeyondSlots = 0;
  int sharedBeyondSlots = 0;
  // The per-cycle values the later steps read: the kept entries in measurement order, how
  // each measured speaker was measured ("pilot" or "content"), the chosen pilot SNRs, the
  // phase-skew readings (ms/s), the content lags (ms), the pilot-fail updates (-1 resets, +1
  // counts), the accepted sets and the speakers with a slot whose pilot went unheard.
  struct Kept {
    std::string uid;
    double lag = 0;
    bool viaPilot = false;
  };
  std::vector<Kept> kept;
  std::set<std::string> measuredUIDs;
  std::map<std::string, std::string> via;
  std::map<std::string, double> pilotSNR, phaseSkew, contentLag;
  std::map<std::string, int> pilotFailUpdates;
  std::set<std::string> pilotAccepted, contentAccepted;
  std::vector<std::string> unheard;
  uint64_t micStartHost = 0;
};

// What the corrections of an aligning cycle did: a trim step taken, trim velocities changed,
// the largest clock-filter phase (ms).
struct SyncAlignOutcome {
  bool trimStep = false;
  bool velocitiesChanged = false;
  double maxdevMs = 0;
};

// Apply's Bluetooth and sync book-keeping.
struct SyncBookForTesting {
  uint64_t syncGen = 0;
  bool syncWanted = false;
  std::set<std::string> failedOver, probation, btReconnecting, btLostPending;
  std::vector<std::pair<std::string, int>> reconnectCalls;  // (uid, attempt)
  std::vector<bool> trackerStops;                           // clearTrims of every tracker stop
  int trackerStarts = 0;
  int rebuilds = 0;
};

// The sync tracker's miss and lock streaks.
struct SyncStreaksForTesting {
  int micFail = 0, miss = 0, lock = 0;
};

// What the measurement and the trim control carry from cycle to cycle.
struct SyncMeasureStateForTesting {
  std::map<std::string, std::string> lastSyncVia;
  std::map<std::string, int> pilotFails, anyMissStreak;
  std::map<std::string, size_t> lagHistory;
  std::map<std::string, double> clockSkew, bandOffsets, velocities, pilotGains, residuals;
  std::map<std::string, ClockKF> clockKF;
  std::vector<double> pairSkewHist;
  std::map<std::string, uint64_t> trimTransitUntil;
};

// What the Bluetooth upkeep keeps per speaker: losses and flush times (host ns).
struct BluetoothBookForTesting {
  std::map<std::string, int> failoverCount;
  std::map<std::string, uint64_t> lastFlush;
  uint64_t lastAnyFlush = 0;
  std::map<std::string, double> lagBaseline;
};

// The alignment figures and the tap's published latency.
struct AlignmentFiguresForTesting {
  double lastMaxBaseMs = 0, lastStaticMaxBaseMs = 0, lastSpeakerDelayMs = 0;
  std::map<std::string, double> lastNodeBaseMs;
  uint32_t publishedLatencyFrames = 0;
  double publishedLatencyMs = 0;
};

// What pollTapVolume computed: the volume target stored into the front end and the
// equal-loudness attenuation asked of it.
struct TapVolumeReading {
  float target = 1;
  double attDB = 0;
};

// The version of a Tune curve's file as last read: it is read again only when it changed.
struct TuneFileVersion {
  bool exists = false;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtimeNanos = 0;
  bool operator==(const TuneFileVersion&) const = default;
};

// A Tune curve as last read from its file.
struct ReadTuneCurve {
  std::string path;
  TuneFileVersion version;
  double sampleRate = 0;
  std::optional<TuneCurve> curve;
};

}  // namespace RealEngineValues
