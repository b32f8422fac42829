// The measuring half of a sync cycle: from one microphone recording, every local speaker's lag
// behind the render time line — by its own pilot burst or, failing that, by correlating the
// recording with what it was given to play (its render ring) — the speakers that share content,
// the heard map and the per-band group delays; then, under buildLock, the band offsets, the clock
// skews and the bookkeeping that carries agreement and miss counts from cycle to cycle.
//
// Runs on the cycle's utility thread. The recording, the ring copies and the copies of engine
// maps are the cycle's own; engine fields are written only under buildLock after the generation
// check.
#include <algorithm>
#include <cmath>

#include "engine/RealAudioEngine.hpp"
#include "model/NodeUid.hpp"
#include "engine/SyncValues.hpp"
#include "measure/SyncMath.hpp"
#include "model/Pilot.hpp"
#include "platform/Text.hpp"

namespace {

constexpr int64_t kRingSize = DeviceEngineState::kSyncRingSize;
constexpr double kMinSNR = 6.0;
// Two bursts of one cycle agree within this much; a held pilot is corroborated by the next
// cycle within that much.
constexpr double kBurstAgreeMs = 2.0;
constexpr double kCycleAgreeMs = 3.0;
constexpr size_t kPilotHeld = 2;
// Content lags: three within 3 ms, from the third cycle without a heard pilot.
constexpr size_t kContentHeld = 3;
constexpr double kContentAgreeMs = 3.0;
constexpr int kContentAfterPilotFails = 3;
constexpr double kMinContentSearchMs = 600;
// Phase-skew readings need both bursts this strong and below this size.
constexpr double kPhaseSkewMinSNR = 25;
constexpr double kMaxPhaseSkew = 0.3;
// Above this normalised correlation two speakers play the same programme.
constexpr double kSharedSimilarity = 0.6;
// Group delay: 3.5 s windows, coherent bands only, at least three of them.
constexpr double kGroupDelaySeconds = 3.5;
constexpr double kMinCoherence = 0.4;
constexpr size_t kMinBands = 3;
constexpr int64_t kMaxGroupDelayAge = 258049;
// Band offsets beyond this are not believed; smoothing weights of the old and the new value.
constexpr double kMaxBandOffsetMs = 50;
// Clock skew: a jump against the prediction resets the history; at most 10 entries of 360 s.
constexpr double kSkewJumpMs = 6.0;
constexpr size_t kLagHistory = 10;
constexpr double kLagHistorySeconds = 360;
constexpr double kSkewLineMsPerSec = 0.005;
constexpr size_t kPhaseSkewHeld = 5;
constexpr double kPhaseSkewMAD = 0.03;
constexpr double kStaleSkewSeconds = 120;

using SyncValues::kHostTicksPerSecond;
using SyncValues::upperMedian;
using SyncValues::valueOr;

struct Band {
  double lo, hi;
};
constexpr Band kStandardBand{16800, 20200};
constexpr Band kBluetoothBand{16400, 19200};

std::string prefix8(const std::string& uid) { return uid.substr(0, 8); }

// One speaker's ring as the cycle copied it.
struct RingCopy {
  std::vector<float> samples;
  int64_t write = 0;
};

// A speaker measured this cycle.
struct Measured {
  std::string uid;
  double lag = 0;
  int64_t anchorPos = 0;
  uint64_t anchorHost = 0;
  const RingCopy* ring = nullptr;
  bool viaPilot = false;
  int slot = 0;
};

}  // namespace

