// RealAudioEngine's reading of a phone's recording of the Calibrate programme. The recording's
// first sample is taken to be at the phone's start signal; every chirp is searched in a window
// around where it should be (clamped to the recording). A seat run turns the phone's chirp
// positions into seat arrivals with the phone microphone's stored offset; a control run, with
// the phone beside the computer, measures that offset against the computer's own microphone.
// Runs on the Calibrate task's worker thread.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/RealAudioEngine.hpp"
#include "engine/SyncValues.hpp"
#include "measure/CalAnalysis.hpp"
#include "measure/MeasureDSP.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace {

// Lowest sample rate accepted, in Hz; a recording at exactly 8000 still passes.
constexpr int kMinRate = 8000;
// Search room around an expected chirp. In the control run at 48000 Hz this is 14400 samples
// before the expected start, and the 0.7 s below adds 33600 after the chirp's end.
constexpr double kWiredBeforeSeconds = 0.3;
constexpr double kWiredAfterSeconds = 0.7;
constexpr double kFirstChirpAfterSeconds = 0.4;
// Applied only to the control run's direct correlation peaks; a peak at exactly 8 counts as heard.
constexpr double kMinSNR = 8;
using RealEngineValues::kSlowOutputMs;
using SyncValues::secondsBetween;

// Rounds halves away from zero.
int64_t nearest(double x) { return int64_t(std::llround(x)); }
// Truncates toward zero.
int64_t trunc64(double x) { return int64_t(x); }


// NaN prints as "nan" whatever its sign bit.
double printable(double v) { return std::isnan(v) ? std::fabs(v) : v; }

}  // namespace

