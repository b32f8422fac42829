// RealAudioEngine's Tune task: the microphone check and stimuli, one play-and-record pass of
// every routed speaker (a quiet stimulus per channel, then one loud sweep per speaker) analysed
// into grid responses, and the fit that turns them into room-correction profiles, capabilities,
// bass polarities and suggested roles, stores them and makes the new profiles play at once.
// The stages run on the task's worker thread.
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/EngineSelection.hpp"
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "engine/TuneFit.hpp"
#include "engine/TuneTask.hpp"
#include "measure/MeasurementIO.hpp"
#include "model/RoomEQLoader.hpp"
#include "platform/Log.hpp"
#include "platform/Settings.hpp"

namespace {

// The inverse filter and the deconvolution records are built from this length and the two band
// edges below, while the sweep itself comes from tuneSweep, which takes only the rate. The two
// must describe the same sweep, or the deconvolution no longer collapses it to a peak.
constexpr double kSweepSeconds = 4.096;
constexpr double kSweepF0 = 40, kSweepF1 = 20000;
constexpr double kBedSeconds = 2;
constexpr double kPreSeconds = 0.3, kGapSeconds = 0.5;
using RealEngineValues::kSlowOutputMs;
constexpr double kSlowLeadSeconds = 1.7, kLeadSeconds = 0.5;
constexpr double kTailSeconds = 1.0;
constexpr double kSearchAfterSeconds = 1.5;
constexpr double kMinSweepSNR = 8;
constexpr double kCutShortSeconds = 0.2;
constexpr double kSegmentBeforeSeconds = 0.2, kSegmentAfterSeconds = 1.0;
constexpr double kPeakWindowSeconds = 0.05;
constexpr double kMinPeak = 1e-6;
// 20·log10(2), the level that the doubling of the loud stimulus adds. Change it together with that
// factor in tuneSweepPass, or loud and quiet responses stop being comparable.
constexpr double kLoudGainDB = 6.020599913279624;
constexpr double kSweepLevelReference = 0.08;

constexpr const char* kNotHeard =
    "Sweep not heard from a routed speaker (low correlation) \u2014 muted, or the room is too noisy. Nothing saved.";
constexpr const char* kCutShort = "Recording was cut short \u2014 try again. Nothing saved.";
constexpr const char* kDeconvFailed = "Sweep deconvolution failed \u2014 try again. Nothing saved.";

int64_t truncated(double x) { return int64_t(x); }

// One played stimulus of the pass.
struct Item {
  // The start is a frame of the play programme and sweepOff the distance from there to the sweep:
  // bed plus silence for a quiet stimulus, 0 for a loud one.
  std::string uid;
  int64_t start = 0;
  int64_t sweepOff = 0;
  bool loud = false;
};

// Walks arrays and objects down to their floats. It is needed because dump writes NaN and infinity
// as null, which would silently put holes into stored curves.
bool finiteJson(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_array() || j.is_object()) {
    for (const auto& v : j) {
      if (!finiteJson(v)) return false;
    }
  }
  return true;
}

// Stores j as a JSON data value; a value with a non-finite number leaves the key as it was.
void storeJsonData(const std::string& key, const nlohmann::json& j) {
  if (!finiteJson(j)) return;
  const std::string text = j.dump();
  Settings::standard().setData(key, Settings::Bytes(text.begin(), text.end()));
}

}  // namespace

// The three stages share one TuneWork through a shared_ptr, and each holds the engine state as it
// was when the plan was made. They depend on their order: the check fills the layout, sweep and
// inverse filter, the pass fills the responses, and the fit reads both.
EngineTaskPlan RealAudioEngine::tunStages(const EngineState& state) {
  auto work = std::make_shared<TuneWork>();
  for (const auto& d : state.devices) {
    if (d.channels.empty()) continue;
    ++work->routedCount;
    if (!RealEngineHAL::isBuiltInSpeaker(d.uid)) work->candidates.push_back(d);
  }
  // Candidates leave out the built-in speakers, so the difference counts them: 5 routed devices
  // with 3 candidates give 2. The closing summary is told this number.
  work->builtInCount = work->routedCount - int(work->candidates.size());
  EngineTaskPlan plan;
  plan.stages.push_back({"Checking microphone\u2026", [this, state, work] { tuneCheck(*work, state); }});
  plan.stages.push_back({"Sweeping all speakers (one pass)\u2026", [this, work] { tuneSweepPass(*work); }});
  plan.stages.push_back({"Fitting correction filters\u2026", [this, state, work] { tuneFit(*work, state); }});
  return plan;
}

