// RealAudioEngine's Calibrate task with the computer's own microphone: check, play the chirp
// programme (each routed wired speaker in turn, the seen network nodes over their own streams),
// analyse the wired arrivals, measure the nodes, apply. A task that ends in a failure or a
// cancel before it applied puts the calibration figures and the speaker set's stored sync trims
// back as they were when it began. The stages run on the task's worker thread; node chirps run
// on threads of their own beside the measurement.
#include <chrono>
#include <cmath>
#include <semaphore>
#include <thread>

#include "engine/EngineSelection.hpp"
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "measure/CalAnalysis.hpp"
#include "measure/MeasureDSP.hpp"
#include "measure/MeasurementIO.hpp"
#include "model/CalSource.hpp"
#include "nodes/NetNodeIds.hpp"
#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodePi.hpp"
#include "nodes/NetNodeProbe.hpp"
#include "nodes/NetNodeTier.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace {

constexpr double kLeadSeconds = 0.3;
constexpr double kSlowOutputMs = 40;
constexpr double kSlowExtraSeconds = 1.2;
constexpr double kChirpGapSeconds = 0.5;
constexpr size_t kMaxChirpedNodes = 8;
constexpr double kNodeSlotExtraSeconds = 2.2;
constexpr double kNodeTailExtraSeconds = 3.2;
constexpr double kWiredTailSeconds = 1.0;
constexpr double kNodeLeadExtraSeconds = 0.9;
constexpr double kMinCanaryBridgeMs = 30;
constexpr auto kNodeWait = std::chrono::seconds(8);
constexpr double kSearchBeforeSeconds = 0.05;


struct PlanRow {
  std::string uid;
  int64_t emit = 0;
  double reported = 0;
};

}  // namespace

// The scratch the Calibrate stages share.
struct CalWork {
  std::optional<std::string> micProblem;
  std::optional<AggregateLayout> layout;
  std::vector<float> chirp;
  std::vector<PlanRow> plan;
  std::vector<std::string> nodeUIDs;
  std::mutex nodeLock;  // the node chirp senders' reports
  std::map<std::string, uint64_t> nodeSendHost;
  std::map<std::string, int> nodeChirpMarginMs;
  std::vector<float> recording;
  uint64_t firstInputHost = 0, firstOutputHost = 0;
  double canaryBridgeMs = 0;
  double minMs = 0;
  std::map<std::string, double> macRaw;
  std::string summary;
  // What a roll-back puts back: the figures when the task began and the stored sync trims of
  // its speaker set (none: the key was absent).
  bool copied = false;
  bool applied = false;
  std::map<std::string, double> arrivalMs, marginMs, levelDB;
  std::string trimsKey;
  std::optional<Settings::Value> trims;
};

EngineTaskPlan RealAudioEngine::calStages(const EngineState& state) {
  auto work = std::make_shared<CalWork>();
  EngineTaskPlan plan;
  plan.stages.push_back({"Checking microphone\u2026", [this, state, work] { calCheck(*work, state); }});
  plan.stages.push_back({"Playing chirps (quiet)\u2026", [this, state, work] { calPlay(work, state); }});
  plan.stages.push_back({"Analyzing arrivals\u2026", [this, work] { calAnalyse(*work); }});
  plan.stages.push_back({"Measuring the Wi-Fi node\u2026", [this, work] { calNodes(*work); }});
  plan.stages.push_back({"Applying alignment\u2026", [this, work] { calApply(*work); }});
  plan.rollBack = [this, work] { calRollBack(*work); };
  return plan;
}

void RealAudioEngine::calCheck(CalWork& work, const EngineState& state) {
  // The figures as they stand, for a roll-back.
  const auto routed = EngineSelection::routedDevices(state);
  {
    BuildLockGuard l(buildLock_);
    work.arrivalMs = calArrivalMs_;
    work.marginMs = calArrivalMarginMs_;
    work.levelDB = calLevelDB_;
  }
  work.trimsKey = "sync.trims." + EngineSelection::routedSetSignature(routed);
  work.trims = Settings::standard().object(work.trimsKey);
  work.copied = true;
  // 1-3.
  if (routed.empty()) throw TaskFail("Nothing routed \u2014 assign channel roles first.");
  work.micProblem = micUnavailableReason();
  work.layout = measurementLayout(state);
}

