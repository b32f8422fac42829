// RealAudioEngine's Calibrate task: check, play the chirp programme (each routed wired speaker
// in turn, the seen network nodes over their own streams), analyse the wired arrivals, measure
// the nodes, apply. With a phone session the phone records the programme too: the task waits
// for its upload after playing and reads it before applying; a control run (the phone beside the
// computer) also records on the computer's microphone, a seat run only on the phone. A task
// that ends in a failure or a cancel before it applied puts the calibration figures and the
// speaker set's stored sync trims back as they were when it began. The stages run on the task's
// worker thread; node chirps run on threads of their own beside the measurement.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <semaphore>
#include <thread>

#include "engine/EngineSelection.hpp"
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "measure/CalAnalysis.hpp"
#include "measure/MeasureDSP.hpp"
#include "measure/MeasurementIO.hpp"
#include "model/CalSource.hpp"
#include "nodes/trust/Ids.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/Tier.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"

namespace {

constexpr double kLeadSeconds = 0.3;
using RealEngineValues::kSlowOutputMs;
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
// A phone run: the phone's start signal comes this long before the programme, which with it
// must fit in one phone recording; the upload is awaited this long, polled this often.
constexpr int kPhoneLeadMs = 1500;
constexpr double kPhoneLeadStepSeconds = 0.05;
constexpr double kPhoneRecordingMaxSeconds = 59;
constexpr double kUploadWaitSeconds = 45;
constexpr double kUploadPollSeconds = 0.2;

using PlanRow = RealAudioEngine::CalPlanRow;

}  // namespace

// The scratch the Calibrate stages share.
struct CalWork {
  std::shared_ptr<RemoteCalSession> remote;  // none: a microphone run
  bool phoneOnly = false;                    // a seat run: the computer's microphone is not used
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
  std::map<std::string, double> hostRaw;
  std::string summary;
  std::optional<RemoteCalSession::Ready> ready;
  std::vector<float> phoneRecording;
  int phoneRate = 0;
  std::optional<double> offsetMs;
  std::optional<std::string> problem;
  // What a roll-back puts back: the figures when the task began and the stored sync trims of
  // its speaker set (none: the key was absent).
  bool copied = false;
  bool applied = false;
  std::map<std::string, double> arrivalMs, marginMs, levelDB;
  std::string trimsKey;
  std::optional<Settings::Value> trims;
};

EngineTaskPlan RealAudioEngine::calStages(const EngineState& state, std::shared_ptr<RemoteCalSession> remote) {
  auto work = std::make_shared<CalWork>();
  const bool phone = remote != nullptr;
  work->phoneOnly = phone && !remote->control;
  work->remote = std::move(remote);
  EngineTaskPlan plan;
  plan.stages.push_back({phone ? "Getting ready \u2014 the phone is the microphone\u2026" : "Checking microphone\u2026",
                         [this, state, work] { calCheck(*work, state); }});
  plan.stages.push_back({phone ? "Playing chirps \u2014 the phone is listening\u2026" : "Playing chirps (quiet)\u2026",
                         [this, state, work] { calPlay(work, state); }});
  if (phone) plan.stages.push_back({"Waiting for the phone's recording\u2026", [this, work] { calWait(*work); }});
  plan.stages.push_back({"Analyzing arrivals\u2026", [this, work] { calAnalyse(*work); }});
  plan.stages.push_back({"Measuring the Wi-Fi node\u2026", [this, work] { calNodes(*work); }});
  if (phone) plan.stages.push_back({"Reading the phone's recording\u2026", [this, work] { calRead(*work); }});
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
  work.micProblem = work.phoneOnly ? std::nullopt : micUnavailableReason();
  if (work.remote && work.remote->control && work.micProblem) {
    throw TaskFail("The first run from a phone needs the computer's microphone too, and it is unavailable: " +
                   *work.micProblem + ". Nothing changed.");
  }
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
  // 5. A phone run: the programme must fit in one recording; the phone gets its start signal
  // and a lead before the programme begins.
  if (work.remote) {
    double programme = tail;
    if (!entries.empty()) {
      const auto last = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.startFrame < b.startFrame;
      });
      programme += double(last->startFrame + int64_t(last->templ.size())) / fs;
    }
    checkPhoneProgramme(programme);
    work.ready = work.remote->markReady(kPhoneLeadMs, programme, hostNow(), clock_.wallNow());
    taskBreadcrumb(Text::format("phone cal (%s, %s): answer released, programme %.2f s after a %d ms lead",
                                work.remote->name.c_str(), work.remote->control ? "control" : "seat", programme,
                                kPhoneLeadMs));
    const int steps = int(std::lround(kPhoneLeadMs / 1000.0 / kPhoneLeadStepSeconds));
    for (int i = 0; i < steps; ++i) {
      if (taskCancelled()) throw TaskFail(EngineTask::kCanceled);
      sleepFor(kPhoneLeadStepSeconds);
    }
    if (taskCancelled()) throw TaskFail(EngineTask::kCanceled);
  }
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
        [this] { return taskCancelled(); }, &work.firstInputHost, &work.firstOutputHost, &firstInputWallHost,
        !work.phoneOnly);
  } else {
    result.failure = MeasurementIO::Failure{MeasurementIO::kTimedOut};
  }
  // 8. A cancel ends the task; any other failure ends a phone run (once its node senders have
  // ended) and leaves a microphone run's calibration to reported latencies.
  if (result.failure && result.failure->msg == MeasurementIO::kCanceled) throw TaskFail(EngineTask::kCanceled);
  if (result.failure && work.remote) {
    for (auto& done : senders) done->try_acquire_for(kNodeWait);
    throw TaskFail(result.failure->msg);
  }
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