RealAudioEngine::SyncHeard RealAudioEngine::syncMeasure(const std::vector<float>& mic, uint64_t micStartHost,
                                                         uint64_t gen) {
  SyncHeard out;
  out.micStartHost = micStartHost;
  std::optional<EngineState> state;
  std::optional<AggregateLayout> layout;
  CarriedStates carried;
  std::map<std::string, double> trims, bandOffsets, velocities;
  std::map<std::string, bool> bluetooth;
  std::map<std::string, int> pilotFails;
  std::map<std::string, std::vector<double>> pilotAgree, contentAgree;
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ != gen) return out;
    state = lastState_;
    layout = lastLayout_;
    carried = carriedStates_;
    trims = syncTrimMs_;
    bluetooth = btIsBluetooth_;
    bandOffsets = bandOffsetMs_;
    velocities = trimVelocityMsPerSec_;
    pilotFails = pilotFails_;
    pilotAgree = pilotAgree_;
    contentAgree = contentAgree_;
  }
  if (!state || !layout) return out;
  const double fs = layout->sampleRate;
  const double ticks = kHostTicksPerSecond;
  const auto acoustic = Pilot::acousticUIDs(state->devices);
  const auto slots = Pilot::slotMap(state->devices);
  const int n = int(acoustic.size());
  const double cycleSeconds = n <= 1 ? 2.0 : n <= 6 ? double(n) : 7.0;
  const int64_t cycle = Pilot::cycleSamples(n, fs);
  auto isBT = [&](const std::string& uid) { return valueOr(bluetooth, uid, false); };

  // The cycle's copies of the routed audible speakers' rings, each with the write count it holds.
  std::map<std::string, RingCopy> rings;
  for (const auto& d : state->devices) {
    if (d.channels.empty() || !d.audible || isNodeUid(d.uid)) continue;
    auto ds = carried.find(d.uid);
    if (ds == carried.end() || !ds->second) continue;
    RingCopy& copy = rings[d.uid];
    copy.write = ds->second->copySyncRing(copy.samples);
  }
  auto plan = core_.currentPlan();
  const bool audition = plan && plan->auditionActive;

  // 1. The two microphone bands (the low-pass only where the rate leaves room for it).
  auto bandOf = [&](const std::vector<float>& x, const Band& b, double above) {
    return fs / 2 > above ? SyncMath::bandPass(x, fs, b.lo, b.hi) : SyncMath::biquadPass(x, fs, b.lo, true);
  };
  const auto micStandard = bandOf(mic, kStandardBand, 21000);
  const auto micBT = bandOf(mic, kBluetoothBand, 20000);

  std::vector<Measured> measured;
  // 2. Every routed audible speaker in device order.
  for (const auto& d : state->devices) {
    if (d.channels.empty() || !d.audible || isNodeUid(d.uid)) continue;
    auto ds = carried.find(d.uid);
    auto slotIt = slots.find(d.uid);
    if (ds == carried.end() || !ds->second || slotIt == slots.end()) continue;
    const int slot = slotIt->second;
    uint64_t anchorHost = 0;
    int64_t anchorPos = 0;
    {
      std::lock_guard<UnfairLock> l(ds->second->anchorLock);
      anchorHost = ds->second->syncAnchorHost;
      anchorPos = ds->second->syncAnchorPos;
    }
    const bool blue = isBT(d.uid);
    const double carrier = blue ? Pilot::kBluetoothCarrierHz : Pilot::kCarrierHz;
    const Band& band = blue ? kBluetoothBand : kStandardBand;
    const double trim = valueOr(trims, d.uid, 0.0);

    // 2.2 The pilot path.
    bool pilotHeard = false;
    std::optional<double> pilotLag;  // a heard pilot that is accepted
    if (slot < Pilot::kCodeCount) {
      const auto& micBand = blue ? micBT : micStandard;
      const double sinceAnchor = (double(micStartHost) - double(anchorHost)) / ticks;
      const int64_t startPos = anchorPos + int64_t(fs * sinceAnchor);
      const int64_t offset = Pilot::offsetSamples(slot, n, fs);
      const auto templ = bandOf(Pilot::waveform(slot, fs, carrier, false), band, band.hi + 800);
      const auto quad = bandOf(Pilot::waveform(slot, fs, carrier, true), band, band.hi + 800);
      std::vector<std::vector<float>> rivals;
      for (int i = 0; i < std::min(n, Pilot::kCodeCount); ++i) {
        if (acoustic[size_t(i)] == d.uid) continue;
        const double rc = isBT(acoustic[size_t(i)]) ? Pilot::kBluetoothCarrierHz : Pilot::kCarrierHz;
        rivals.push_back(bandOf(Pilot::waveform(i, fs, rc, false), band, band.hi + 800));
      }
      const int64_t k = (startPos - offset) / cycle;
      std::vector<SyncMath::PilotReading> readings;
      for (int64_t b = std::max<int64_t>(0, k - 1); b <= k + 2; ++b) {
        const std::string tracePrefix = "d" + std::to_string(slot) + " n" + std::to_string(b) + ": ";
        auto r = SyncMath::pilotLag(micBand, micStartHost, templ, b * cycle + offset, anchorPos, anchorHost, ticks, fs,
                                    Pilot::maxLagMs(n), kMinSNR, rivals, &quad, carrier,
                                    [&](const std::string& t) { out.lines.push_back(tracePrefix + t); });
        if (r) readings.push_back(*r);
      }
      if (!readings.empty()) {
        SyncMath::PilotReading chosen = readings[0];
        bool agrees = false;
        if (readings.size() >= 2) {
          const auto& r0 = readings[0];
          const auto& r1 = readings[1];
          if (std::fabs(r0.lag - r1.lag) <= kBurstAgreeMs) {
            agrees = true;
            chosen.lag = (r0.lag + r1.lag) / 2;
            chosen.snr = std::max(r0.snr, r1.snr);
            chosen.phase = r1.snr > r0.snr ? r1.phase : r0.phase;
            // The carrier phase of two agreeing strong bursts gives the drift over one cycle.
            if (r0.snr >= kPhaseSkewMinSNR && r1.snr >= kPhaseSkewMinSNR) {
              const double dPhi = r1.lagPhi - r0.lagPhi;
              if (std::fabs(dPhi - (r1.lag - r0.lag)) < 250.0 / carrier) {
                const double reading = dPhi / cycleSeconds - valueOr(velocities, d.uid, 0.0);
                if (std::fabs(reading) < kMaxPhaseSkew) out.phaseSkew[d.uid] = reading;
              }
            }
          } else if (r1.snr > r0.snr) {
            chosen = r1;
          }
        }
        out.pilotSNR[d.uid] = chosen.snr;
        bool accepted = agrees;
        if (agrees) {
          pilotAgree.erase(d.uid);
        } else {
          auto& held = pilotAgree[d.uid];
          held.push_back(chosen.lag - trim);
          if (held.size() > kPilotHeld) held.erase(held.begin());
          accepted = held.size() == kPilotHeld && std::fabs(held[0] - held[1]) < kCycleAgreeMs;
          if (!accepted) {
            out.lines.push_back(Text::format("d%d: pilot %.1f ms held for cycle corroboration (%d/2)", slot,
                                       chosen.lag - trim, int(held.size())));
          }
        }
        if (accepted) out.pilotAccepted.insert(d.uid);
        out.lines.push_back(Text::format("d%d: PILOT lag %.3f ms snr %.0f ph %+.2f (%d burst%s)", slot, chosen.lag,
                                   chosen.snr, chosen.phase, int(readings.size()), readings.size() == 1 ? "" : "s"));
        pilotHeard = true;
        if (accepted) pilotLag = chosen.lag;
      }
    }

    // 2.3 The content lag, for every speaker (not while an audition replaces the programme).
    const RingCopy* ring = nullptr;
    if (auto r = rings.find(d.uid); r != rings.end()) ring = &r->second;
    if (ring && !audition) {
      auto c = SyncMath::deviceLagMusic(mic, micStartHost, ring->samples, kRingSize, ring->write, anchorPos,
                                        anchorHost, ticks, fs, std::max(kMinContentSearchMs, Pilot::maxLagMs(n)),
                                        kMinSNR);
      if (c) out.contentLag[d.uid] = c->lag;
    }

    // 2.4 The decision.
    std::optional<std::pair<double, bool>> result;  // (lag, via pilot)
    if (pilotHeard) {
      out.pilotFailUpdates[d.uid] = -1;
      contentAgree.erase(d.uid);
      if (pilotLag) result = std::make_pair(*pilotLag, true);
    } else {
      out.pilotFailUpdates[d.uid] = 1;
      if (slot < Pilot::kCodeCount) out.unheard.push_back(d.uid);
      auto content = out.contentLag.find(d.uid);
      const bool contentTurn =
          slot >= Pilot::kCodeCount || valueOr(pilotFails, d.uid, 0) + 1 >= kContentAfterPilotFails;
      if (contentTurn && content != out.contentLag.end()) {
        auto& held = contentAgree[d.uid];
        held.push_back(content->second - trim);
        if (held.size() > kContentHeld) held.erase(held.begin());
        const auto [lo, hi] = std::minmax_element(held.begin(), held.end());
        if (held.size() == kContentHeld && *hi - *lo < kContentAgreeMs) {
          out.contentAccepted.insert(d.uid);
          result = std::make_pair(content->second, false);
        } else {
          out.lines.push_back(Text::format("d%d: content %.1f ms held for corroboration (%d/3)", slot,
                                     content->second - trim, int(held.size())));
        }
      }
    }
    // 2.5
    if (result) {
      out.via[d.uid] = result->second ? "pilot" : "content";
      measured.push_back({d.uid, result->first, anchorPos, anchorHost, ring, result->second, slot});
    }
  }
  out.measured = measured.size();
  for (const auto& m : measured) out.measuredUIDs.insert(m.uid);

  // 3. Shared content: speakers given the same programme cannot be told apart by content.
  for (size_t i = 0; i < measured.size(); ++i) {
    for (size_t j = i + 1; j < measured.size(); ++j) {
      const Measured& a = measured[i];
      const Measured& b = measured[j];
      if (!a.ring || !b.ring) continue;
      const double similarity =
          SyncMath::referenceSimilarity(a.ring->samples, a.anchorPos, a.anchorHost, b.ring->samples, b.anchorPos,
                                        b.anchorHost, kRingSize, micStartHost, ticks, fs);
      if (similarity > kSharedSimilarity) {
        out.shared.insert(a.uid);
        out.shared.insert(b.uid);
      }
    }
  }
  // 3-4. The kept entries and the heard map (pilot lags expressed like content lags).
  std::vector<const Measured*> kept;
  for (const auto& m : measured) {
    const bool dropped = !m.viaPilot && out.shared.count(m.uid);
    if (dropped) {
      if (m.slot >= Pilot::kCodeCount) ++out.sharedBeyondSlots;
      continue;
    }
    kept.push_back(&m);
    out.kept.push_back({m.uid, m.lag, m.viaPilot});
    out.heard[m.uid] = m.lag + (m.viaPilot ? valueOr(bandOffsets, m.uid, 0.0) : 0.0);
    if (m.viaPilot) ++out.keptViaPilot;
    if (!m.viaPilot && m.slot >= Pilot::kCodeCount) ++out.keptBeyondSlots;
  }

  // 5. Group delay per band of the kept speakers, where the window lies wholly in the ring copy.
  const int64_t window = std::min<int64_t>(int64_t(mic.size()), int64_t(fs * kGroupDelaySeconds));
  for (const Measured* m : kept) {
    if (!m->ring) continue;
    const int64_t start = m->anchorPos + int64_t(fs * ((double(micStartHost) - double(m->anchorHost)) / ticks));
    const int64_t write = m->ring->write;
    if (start < 0 || write < start + window || write - start >= kMaxGroupDelayAge) continue;
    std::vector<float> ref(static_cast<size_t>(window));
    for (int64_t i = 0; i < window; ++i) ref[size_t(i)] = m->ring->samples[size_t((start + i) % kRingSize)];
    auto content = out.contentLag.find(m->uid);
    const double known = content != out.contentLag.end() ? content->second : m->lag;
    std::vector<double> delays;
    for (const auto& band : SyncMath::bandGroupDelay(mic, ref, known, fs)) {
      if (band.coh > kMinCoherence) delays.push_back(band.ms);
    }
    if (delays.size() < kMinBands) continue;
    const auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
    out.lines.push_back(Text::format("GD %s: %.2f ms \u00b7 %d bands \u00b7 spread %.1f ms", prefix8(m->uid).c_str(),
                               upperMedian(delays), int(delays.size()), *hi - *lo));
  }

  // The agreement lists go back for the next cycle.
  {
    BuildLockGuard l(buildLock_);
    if (syncGen_ == gen) {
      pilotAgree_ = std::move(pilotAgree);
      contentAgree_ = std::move(contentAgree);
    }
  }
  return out;
}