void RealAudioEngine::calPlay(const std::shared_ptr<CalWork>& shared, const EngineState& state) {
  CalWork& work = *shared;
  if (work.micProblem || !work.layout) return;
  const AggregateLayout& layout = *work.layout;
  // 1.
  const double fs = layout.sampleRate;
  work.chirp = MeasureDSP::calChirp(fs);
  const auto chirpLength = int64_t(work.chirp.size());
  // 2. The wired programme.
  std::vector<MeasurementIO::Entry> entries;
  int64_t cursor = int64_t(std::floor(kLeadSeconds * fs));
  for (const auto& d : state.devices) {
    if (d.channels.empty() || !layout.channelOffset.count(d.uid)) continue;
    const auto id = RealEngineHAL::deviceID(d.uid);
    const double reported = id ? RealEngineHAL::reportedOutputLatencyMs(*id) : 0;
    if (reported > kSlowOutputMs) cursor += int64_t(std::floor(kSlowExtraSeconds * fs));
    MeasurementIO::Entry entry;
    entry.startFrame = cursor;
    for (const auto& c : d.channels) entry.channels.push_back(uint32_t(layout.tapInputChannels + layout.channelOffset.at(d.uid) + c.index));
    entry.templ = work.chirp;
    entries.push_back(std::move(entry));
    work.plan.push_back({d.uid, cursor, reported});
    cursor += chirpLength + int64_t(std::floor(kChirpGapSeconds * fs));
  }
  // 3. The seen nodes in tier order; zones other than the primary keep their nominal alignment.
  std::vector<std::string> chirped;
  const auto primary = NetNode::primaryUID();
  for (const auto& uid : NetNode::orderedNet(EngineSelection::routedDevices(state))) {
    if (!NetNodeProbe::forNode(uid)->seen()) continue;
    const auto entry = NetNode::entry(uid);
    const bool isPrimary = primary && Text::lowercased(*primary) == Text::lowercased(uid);
    if (entry && entry->zone && !isPrimary) {
      taskBreadcrumb("node chirp: " + displayName(uid) + " is a zone: nominal alignment, lag " +
                     std::to_string(zoneLagInForce(uid)) + " ms \u2014 no chirp");
      continue;
    }
    chirped.push_back(uid);
  }
  // 4.
  const double slot = double(chirpLength) / fs + kNodeSlotExtraSeconds;
  const size_t k = std::min(chirped.size(), kMaxChirpedNodes);
  const double tail = k > 0 ? slot * double(k - 1) + kNodeTailExtraSeconds : kWiredTailSeconds;
  // 6. One sender per node beside the measurement. They run on threads of their own: each
  // blocks for the whole programme, and up to eight play at once.
  std::vector<std::shared_ptr<ChirpDone>> senders;
  for (size_t i = 0; i < k; ++i) {
    const std::string uid = chirped[i];
    work.nodeUIDs.push_back(uid);
    auto done = std::make_shared<ChirpDone>(0);
    senders.push_back(done);
    const double lead = double(cursor) / fs + kNodeLeadExtraSeconds + double(i) * slot;
    std::thread([self = shared_from_this(), shared, uid, fs, lead, done] {
      self->streamNodeChirp(
          uid, shared->chirp, fs, lead,
          [shared, uid](uint64_t host, int margin) {
            std::lock_guard<std::mutex> l(shared->nodeLock);
            shared->nodeSendHost[uid] = host;
            shared->nodeChirpMarginMs[uid] = margin;
          },
          *done);
    }).detach();
  }
  // 7.
  uint64_t firstInputWallHost = 0;
  auto system = sharedAudioSystem();
  MeasurementIO::Result result;
  if (system) {
    result = MeasurementIO::run(
        *system, layout.aggregateID, fs, entries, tail,
        [this] {
          std::lock_guard<std::mutex> l(taskCancelLock_);
          return taskCancelRequested_;
        },
        &work.firstInputHost, &work.firstOutputHost, &firstInputWallHost, true);
  } else {
    result.failure = MeasurementIO::Failure{MeasurementIO::kTimedOut};
  }
  // 8. A cancel ends the task; any other failure leaves the calibration to reported latencies.
  if (result.failure && result.failure->msg == MeasurementIO::kCanceled) throw TaskFail(EngineTask::kCanceled);
  if (result.failure) {
    work.micProblem = result.failure->msg;
  } else {
    work.recording = std::move(result.recording);
  }
  // 9.
  if (firstInputWallHost > work.firstInputHost) {
    const double bridge = double(firstInputWallHost - work.firstInputHost) / 1e6;
    work.canaryBridgeMs = bridge >= kMinCanaryBridgeMs ? bridge : 0;
  }
  for (auto& done : senders) done->try_acquire_for(kNodeWait);
}