// Refuses before anything is played. The empty-routing test comes first because it would also
// leave the candidates empty and then give the wrong reason.
void RealAudioEngine::tuneCheck(TuneWork& work, const EngineState& state) {
  if (work.routedCount == 0) throw TaskFail("Nothing routed \u2014 assign channel roles first.");
  if (work.candidates.empty()) {
    throw TaskFail("Only built-in speakers are routed \u2014 the mic sits inside them, so a sweep would measure the "
                   "chassis, not the room. Nothing to tune.");
  }
  if (auto reason = micUnavailableReason()) throw TaskFail("Tune needs the microphone \u2014 " + *reason + ".");
  work.layout = measurementLayout(state);
  const double sr = work.layout->sampleRate;
  work.sweep = MeasureDSP::tuneSweep(sr);
  work.bed = MeasureDSP::lfNoiseBed(sr, kBedSeconds);
  auto inverse = MeasureDSP::essInverse(sr, kSweepSeconds, kSweepF0, kSweepF1);
  work.inverse = std::move(inverse.inv);
  work.refIdx = inverse.refIdx;
  work.refVal = float(inverse.refVal);
  // Passes the inverse filter with its peak position and value to get the reference that later
  // responses are measured against. It may be absent, in which case the pass hands on a null
  // reference.
  work.refDeconv = MeasureDSP::essReference(sr, work.inverse, work.refIdx, work.refVal);
}

