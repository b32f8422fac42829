// The room-health recorder.
#include "nodes/health/RoomHealthRecorder.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace RoomHealth {

namespace {

// Slack in seconds for the 0.9 s test in due, far too small to let samples come noticeably faster.
constexpr double kTimeTolerance = 1e-6;

// Pins an out-of-range value to the nearest limit of Int, where a plain cast would turn it into an
// unrelated number: 70000 cores become 32767 in an int16_t.
template <class Int>
Int clampTo(std::int64_t v) {
  return Int(std::clamp<std::int64_t>(v, std::numeric_limits<Int>::min(),
                                      std::numeric_limits<Int>::max()));
}

}  // namespace

// Defined here because the header only forward-declares nlohmann::json, which cannot be held by
// value there. at is on the record's own time, shift_ included.
struct Recorder::CachedState {
  double at;
  nlohmann::json dict;
};

Recorder::Recorder(int capacity) : capacity_(std::max(capacity, 1)), mac_(capacity_) {}

// Defaulted here, where CachedState is complete, as the unique_ptr needs it to be to delete one.
Recorder::~Recorder() = default;

Recorder& Recorder::shared() {
  static Recorder recorder(kRecorderCapacity);
  return recorder;
}

// Not a pure query: a backward step changes shift_, which recording and reading then add to their
// times, so ask this before recording at the same t. With the last sample at 100 and t = 40,
// shift_ becomes 60.9, t counts as 100.9 and the sample is due.
bool Recorder::due(double t) {
  std::lock_guard<std::mutex> g(lock_);
  const auto last = mac_.last();
  // The caller's clock went back: the record's own time moves on from its last sample instead, so
  // the next sample is due now and follows it.
  if (last && t + shift_ < last->t) shift_ = last->t + kHostSampleEvery - t;
  // Times may be large (seconds since a reference date, about 8e8, resolve to ~1e-7 s in a
  // double): a sample meant 0.9 s after the last one must not read as 0.89999998 s and be skipped.
  return !last || t + shift_ - last->t >= kHostSampleEvery - kTimeTolerance;
}

void Recorder::recordHost(double t, double load1, int cores, const std::optional<std::string>& uplink,
                         double usedMbps, double budgetMbps) {
  std::lock_guard<std::mutex> g(lock_);
  t += shift_;
  HostSample s;
  s.t = t;
  s.load1 = float(load1);
  s.cores = clampTo<std::int16_t>(cores);
  s.uplink = uplinkFromWord(uplink);
  s.usedMbps = float(usedMbps);
  s.budgetMbps = float(budgetMbps);
  mac_.append(s);

  // lastPrune_ starts at minus infinity, so the first host sample prunes too. A node goes by its
  // newest sample, so one that is still being recorded keeps its older samples.
  if (t - lastPrune_ >= kPruneEvery) {
    lastPrune_ = t;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      const auto newest = it->second.ring.last();
      if (!newest || newest->t < t - kWindowSeconds)
        it = nodes_.erase(it);
      else
        ++it;
    }
    // order_ must follow nodes_: recordNode appends a uid it does not find in the map, so one left
    // behind here would appear twice in the summary when the node came back.
    std::erase_if(order_, [&](const std::string& uid) { return !nodes_.count(uid); });
  }
}

void Recorder::recordNode(const std::string& uid, const std::string& name, double t, Cls cls,
                          std::int64_t holes, std::int64_t lastHoleMs, std::int64_t skips,
                          bool wired, bool congested, std::optional<double> clockUs, bool linkDown,
                          std::optional<double> lossPct) {
  std::lock_guard<std::mutex> g(lock_);
  const auto lastHost = mac_.last();
  NodeSample s;
  s.t = t + shift_;
  s.cls = cls;
  s.holes = clampTo<std::int32_t>(holes);
  s.lastHoleMs = clampTo<std::int32_t>(lastHoleMs);
  s.skips = skips;
  s.wired = wired;
  s.congested = congested;
  s.linkDown = linkDown;
  // Judged by the latest host sample, so a round records the host before its nodes. A core count
  // below 1 counts as 1; without a host sample both flags stay false.
  s.hostBusy = lastHost && double(lastHost->load1) > double(std::max<int>(lastHost->cores, 1));
  s.hostOnWifi = lastHost && lastHost->uplink == Uplink::wifi;
  // A missing or negative reading leaves the field at -1, its mark for unknown.
  if (clockUs && *clockUs >= 0) s.clockUs = float(std::min(*clockUs, 1e9));
  if (lossPct && *lossPct >= 0) s.lossPct = float(std::min(*lossPct, 100.0));

  auto it = nodes_.find(uid);
  if (it == nodes_.end()) {
    it = nodes_.emplace(uid, NodeRecord{name, Ring<NodeSample>(capacity_)}).first;
    order_.push_back(uid);
  }
  it->second.name = name;
  it->second.ring.append(s);
}

void Recorder::clear() {
  std::lock_guard<std::mutex> g(lock_);
  mac_ = Ring<HostSample>(capacity_);
  nodes_.clear();
  order_.clear();
  // The shift goes back to 0, so new times may be lower than the old prune time; keeping that
  // would hold pruning back until they passed it.
  lastPrune_ = -std::numeric_limits<double>::infinity();
  shift_ = 0;
  cachedState_.reset();
}

int Recorder::nodeSampleCount(const std::string& uid) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = nodes_.find(uid);
  return it == nodes_.end() ? 0 : int(it->second.ring.size());
}

Summary Recorder::summary(double now) {
  // The lock is released before summaryAt takes it again, since a std::mutex cannot be locked
  // twice by one thread.
  double at;
  {
    std::lock_guard<std::mutex> g(lock_);
    at = now + shift_;
  }
  return summaryAt(at);
}

Summary Recorder::summaryAt(double now) {
  struct Copied {
    std::string uid, name;
    std::vector<NodeSample> samples;
  };
  std::vector<HostSample> mac;
  std::vector<Copied> nodes;
  {
    std::lock_guard<std::mutex> g(lock_);
    mac = mac_.ordered();
    nodes.reserve(order_.size());
    for (const auto& uid : order_) {
      auto it = nodes_.find(uid);
      if (it == nodes_.end()) continue;
      nodes.push_back(Copied{uid, it->second.name, it->second.ring.ordered()});
    }
  }
  Summary s;
  s.mac = summarise(mac, now, kWindowSeconds);
  s.nodes.reserve(nodes.size());
  for (const auto& n : nodes)
    s.nodes.push_back(summarise(n.uid, n.name, n.samples, now, kWindowSeconds, kShortWindowSeconds));
  s.causes = likelyCauses(s.nodes, s.mac);
  return s;
}

nlohmann::json Recorder::stateDict(double now) {
  {
    std::lock_guard<std::mutex> g(lock_);
    now += shift_;
    // A dictionary built at 100 serves calls up to just before 105. A time before it was built
    // does not match and builds anew.
    if (cachedState_ && now >= cachedState_->at && now - cachedState_->at < kStateDictReuse)
      return cachedState_->dict;
  }
  // Built without the lock, so two callers may both build one; the later to finish replaces the
  // other's.
  nlohmann::json dict = RoomHealth::stateDict(summaryAt(now));
  std::lock_guard<std::mutex> g(lock_);
  cachedState_ = std::make_unique<CachedState>(CachedState{now, dict});
  return dict;
}

}  // namespace RoomHealth