void RealAudioEngine::calWait(CalWork& work) {
  if (!work.remote || !work.layout) return;
  RemoteCalSession& session = *work.remote;
  // The deadline and the polls run on the engine's clock.
  const uint64_t deadline = hostNow() + uint64_t(kUploadWaitSeconds * 1e9);
  for (uint64_t now = hostNow(); now < deadline; now = hostNow()) {
    if (taskCancelled()) break;
    std::unique_lock<std::mutex> lock(session.mutex);
    if (session.recording) {
      work.phoneRecording = *session.recording;
      work.phoneRate = session.recordingRate;
      lock.unlock();
      const double seconds = double(work.phoneRecording.size()) / double(std::max(work.phoneRate, 1));
      taskBreadcrumb(Text::format("phone cal (%s): recording %.2f s at %d Hz", session.name.c_str(), seconds,
                                  work.phoneRate));
      return;
    }
    waitOnSession(session, lock, std::min(kUploadPollSeconds, double(deadline - now) / 1e9));
  }
  if (taskCancelled()) throw TaskFail(EngineTask::kCanceled);
  throw TaskFail("The phone's recording never arrived \u2014 keep the app open until it finishes, then try again. "
                 "Nothing changed.");
}

void RealAudioEngine::waitOnSession(RemoteCalSession& session, std::unique_lock<std::mutex>& lock, double seconds) {
  if (clock_.sleep) {
    lock.unlock();
    clock_.sleep(seconds);
    lock.lock();
    return;
  }
  session.cond.wait_for(lock, std::chrono::duration<double>(seconds));
}

void RealAudioEngine::calAnalyse(CalWork& work) {
  if (work.phoneOnly || work.micProblem || !work.layout) return;
  const double fs = work.layout->sampleRate;
  // 1. How far playback began after recording, for the log only: the recording is already
  // indexed on the programme's output time line (its frame j was heard when output frame j
  // played), so a chirp emitted at `emit` is searched from `emit`. Shifting by this difference
  // again would make every raw arrival early by it, and a phone's offset, measured against the
  // raw arrivals, late by it.
  if (work.firstOutputHost != 0 && work.firstInputHost != 0) {
    const double seconds = double(int64_t(work.firstOutputHost - work.firstInputHost)) / 1e9;
    taskBreadcrumb(Text::format("cal frame shift (playback vs recording): %+.1f ms", seconds * 1000.0));
  }
  // 2-4.
  std::vector<CalAnalysis::Slot> slots;
  for (const auto& row : work.plan) slots.push_back(CalAnalysis::Slot{row.uid, row.emit});
  auto wired = CalAnalysis::wiredArrivals(work.recording, fs, work.chirp, slots, /*shift=*/0, kSearchBeforeSeconds);
  if (wired.unheard) {
    throw TaskFail("Chirp not heard from a speaker (low correlation) \u2014 is one muted, or the room noisy? Nothing "
                   "changed.");
  }
  for (const auto& a : wired.arrivals) work.hostRaw[a.uid] = a.ms;
  // 5.
  const bool anyBT = std::any_of(work.plan.begin(), work.plan.end(), [](const PlanRow& r) { return r.reported > kSlowOutputMs; });
  auto commit = commitWiredArrivals(wired.arrivals, anyBT);
  work.minMs = commit.minMs;
  work.summary = commit.summary;
}