void RealAudioEngine::calAnalyse(CalWork& work) {
  if (work.micProblem || !work.layout) return;
  const double fs = work.layout->sampleRate;
  // 1. Where playback began on the recording's time line.
  int64_t shift = 0;
  if (work.firstOutputHost != 0 && work.firstInputHost != 0) {
    const double seconds = double(int64_t(work.firstOutputHost - work.firstInputHost)) / 1e9;
    shift = int64_t(std::floor(fs * seconds));
    taskBreadcrumb(Text::format("cal frame shift (playback vs recording): %+.1f ms", seconds * 1000.0));
  }
  // 2-4.
  std::vector<CalAnalysis::Slot> slots;
  for (const auto& row : work.plan) slots.push_back(CalAnalysis::Slot{row.uid, row.emit});
  auto wired = CalAnalysis::wiredArrivals(work.recording, fs, work.chirp, slots, shift, kSearchBeforeSeconds);
  if (wired.unheard) {
    throw TaskFail("Chirp not heard from a speaker (low correlation) \u2014 is one muted, or the room noisy? Nothing "
                   "changed.");
  }
  for (const auto& a : wired.arrivals) work.macRaw[a.uid] = a.ms;
  // 5.
  const bool anyBT = std::any_of(work.plan.begin(), work.plan.end(), [](const PlanRow& r) { return r.reported > kSlowOutputMs; });
  auto commit = commitWiredArrivals(wired.arrivals, anyBT);
  work.minMs = commit.minMs;
  work.summary = commit.summary;
}

void RealAudioEngine::calNodes(CalWork& work) {
  if (work.nodeUIDs.empty()) return;
  // 1. Node frames are placed by the capture's clock anchors; without them nothing is measured.
  if (work.micProblem || work.firstInputHost == 0 || work.firstOutputHost == 0 || !work.layout ||
      work.recording.empty()) {
    taskBreadcrumb("node cal: missing clock anchor \u2014 skipped (frames must never mix)");
    return;
  }
  const double fs = work.layout->sampleRate;
  for (const auto& uid : work.nodeUIDs) {
    const std::string name = displayName(uid);
    uint64_t sendHost = 0;
    std::optional<int> chirpMargin;
    {
      std::lock_guard<std::mutex> l(work.nodeLock);
      if (auto it = work.nodeSendHost.find(uid); it != work.nodeSendHost.end()) sendHost = it->second;
      if (auto it = work.nodeChirpMarginMs.find(uid); it != work.nodeChirpMarginMs.end()) chirpMargin = it->second;
    }
    if (sendHost == 0) {
      taskBreadcrumb("node cal (" + name + "): no send anchor \u2014 skipped");
      continue;
    }
    const auto emit = int64_t(std::floor(fs * double(int64_t(sendHost - work.firstInputHost)) / 1e9));
    if (emit < 1 || emit >= int64_t(work.recording.size())) {
      taskBreadcrumb("node cal (" + name + "): emit anchor outside capture (" + std::to_string(emit) + ") \u2014 skipped");
      continue;
    }
    auto heard = CalAnalysis::nodeArrival(work.recording, fs, work.chirp, emit);
    if (!heard) {
      taskBreadcrumb("node cal (" + name + "): chirp unheard (low correlation) \u2014 node keeps its previous figure");
      notify(name + ": chirp wasn't heard \u2014 it keeps its previous figure. Is it on and audible?");
      continue;
    }
    const int margin = chirpMargin.value_or(marginNowMs(uid));
    auto value = acceptNodeArrival(name, heard->ms, heard->snr, work.canaryBridgeMs, work.minMs, std::max(margin, 0));
    if (!value) continue;
    work.macRaw[uid] = heard->ms;
    {
      BuildLockGuard l(buildLock_);
      calArrivalMs_[uid] = *value;
      if (margin >= 0) {
        calArrivalMarginMs_[uid] = margin;
      } else {
        calArrivalMarginMs_.erase(uid);
      }
    }
    work.summary += Text::format(" / %s %.0f ms", name.c_str(), *value);
  }
}

void RealAudioEngine::calApply(CalWork& work) {
  // From here on the calibration is the task's result: nothing is rolled back.
  work.applied = true;
  std::map<std::string, double> arrival, margin, level;
  {
    BuildLockGuard l(buildLock_);
    if (work.micProblem) {
      calArrivalMs_.clear();
      calArrivalMarginMs_.clear();
      calLevelDB_.clear();
    }
    arrival = calArrivalMs_;
    margin = calArrivalMarginMs_;
    level = calLevelDB_;
  }
  saveDoubleMap(arrival, "cal.arrivalMs");
  saveDoubleMap(margin, "cal.arrivalMarginMs");
  saveDoubleMap(level, "cal.levelDB");
  if (!work.micProblem) {
    Settings::standard().setDate("cal.date", clock_.wallNow());
    saveCalSource(CalSource::mac(), Settings::standard());
  }
  rebuildPlan();
  if (work.micProblem) {
    notify("Aligned from reported latencies \u2014 " + *work.micProblem + ".");
  } else if (!work.summary.empty()) {
    notify("Measured arrivals: " + work.summary + ".");
  }
}

void RealAudioEngine::calRollBack(CalWork& work) {
  if (!work.copied || work.applied) return;
  {
    BuildLockGuard l(buildLock_);
    calArrivalMs_ = work.arrivalMs;
    calArrivalMarginMs_ = work.marginMs;
    calLevelDB_ = work.levelDB;
  }
  if (work.trims) {
    Settings::standard().set(work.trimsKey, *work.trims);
  } else {
    Settings::standard().remove(work.trimsKey);
  }
}