void RealAudioEngine::tuneSweepPass(TuneWork& work) {
  if (!work.layout) return;
  const AggregateLayout& layout = *work.layout;
  const double sr = layout.sampleRate;
  // 1. The stimuli.
  const int64_t pre = truncated(kPreSeconds * sr), gap = truncated(kGapSeconds * sr);
  std::vector<float> quietStimulus(work.bed);
  // Appends silence between bed and sweep. At 48 kHz, a bed of 96000 frames and 14400 frames of
  // silence put the sweep 110400 frames into the stimulus.
  quietStimulus.resize(work.bed.size() + size_t(pre), 0.0f);
  quietStimulus.insert(quietStimulus.end(), work.sweep.begin(), work.sweep.end());
  const int64_t quietSweepOff = int64_t(work.bed.size()) + pre;
  std::vector<float> loudStimulus(work.sweep);
  for (float& v : loudStimulus) v *= 2.0f;
  // 2. A slow output gets a longer lead-in.
  double slowest = 0;
  for (const auto& d : work.candidates) {
    // One lead-in serves the whole pass, so the slowest speaker decides it; a device that can't be
    // found doesn't count. At 48 kHz the first stimulus starts at frame 24000, or at 81600 once a
    // latency exceeds 40 ms.
    if (auto id = RealEngineHAL::deviceID(d.uid)) slowest = std::max(slowest, RealEngineHAL::reportedOutputLatencyMs(*id));
  }
  int64_t J = truncated((slowest > kSlowOutputMs ? kSlowLeadSeconds : kLeadSeconds) * sr);
  // 3-4. A quiet stimulus per channel, then one loud sweep per speaker on its first channel.
  std::vector<Item> items;
  std::vector<MeasurementIO::Entry> entries;
  auto outputChannel = [&](const DeviceRenderState& d, const ChannelRender& c) {
    // The at() throws for a device outside the layout, which is why both loops below skip such
    // devices first.
    return uint32_t(layout.channelOffset.at(d.uid) + layout.tapInputChannels + c.index);
  };
  for (const auto& d : work.candidates) {
    if (!layout.channelOffset.count(d.uid)) continue;
    for (const auto& c : d.channels) {
      entries.push_back({J, {outputChannel(d, c)}, quietStimulus});
      // Entries and items are pushed in pairs with the same start frame, since the analysis finds
      // each stimulus in the recording by its item alone.
      items.push_back({d.uid, J, quietSweepOff, false});
      J += int64_t(quietStimulus.size()) + gap;
    }
  }
  for (const auto& d : work.candidates) {
    if (!layout.channelOffset.count(d.uid)) continue;
    // A front channel exists because tunStages drops devices without channels.
    entries.push_back({J, {outputChannel(d, d.channels.front())}, loudStimulus});
    items.push_back({d.uid, J, 0, true});
    J += int64_t(loudStimulus.size()) + gap;
  }
  // 5.
  if (items.empty()) return;
  auto system = sharedAudioSystem();
  if (!system) throw TaskFail(MeasurementIO::kTimedOut);
  auto result = MeasurementIO::run(
      *system, layout.aggregateID, sr, entries, kTailSeconds, [this] { return taskCancelled(); }, nullptr, nullptr,
      nullptr, true);
  if (!result) throw TaskFail(result.failure->msg);
  const std::vector<float>& rec = result.recording;
  const auto N = int64_t(rec.size());
  const auto L = int64_t(work.sweep.size());
  // 6.
  const auto grid = MeasureDSP::logGrid(50, 16000, 120);
  // 7.
  std::map<std::string, std::vector<MeasureDSP::GridResponse>> channelResults;
  for (const Item& item : items) {
    const int64_t X = item.start + item.sweepOff;
    // The window opens one pre-silence before the planned sweep, which for a quiet stimulus is
    // where its bed ends, and closes 1.5 s after the planned end to allow for output latency. Both
    // ends are clamped to the recording.
    auto found = MeasureDSP::xcorrPeak(rec, std::max<int64_t>(0, X - pre),
                                       std::min<int64_t>(X + L + truncated(kSearchAfterSeconds * sr), N), work.sweep);
    // One unheard sweep ends the whole run. Nothing has been stored by then, because only tuneFit
    // writes settings and profiles.
    if (!found || found->snr < kMinSweepSNR) throw TaskFail(kNotHeard);
    const int64_t idx = found->idx;
    if (idx + L + truncated(kCutShortSeconds * sr) > N) throw TaskFail(kCutShort);
    const int64_t s0 = std::max<int64_t>(0, idx - truncated(kSegmentBeforeSeconds * sr));
    const int64_t s1 = std::min<int64_t>(idx + L + truncated(kSegmentAfterSeconds * sr), N);
    const std::vector<float> segment(rec.begin() + s0, rec.begin() + s1);
    std::vector<float> ir = MeasureDSP::fastConvolve(segment, work.inverse);
    const float scale = 1.0f / work.refVal;
    for (float& v : ir) v *= scale;
    // The inverse filter puts the peak refIdx samples after the sweep's start within the segment.
    // With idx 200000 at 48 kHz, s0 is 190400 and the peak is expected at 9600 + refIdx.
    const int64_t P = idx - s0 + work.refIdx;
    const int64_t lo = std::max<int64_t>(0, P - truncated(kPeakWindowSeconds * sr));
    const int64_t hi = std::min<int64_t>(P + truncated(kPeakWindowSeconds * sr), int64_t(ir.size()) - 1);
    // Also keeps the peak search below from indexing outside the impulse response.
    if (lo >= hi) throw TaskFail(kDeconvFailed);
    int64_t best = lo;
    for (int64_t i = lo; i <= hi; ++i) {
      if (std::abs(ir[size_t(i)]) > std::abs(ir[size_t(best)])) best = i;
    }
    // Written as a negated comparison so that a NaN peak fails too.
    if (!(std::abs(ir[size_t(best)]) > kMinPeak)) throw TaskFail(kDeconvFailed);
    MeasureDSP::ESSDeconv deconv;
    deconv.ir = std::move(ir);
    deconv.peak = best;
    deconv.fs = sr;
    deconv.sweepSeconds = kSweepSeconds;
    deconv.logK = std::log(kSweepF1 / kSweepF0);
    const MeasureDSP::ESSDeconv* ref = work.refDeconv ? &*work.refDeconv : nullptr;
    if (item.loud) {
      // Loud sweeps have no bed, so none is passed. They give only the loud response, never the
      // level or the deconvolution kept for the speaker.
      auto resp = MeasureDSP::irGridResponse(deconv, ref, nullptr, nullptr, grid).resp;
      for (double& v : resp) v -= kLoudGainDB;
      work.loud[item.uid] = std::move(resp);
      continue;
    }
    // The bed's recording only when it lies wholly inside the record.
    const int64_t B = idx - item.sweepOff;
    std::optional<std::vector<float>> lfRec;
    if (B >= 0 && B + int64_t(work.bed.size()) <= N) lfRec.emplace(rec.begin() + B, rec.begin() + B + int64_t(work.bed.size()));
    channelResults[item.uid].push_back(
        MeasureDSP::irGridResponse(deconv, ref, lfRec ? &*lfRec : nullptr, &work.bed, grid));
    // Only a speaker's first quiet channel sets its level and deconvolution. The move must stay
    // after irGridResponse, which still reads deconv. An rms of 0.04 gives about -6 dB against the
    // 0.08 reference.
    if (!work.deconvs.count(item.uid)) {
      work.sweepLevels[item.uid] = 20.0 * std::log10(found->rms / kSweepLevelReference);
      work.deconvs.emplace(item.uid, std::move(deconv));
    }
  }
  // 8. Channels of one speaker: the mean response and the smallest null.
  for (auto& [uid, results] : channelResults) {
    // The mean is taken over decibel values, not power: channels at -10 and -4 dB give -7. Nulls
    // are compared only as far as both lists reach.
    MeasureDSP::GridResponse joined = results.front();
    for (size_t r = 1; r < results.size(); ++r) {
      for (size_t i = 0; i < joined.resp.size(); ++i) {
        joined.resp[i] += results[r].resp[i];
        if (i < joined.null.size() && i < results[r].null.size()) joined.null[i] = std::min(joined.null[i], results[r].null[i]);
      }
    }
    for (double& v : joined.resp) v /= double(results.size());
    work.quiet[uid] = std::move(joined);
  }
}

