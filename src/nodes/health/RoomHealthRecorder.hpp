#pragma once
// The room-health recorder: the lock-guarded 30-minute record of one host sample at most every
// 0.9 s and one sample per configured node each time, in rings of 1800 samples. The store feeds
// it (main thread); the room-health view and the web remote read it. Every method takes the
// recorder's lock; summaries copy the rings under it and compute outside it. Any normal thread.
// Times are a steady clock's: the store uses seconds since boot, counting time asleep, which no
// time sync or manual setting steps, so a wall-clock step neither wipes the holes on record nor
// keeps them, and a sleep reads as a gap. Should a caller's clock still go back, every sample
// would lie in the future and the record would stop until the clock caught up: the record's own
// time moves on from its last sample instead, by the step (held for later samples and reads), so
// the window keeps its 30 minutes.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nodes/health/RoomHealth.hpp"

namespace RoomHealth {

constexpr int kRecorderCapacity = 1800;     // 30 minutes at one sample a second
constexpr double kHostSampleEvery = 0.9;     // seconds between host samples, at least
constexpr double kPruneEvery = 60.0;        // seconds between prunings, at least
constexpr double kStateDictReuse = 5.0;     // seconds a state dictionary is reused

class Recorder {
 public:
  // Empty rings of that capacity (at least 1); the host ring's storage is reserved at once.
  explicit Recorder(int capacity);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The one recorder of the process (capacity 1800), made on first use.
  static Recorder& shared();

  // Whether a host sample is due at t: the host ring is empty or its last sample is ≥ 0.9 s old
  // (or at t or later: the clock went back, and the record's time moves on from it).
  bool due(double t);
  // Records one host sample and, at most once a minute, forgets nodes not sampled for 30 minutes.
  void recordHost(double t, double load1, int cores, const std::optional<std::string>& uplink,
                 double usedMbps, double budgetMbps);
  // Records one node sample, marked with the host's last sample's busy and Wi-Fi state;
  // congested: the node's link is congested now (its sender's sends are being refused); clockUs:
  // the uncertainty of the host's clock line for the node (µs; none while its stream is untimed);
  // linkDown: the node's link is down now (its sender's datagrams are refused as unreachable).
  void recordNode(const std::string& uid, const std::string& name, double t, Cls cls,
                  std::int64_t holes, std::int64_t lastHoleMs, std::int64_t skips, bool wired,
                  bool congested = false, std::optional<double> clockUs = std::nullopt, bool linkDown = false,
                  std::optional<double> lossPct = std::nullopt);
  // Forgets every sample and the record's own time shift (a fresh record on its caller's clock).
  void clear();
  // Samples held for a node; 0 for one never recorded (or forgotten).
  int nodeSampleCount(const std::string& uid);

  // The summary of the 30 minutes before now.
  Summary summary(double now);
  // The summary as the web remote's dictionary, reused for up to 5 s.
  nlohmann::json stateDict(double now);

 private:
  struct NodeRecord {
    std::string name;
    Ring<NodeSample> ring;
  };
  struct CachedState;
  Summary summaryAt(double now);  // now on the record's own time

  std::mutex lock_;
  const int capacity_;
  Ring<HostSample> mac_;
  std::map<std::string, NodeRecord> nodes_;
  std::vector<std::string> order_;
  double lastPrune_ = -std::numeric_limits<double>::infinity();
  double shift_ = 0;  // seconds the record's time runs ahead of the caller's clock, after it went back
  std::unique_ptr<CachedState> cachedState_;
};

}  // namespace RoomHealth