void RealAudioEngine::syncSkewsLocked(const SyncHeard& found, std::vector<std::string>& lines) {
  // 6. Band offsets: how much later the programme arrives than the pilot.
  for (const auto& k : found.kept) {
    if (!k.viaPilot || found.shared.count(k.uid)) continue;
    auto content = found.contentLag.find(k.uid);
    if (content == found.contentLag.end()) continue;
    const double d = content->second - k.lag;
    if (std::fabs(d) > kMaxBandOffsetMs) continue;
    auto old = bandOffsetMs_.find(k.uid);
    const double next = old == bandOffsetMs_.end() ? d : 0.7 * old->second + 0.3 * d;
    const bool say = old == bandOffsetMs_.end() || std::fabs(next - old->second) > 0.5;
    bandOffsetMs_[k.uid] = next;
    if (say) lines.push_back(Text::format("%s band offset %+.1f ms (music vs pilot)", prefix8(k.uid).c_str(), next));
  }
  // 7. Clock skew from the lag history, overridden by consistent carrier-phase readings.
  const double t = double(found.micStartHost) / kHostTicksPerSecond;
  for (const auto& k : found.kept) {
    if (!k.viaPilot) continue;
    const std::string& uid = k.uid;
    const double x = k.lag - valueOr(syncTrimMs_, uid, 0.0);
    auto& history = lagHistory_[uid];
    if (!history.empty()) {
      const auto [t0, x0] = history.back();
      const double predicted = x0 + valueOr(clockSkewMsPerSec_, uid, 0.0) * (t - t0);
      if (std::fabs(x - predicted) > kSkewJumpMs) {
        history.clear();
        clockSkewMsPerSec_.erase(uid);
      }
    }
    history.emplace_back(t, x);
    if (history.size() > kLagHistory) history.erase(history.begin(), history.end() - kLagHistory);
    std::erase_if(history, [&](const auto& e) { return t - e.first >= kLagHistorySeconds; });
    if (auto slope = SyncMath::robustSlope(history)) {
      clockSkewMsPerSec_[uid] = *slope;
      if (std::fabs(*slope) > kSkewLineMsPerSec) {
        lines.push_back(Text::format("%s skew %+.3f ms/s (%+.0f ppm)", prefix8(uid).c_str(), *slope, *slope * 1000));
      }
    } else {
      clockSkewMsPerSec_.erase(uid);
    }
    auto reading = found.phaseSkew.find(uid);
    if (reading == found.phaseSkew.end()) continue;
    auto& held = phaseSkewHist_[uid];
    held.push_back(reading->second);
    if (held.size() > kPhaseSkewHeld) held.erase(held.begin());
    if (held.size() < 3) continue;
    const double m = upperMedian(held);
    std::vector<double> deviations;
    for (double v : held) deviations.push_back(std::fabs(v - m));
    const bool ok = upperMedian(deviations) < kPhaseSkewMAD;
    phaseSkewOK_[uid] = ok;
    if (ok) {
      clockSkewMsPerSec_[uid] = m;
      lines.push_back(Text::format("%s \u03c6-skew %+.4f ms/s (%+.1f ppm)", prefix8(uid).c_str(), m, m * 1000));
    }
  }
  // Skews whose history went quiet are forgotten.
  std::erase_if(clockSkewMsPerSec_, [&](const auto& e) {
    auto h = lagHistory_.find(e.first);
    return h == lagHistory_.end() || h->second.empty() || t - h->second.back().first > kStaleSkewSeconds;
  });
}