void RealAudioEngine::calNodes(CalWork& work) {
  if (work.phoneOnly || work.nodeUIDs.empty()) return;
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
    // Where the chirp left, on the recording's (output) time line.
    const auto emit = int64_t(std::floor(fs * double(int64_t(sendHost - work.firstOutputHost)) / 1e9));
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
    if (commitNodeArrival(uid, name, heard->ms, heard->snr, work.canaryBridgeMs, work.minMs, margin, work.summary)) {
      work.hostRaw[uid] = heard->ms;
    }
  }
}

bool RealAudioEngine::commitNodeArrival(const std::string& uid, const std::string& name, double arrivalMs, double snr,
                                        double bridgeMs, double minMs, int marginMs, std::string& summary) {
  auto value = acceptNodeArrival(name, arrivalMs, snr, bridgeMs, minMs, std::max(marginMs, 0));
  if (!value) return false;
  {
    BuildLockGuard l(buildLock_);
    calArrivalMs_[uid] = *value;
    if (marginMs >= 0) {
      calArrivalMarginMs_[uid] = marginMs;
    } else {
      calArrivalMarginMs_.erase(uid);
    }
  }
  summary += Text::format(" / %s %.0f ms", name.c_str(), *value);
  return true;
}

void RealAudioEngine::calRead(CalWork& work) {
  if (!work.layout || !work.ready) throw TaskFail("The chirps never started. Nothing changed.");
  std::map<std::string, uint64_t> sendHost;
  std::map<std::string, int> margins;
  {
    std::lock_guard<std::mutex> l(work.nodeLock);
    sendHost = work.nodeSendHost;
    margins = work.nodeChirpMarginMs;
  }
  auto result = analysePhoneRecording(*work.remote, *work.ready, work.phoneRecording, work.phoneRate,
                                      work.layout->sampleRate, work.plan, work.nodeUIDs, sendHost, margins,
                                      work.firstOutputHost, work.hostRaw);
  if (work.remote->control) {
    work.offsetMs = result.offsetMs;
    work.problem = result.problem;
    if (work.offsetMs) work.summary += Text::format("; phone microphone offset %.1f ms", *work.offsetMs);
  } else {
    work.summary = result.summary;
  }
}

void RealAudioEngine::checkPhoneProgramme(double programmeSeconds) {
  if (programmeSeconds + kPhoneLeadMs / 1000.0 > kPhoneRecordingMaxSeconds) {
    throw TaskFail(Text::format("This array's chirp programme (%.0f s) is longer than a phone can record in one go. "
                                "Nothing changed.",
                                programmeSeconds));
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
    saveCalSource(work.phoneOnly ? CalSource::phone(work.remote->name) : CalSource::mac(), Settings::standard());
  }
  rebuildPlan();
  // The phone's answer: the arrivals of the speakers this run chirped.
  if (work.remote) {
    std::set<std::string> chirped(work.nodeUIDs.begin(), work.nodeUIDs.end());
    for (const auto& row : work.plan) chirped.insert(row.uid);
    RemoteCalSession::MeasuredResult measured;
    {
      BuildLockGuard l(buildLock_);
      for (const auto& [uid, ms] : calArrivalMs_) {
        if (chirped.count(uid)) measured.arrivals[uid] = ms;
      }
    }
    measured.offsetMs = work.offsetMs;
    measured.problem = work.problem;
    {
      std::lock_guard<std::mutex> l(work.remote->mutex);
      work.remote->measuredResult = std::move(measured);
    }
  }
  if (work.micProblem) {
    notify("Aligned from reported latencies \u2014 " + *work.micProblem + ".");
  } else if (!work.summary.empty()) {
    notify((work.phoneOnly ? "Measured from the phone at the seat: " : "Measured arrivals: ") + work.summary + ".");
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