// Both runs share one time line in recording samples: F is the programme's first frame, and every
// chirp is placed relative to it. A seat run commits arrivals and returns a summary. A control run
// returns either the measured offset or a refusal text in the third field. Bad input and an
// unheard wired output throw TaskFail instead.
RealAudioEngine::PhoneAnalysis RealAudioEngine::analysePhoneRecording(
    const RemoteCalSession& remote, const RemoteCalSession::Ready& ready, const std::vector<float>& recording,
    int rate, double programmeFs, const std::vector<CalPlanRow>& plan, const std::vector<std::string>& nodeUIDs,
    const std::map<std::string, uint64_t>& nodeSendHost, const std::map<std::string, int>& nodeChirpMarginMs,
    uint64_t firstOutHost, const std::map<std::string, double>& hostRaw) {
  // Common start.
  if (rate < kMinRate || recording.size() <= size_t(rate / 2)) {
    // Half a second or less counts as empty: at 48000 Hz, 24000 samples are refused and 24001
    // pass.
    throw TaskFail("The phone's recording was empty. Nothing changed.");
  }
  // Zero means no start time was captured, and without it neither F nor any node's send offset can
  // be computed.
  if (firstOutHost == 0) {
    throw TaskFail("The computer lost the moment the chirps started \u2014 try again. Nothing changed.");
  }
  const double fs = rate;
  // Signed, because computed positions can fall before the recording's start and are compared with
  // this.
  const auto length = int64_t(recording.size());
  const std::vector<float> chirp = MeasureDSP::calChirp(fs);
  const auto L = int64_t(chirp.size());
  // Where the programme's first frame lies in the recording.
  const int64_t F = nearest(secondsBetween(ready.host, firstOutHost) * fs);
  // When each node's chirp left, in seconds after the programme's first frame.
  std::vector<std::pair<std::string, double>> sendOffsets;
  for (const auto& uid : nodeUIDs) {
    auto it = nodeSendHost.find(uid);
    // A node without a send time gets no entry: the seat run logs and skips it, and the control
    // run leaves it out of the comparison.
    if (it == nodeSendHost.end() || it->second == 0) continue;
    sendOffsets.emplace_back(uid, secondsBetween(firstOutHost, it->second));
  }
  auto sendOffset = [&](const std::string& uid) -> std::optional<double> {
    for (const auto& [u, s] : sendOffsets) {
      if (u == uid) return s;
    }
    return std::nullopt;
  };
  std::vector<CalAnalysis::Slot> slots;
  // Emit positions count frames at the programme's rate and are rescaled to the recording's: frame
  // 96000 at 48000 Hz becomes sample 88200 at 44100 Hz.
  for (const auto& row : plan) slots.push_back({row.uid, nearest(fs * double(row.emit) / programmeFs)});
  taskBreadcrumb(Text::format("phone cal (%s): frame 0 predicted at %.1f ms into the recording (%d Hz, %.2f s)",
                              remote.name.c_str(), double(F) / fs * 1000.0, rate, double(length) / fs));

  if (!remote.control) {
    // A seat run.
    if (!remote.offsetMs || !std::isfinite(*remote.offsetMs)) {
      throw TaskFail("Put the phone next to the computer for this one \u2014 the first run from a phone measures its "
                     "microphone's delay against the computer's.");
    }
    const double offsetMs = *remote.offsetMs;
    // Moves the expected positions by the microphone's delay so the search windows sit where the
    // chirps should be. With F at 72000, 120 ms at 48000 Hz gives S = 77760.
    const int64_t S = F + nearest(offsetMs / 1000.0 * fs);
    auto wired = CalAnalysis::wiredArrivals(recording, fs, chirp, slots, S, kWiredBeforeSeconds);
    if (wired.unheard) {
      // Thrown before anything is committed, so one silent wired output leaves all figures as they
      // were.
      throw TaskFail("The phone didn't hear " + calLabel(*wired.unheard) +
                     " \u2014 is it on, and audible from your seat? Nothing changed.");
    }
    std::vector<CalAnalysis::Arrival>& arrivals = wired.arrivals;
    std::map<std::string, double> raw;
    // Arrivals were measured from S, which already contains the offset; adding it back gives the
    // raw figure that seatArrivals takes together with the offset.
    for (const auto& a : arrivals) raw.emplace(a.uid, a.ms + offsetMs);  // a uid met twice keeps its first
    const auto seat = CalAnalysis::seatArrivals(raw, offsetMs);
    for (auto& a : arrivals) a.ms = seat.at(a.uid);
    const bool anyBT =
        std::any_of(plan.begin(), plan.end(), [](const CalPlanRow& r) { return r.reported > kSlowOutputMs; });
    // Must come before the node loop, since each node is committed against this call's minMs.
    auto commit = commitWiredArrivals(arrivals, anyBT);
    std::string summary = commit.summary;
    for (const auto& uid : nodeUIDs) {
      const std::string name = displayName(uid);
      const auto offset = sendOffset(uid);
      if (!offset) {
        taskBreadcrumb("phone cal (" + name + "): no send anchor \u2014 skipped");
        continue;
      }
      // A node's anchor is its own send time on the shifted line: S = 77760 and a send 2 s in give
      // 173760 at 48000 Hz.
      const int64_t K = S + nearest(*offset * fs);
      if (K < 1 || K >= length) {
        taskBreadcrumb("phone cal (" + name + "): emit anchor outside the phone's recording (" + std::to_string(K) +
                       ") \u2014 skipped");
        continue;
      }
      auto heard = CalAnalysis::nodeArrival(recording, fs, chirp, K);
      if (!heard) {
        // Unlike a wired output, an unheard node doesn't end the run; the others are still
        // committed.
        taskBreadcrumb("phone cal (" + name + "): chirp unheard \u2014 node keeps its previous figure");
        notify(name + ": the phone didn't hear its chirp \u2014 it keeps its previous figure. Is it on and audible?");
        continue;
      }
      auto m = nodeChirpMarginMs.find(uid);
      // The margin recorded for the chirp wins over the present one, which may have moved since.
      const int margin = m != nodeChirpMarginMs.end() ? m->second : marginNowMs(uid);
      commitNodeArrival(uid, name, heard->ms, heard->snr, 0, commit.minMs, margin, summary);
    }
    return {summary, std::nullopt, std::nullopt};
  }

  // A control run: the earliest chirp the computer heard places the phone's time line.
  std::optional<int64_t> W;
  auto earliest = [&](int64_t at) { W = W ? std::min(*W, at) : at; };
  for (const auto& slot : slots) {
    // Predicts where the phone would hear this chirp if it had no delay: F = 72000, emit 96000 and
    // 50 ms at the computer give 170400 at 48000 Hz.
    if (auto mac = hostRaw.find(slot.uid); mac != hostRaw.end()) earliest(F + slot.emit + nearest(fs * mac->second / 1000.0));
  }
  for (const auto& [uid, offset] : sendOffsets) {
    if (auto mac = hostRaw.find(uid); mac != hostRaw.end()) earliest(F + nearest(fs * (offset + mac->second / 1000.0)));
  }
  if (!W) {
    return {"", std::nullopt,
            "The computer's microphone heard no speaker, so the phone's delay couldn't be measured. Try again."};
  }
  // The search starts at the recording's beginning but ends 0.4 s after the predicted chirp's end,
  // which limits how late a delay can be found.
  auto first = MeasureDSP::xcorrPeak(recording, 0, *W + L + trunc64(kFirstChirpAfterSeconds * fs), chirp);
  // The negated comparison also refuses an SNR that is NaN.
  if (!first || !(first->snr >= kMinSNR)) {
    return {"", std::nullopt,
            "The phone didn't hear the first chirp \u2014 is the app allowed to use the microphone, and is the phone "
            "next to the computer? Try again."};
  }
  // The phone's coarse delay in samples: a peak at 176160 against W = 170400 gives 5760, or 120 ms
  // at 48000 Hz.
  const int64_t D = first->idx - *W;
  const int64_t shifted = F + D;
  const double coarseMs = double(D) / fs * 1000.0;
  std::map<std::string, double> phone;
  for (const auto& slot : slots) {
    // A chirp the computer missed has no figure to compare with.
    if (!hostRaw.count(slot.uid)) continue;
    const int64_t at = shifted + slot.emit;
    auto pk = MeasureDSP::xcorrPeak(recording, at - trunc64(kWiredBeforeSeconds * fs),
                                    at + L + trunc64(kWiredAfterSeconds * fs), chirp);
    // The coarse delay is added back because the window was already shifted by it. A peak 2400
    // samples after its anchor is 50 + 120 = 170 ms, against the computer's 50.
    if (pk && pk->snr >= kMinSNR) phone[slot.uid] = coarseMs + double(pk->idx - at) / fs * 1000.0;
  }
  for (const auto& [uid, offset] : sendOffsets) {
    if (!hostRaw.count(uid)) continue;
    if (auto heard = CalAnalysis::nodeArrival(recording, fs, chirp, shifted + nearest(offset * fs))) {
      phone[uid] = coarseMs + heard->ms;
    }
  }
  std::string line;
  for (const auto& [uid, ms] : phone) {  // ascending uid order
    auto mac = hostRaw.find(uid);
    // Each uid in phone passed the hostRaw check above, so NaN is only a fallback.
    const double hostMs = mac != hostRaw.end() ? mac->second : std::numeric_limits<double>::quiet_NaN();
    line += (line.empty() ? "" : " | ") +
            Text::format("%s phone %.1f / mac %.1f ms", calLabel(uid).c_str(), printable(ms), printable(hostMs));
  }
  taskBreadcrumb("phone cal control: " + line);
  const auto verdict = CalAnalysis::phoneOffset(phone, hostRaw);
  if (!verdict.accepted()) {
    taskBreadcrumb("phone cal control refused: " + verdict.refusal);
    return {"", std::nullopt, verdict.refusal};
  }
  const double offset = *verdict.offsetMs;
  // Only a finite offset is stored, under the phone's uid, since a seat run refuses any other; the
  // figure is returned either way.
  if (std::isfinite(offset)) {
    Settings::standard().setDouble("cal.phoneOffsetMs." + remote.uid, offset);
    taskBreadcrumb(Text::format("phone cal control: %s offset %.1f ms stored", remote.name.c_str(), offset));
  }
  return {"", offset, std::nullopt};
}