void RealAudioEngine::syncBookkeepingLocked(const SyncHeard& found, const std::vector<std::string>& routedAudibleLocal) {
  for (const auto& [uid, via] : found.via) lastSyncVia_[uid] = via;
  for (const auto& [uid, update] : found.pilotFailUpdates) {
    if (update < 0) {
      pilotFails_[uid] = 0;
    } else {
      ++pilotFails_[uid];
    }
  }
  for (const auto& uid : routedAudibleLocal) {
    const bool missed = !found.measuredUIDs.count(uid) && !found.contentLag.count(uid);
    if (missed) {
      ++anyMissStreak_[uid];
    } else {
      anyMissStreak_[uid] = 0;
    }
  }
}

RealAudioEngine::SyncMeasureStateForTesting RealAudioEngine::syncMeasureStateForTesting() const {
  BuildLockGuard l(buildLock_);
  SyncMeasureStateForTesting s;
  s.lastSyncVia = lastSyncVia_;
  s.pilotFails = pilotFails_;
  s.anyMissStreak = anyMissStreak_;
  for (const auto& [uid, history] : lagHistory_) s.lagHistory[uid] = history.size();
  s.clockSkew = clockSkewMsPerSec_;
  s.bandOffsets = bandOffsetMs_;
  s.velocities = trimVelocityMsPerSec_;
  s.pilotGains = pilotGainMul_;
  s.residuals = lastSyncResiduals_;
  s.clockKF = clockKF_;
  s.pairSkewHist = pairSkewHist_;
  s.trimTransitUntil = trimTransitUntil_;
  return s;
}