void RealAudioEngine::tuneFit(TuneWork& work, const EngineState& state) {
  if (!work.layout) return;
  const double sr = work.layout->sampleRate;
  // 1.
  const auto grid = MeasureDSP::logGrid(50, 16000, 120);
  // 2. The array mean of the normalised responses, with two or more speakers.
  std::vector<std::vector<double>> normalisedAll;
  for (const auto& d : work.candidates) {
    if (auto q = work.quiet.find(d.uid); q != work.quiet.end()) normalisedAll.push_back(TuneFit::normalised(grid, q->second.resp));
  }
  std::optional<std::vector<double>> arrayMean;
  // With a single speaker the mean would be its own response, so the fit gets none.
  if (normalisedAll.size() >= 2) {
    arrayMean.emplace(grid.size(), 0.0);
    for (const auto& n : normalisedAll) {
      for (size_t i = 0; i < arrayMean->size() && i < n.size(); ++i) (*arrayMean)[i] += n[i] / double(normalisedAll.size());
    }
  }
  const double bassShelf = [] {
    auto v = Settings::standard().object("tune.target.bass");
    return v && v->is_number() ? v->get<double>() : TuneFit::kDefaultBassShelfDB;
  }();
  // 3.
  std::map<std::string, MeasureDSP::DeviceCapability> capabilities;
  std::map<std::string, RoomEQLoader::Rows> profiles;
  std::map<std::string, RoomEQLoader::Response> responses;
  std::map<std::string, std::vector<double>> corrected;
  std::vector<std::string> filterCounts;
  for (const auto& d : work.candidates) {
    auto q = work.quiet.find(d.uid);
    if (q == work.quiet.end()) continue;
    const auto& [resp, null] = q->second;
    const auto id = RealEngineHAL::deviceID(d.uid);
    const std::string transport = TuneFit::transportWord(id ? RealEngineHAL::transportType(*id) : 0);
    const auto loud = work.loud.find(d.uid);
    const auto level = work.sweepLevels.find(d.uid);
    const auto deconv = work.deconvs.find(d.uid);
    // A missing loud response is passed as null and a missing level as 0 dB.
    auto cap = MeasureDSP::capability(resp, loud != work.loud.end() ? &loud->second : nullptr, grid,
                                      level != work.sweepLevels.end() ? level->second : 0.0, transport);
    cap.c50DB = deconv != work.deconvs.end() ? MeasureDSP::c50(deconv->second) : std::nullopt;
    capabilities[d.uid] = cap;
    // The clamped limit is only for the fit; the capability keeps the measured one, which the bass
    // selection below reads.
    const double fLo = TuneFit::clampedFLo(cap.fLo);
    const std::string prevKey = "tune.prevResp." + d.uid;
    // Reads the previous run's response before the next line overwrites it. Swapped, the run would
    // be compared with itself.
    const double cap8 = TuneFit::effortCapDB(Settings::standard().dataValue(prevKey), resp);
    storeJsonData(prevKey, nlohmann::json(resp));
    MeasureDSP::ModalT60 modal;
    if (deconv != work.deconvs.end()) {
      const MeasureDSP::ESSDeconv* dc = &deconv->second;
      // Holds a pointer into work.deconvs, so that map's entry must outlive the fit call. Without
      // a deconvolution the function stays empty.
      modal = [dc, sr](double f0) { return MeasureDSP::modalT60(dc->ir, dc->peak, sr, f0); };
    }
    auto rows = MeasureDSP::fitCorrectionV2(grid, resp, arrayMean ? &*arrayMean : nullptr, sr, fLo, &null, modal, cap8);
    auto curve = TuneFit::normalised(grid, resp);
    // Evaluated before the tilt rows are added, so the match figure compares the room correction
    // alone and not the bass and treble shelves.
    for (size_t i = 0; i < curve.size(); ++i) curve[i] += MeasureDSP::rowsMagnitudeDB(rows, grid[i], sr);
    corrected[d.uid] = std::move(curve);
    for (auto& row : MeasureDSP::tiltRows(sr, bassShelf, TuneFit::kTrebleShelfDB)) rows.push_back(std::move(row));
    RoomEQLoader::Rows stored;
    for (const auto& row : rows) {
      // Starts zeroed, so a shorter fitted row leaves zeros at its end and a longer one is cut to
      // the stored width.
      RoomEQLoader::Row r{};
      for (size_t k = 0; k < r.size() && k < row.size(); ++k) r[k] = row[k];
      stored.push_back(r);
    }
    filterCounts.push_back(std::to_string(stored.size()));
    profiles[d.uid] = std::move(stored);
    responses[d.uid] = {{"freq", grid}, {"db", resp}};
  }
  // 4.
  const double match = TuneFit::matchDB(grid, corrected);
  {
    // Held only for the assignment: rebuildPlan takes this lock itself, so no guard may still be
    // alive when it is called at the end.
    BuildLockGuard l(buildLock_);
    lastTuneMatchDB_ = match;
  }
  // 5. A write that fails keeps the old file whole; the fresh profiles then apply from memory.
  const bool saved = RoomEQLoader::saveV2(profiles, responses);
  if (!saved) Log::line("tune", "could not write " + RoomEQLoader::v2Path() + "; the new profiles apply until the next start");
  // 6.
  storeJsonData("capability.map", MeasureDSP::toJson(capabilities));
  // 7. Bass polarity over the bass-capable speakers.
  std::vector<std::string> bassUIDs;
  std::vector<std::vector<std::pair<double, double>>> bassResponses;
  for (const auto& d : work.candidates) {
    auto deconv = work.deconvs.find(d.uid);
    auto cap = capabilities.find(d.uid);
    // The negated test also leaves out a speaker whose lower limit is NaN.
    if (deconv == work.deconvs.end() || cap == capabilities.end() || !(cap->second.fLo < TuneFit::kBassCapableBelowHz)) continue;
    bassUIDs.push_back(d.uid);
    bassResponses.push_back(TuneFit::bassResponse(deconv->second));
  }
  // Polarity is relative, so one speaker has nothing to be matched with; the stored map then stays
  // as it was.
  if (bassUIDs.size() >= 2) {
    const auto signs = MeasureDSP::solveBassPolarity(bassResponses);
    std::map<std::string, double> polarity;
    for (size_t i = 0; i < bassUIDs.size() && i < signs.size(); ++i) polarity[bassUIDs[i]] = signs[i];
    saveDoubleMap(polarity, "bass.polarity");
  }
  // 8.
  const auto roles = MeasureDSP::suggestRoles(capabilities);
  if (!roles.empty()) storeJsonData("roles.suggested", nlohmann::json(roles));
  // 9.
  {
    BuildLockGuard l(buildLock_);
    capabilityMap_ = capabilities;
  }
  std::map<std::string, RoomEQProfile> inForce;
  if (saved) {
    inForce = RoomEQLoader::loadV2(RoomEQLoader::v2Path(), sr);
  } else {
    // What the file would have held: its old profiles with this run's in their place.
    inForce = RoomEQLoader::loadV2(RoomEQLoader::v2Path(), sr);
    for (const auto& [uid, rows] : profiles) {
      nlohmann::json j = nlohmann::json::array();
      for (const auto& r : rows) j.push_back(nlohmann::json(std::vector<double>(r.begin(), r.end())));
      // Rows go through the loader's own conversion, as JSON, to get profiles of the form loadV2
      // returns.
      if (auto profile = RoomEQLoader::profileFromRows(j, sr)) {
        inForce[uid] = *profile;
      } else {
        // Without this, the old profile from the file would go on playing for a speaker just
        // measured.
        inForce.erase(uid);
      }
    }
  }
  {
    BuildLockGuard l(buildLock_);
    roomProfilesV2_ = std::move(inForce);
  }
  // Runs after the new profiles are in place and before the rebuild, so that the plan is built
  // from what this run resolved.
  resolveRoomEQ(state);
  rebuildPlan();
  // 10.
  notify(TuneFit::summary(filterCounts, corrected.size() >= 2 ? std::optional<double>(match) : std::nullopt,
                          work.builtInCount));
}
