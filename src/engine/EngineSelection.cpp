/*
 * Answers the sync code's questions about which devices, samples and measurements count, using
 * only the arguments and leaving them unchanged. The list-building functions keep the order of the
 * input they walk, so results can be compared and matched by position. The measurement filters
 * form a chain: the output of trustworthy is what beyondTheSlots and sharedBeyondTheSlots expect
 * as their trusted list, and both of these ask pastTheSlots whether a device lies outside the
 * pilot slots.
 */
#include "engine/EngineSelection.hpp"

#include <algorithm>

#include "model/Pilot.hpp"

namespace EngineSelection {

std::vector<std::string> routedDevices(const EngineState& state) {
  std::vector<std::string> out;
  for (const auto& d : state.devices)
    if (!d.channels.empty()) out.push_back(d.uid);
  return out;
}

// Sorting a copy makes the text independent of device order: "b", "a" and "a", "b" both give
// "a|b". Duplicates are kept, and no uids give an empty text.
std::string routedSetSignature(std::vector<std::string> uids) {
  std::sort(uids.begin(), uids.end());
  std::string out;
  for (const auto& uid : uids) out += (out.empty() ? "" : "|") + uid;
  return out;
}

std::set<std::string> stillRouted(const std::set<std::string>& uids, const std::vector<std::string>& routed) {
  std::set<std::string> out;
  for (const auto& uid : uids)
    if (std::find(routed.begin(), routed.end(), uid) != routed.end()) out.insert(uid);
  return out;
}

// A stored trim of 0 counts as a trim, since only the key is looked up. An empty routed list gives
// true.
bool noTrimsYet(const std::vector<std::string>& routed, const std::map<std::string, double>& trims) {
  return std::none_of(routed.begin(), routed.end(), [&](const std::string& uid) { return trims.count(uid) > 0; });
}

// The result has one entry per uid, so positions match; a stored 0 stays distinct from no trim.
std::vector<std::optional<double>> trimsOf(const std::vector<std::string>& uids, const std::map<std::string, double>& trims) {
  std::vector<std::optional<double>> out;
  for (const auto& uid : uids) {
    auto it = trims.find(uid);
    out.push_back(it == trims.end() ? std::nullopt : std::optional<double>(it->second));
  }
  return out;
}

// Expects the history oldest first. The count limit comes before the age limit, so a sample
// dropped for age is not replaced by an earlier one.
std::vector<LagSample> lagHistoryWindow(const std::vector<LagSample>& history, double now) {
  std::vector<LagSample> out;
  // The size test avoids unsigned wrap-around on a short history; with 13 samples the walk starts
  // at index 3.
  const size_t first = history.size() > kLagHistorySamples ? history.size() - kLagHistorySamples : 0;
  for (size_t i = first; i < history.size(); ++i)
    if (now - history[i].time < kLagHistoryMaxAgeS) out.push_back(history[i]);
  return out;
}

std::vector<SyncMath::BandDelay> coherentBands(const std::vector<SyncMath::BandDelay>& bands) {
  std::vector<SyncMath::BandDelay> out;
  for (const auto& b : bands)
    if (b.coh > kCoherentBand) out.push_back(b);
  return out;
}

std::vector<std::vector<float>> rivalPilotTemplates(const std::vector<std::string>& pilotList, int measuredIndex,
                                                    const std::function<bool(const std::string&)>& isBluetooth,
                                                    double fs, double bandLoHz, double bandHiHz) {
  std::vector<std::vector<float>> out;
  const int slots = std::min<int>(kPilotSlots, int(pilotList.size()));
  // The low-pass is used only with room below half the sample rate: at 48,000 Hz an upper edge of
  // 20,000 passes (20,800 < 24,000), while at 44,100 Hz an edge of 21,500 does not (22,300 >
  // 22,050) and only the high-pass runs.
  const bool lowPass = bandHiHz + kLowPassGuardHz < fs / 2;
  for (int slot = 0; slot < slots; ++slot) {
    // Skipping closes the gap, so an output position is not a slot number: three devices with
    // index 1 measured give slots 0 and 2. An index outside the slots skips nothing.
    if (slot == measuredIndex) continue;
    // Without a lookup function, a device gets the non-Bluetooth carrier.
    const auto& wave = Pilot::waveform(slot, fs, pilotCarrierHz(isBluetooth && isBluetooth(pilotList[size_t(slot)])), false);
    out.push_back(lowPass ? SyncMath::bandPass(wave, fs, bandLoHz, bandHiHz) : SyncMath::biquadPass(wave, fs, bandLoHz, true));
  }
  return out;
}

std::vector<SyncMeasurement> trustworthy(const std::vector<SyncMeasurement>& measured, const std::set<std::string>& ambiguous) {
  std::vector<SyncMeasurement> out;
  for (const auto& m : measured)
    if (m.throughPilot || !ambiguous.count(m.uid)) out.push_back(m);
  return out;
}

std::vector<SyncMeasurement> throughThePilot(const std::vector<SyncMeasurement>& measured) {
  std::vector<SyncMeasurement> out;
  for (const auto& m : measured)
    if (m.throughPilot) out.push_back(m);
  return out;
}

namespace {

// Slots run from 0 to 6, so index 7 is the first one past them. A uid missing from the map does
// not count as past.
bool pastTheSlots(const std::map<std::string, int>& slotIndex, const std::string& uid) {
  auto it = slotIndex.find(uid);
  return it != slotIndex.end() && it->second > kPilotSlots - 1;
}

}  // namespace

std::vector<SyncMeasurement> beyondTheSlots(const std::vector<SyncMeasurement>& trusted,
                                            const std::map<std::string, int>& slotIndex) {
  std::vector<SyncMeasurement> out;
  for (const auto& m : trusted)
    if (!m.throughPilot && pastTheSlots(slotIndex, m.uid)) out.push_back(m);
  return out;
}

// The result follows the set's ascending uid order. One trusted measurement is enough to leave a
// device out.
std::vector<std::string> sharedBeyondTheSlots(const std::set<std::string>& ambiguous,
                                              const std::map<std::string, int>& slotIndex,
                                              const std::vector<SyncMeasurement>& trusted) {
  std::vector<std::string> out;
  for (const auto& uid : ambiguous) {
    const bool measured = std::any_of(trusted.begin(), trusted.end(), [&](const SyncMeasurement& m) { return m.uid == uid; });
    if (pastTheSlots(slotIndex, uid) && !measured) out.push_back(uid);
  }
  return out;
}

std::vector<std::string> vanishedBluetooth(const std::vector<std::string>& routedBefore,
                                           const std::vector<std::string>& routedNow,
                                           const std::set<std::string>& knownBluetooth) {
  std::vector<std::string> out;
  for (const auto& uid : routedBefore) {
    const bool still = std::find(routedNow.begin(), routedNow.end(), uid) != routedNow.end();
    if (!still && knownBluetooth.count(uid)) out.push_back(uid);
  }
  return out;
}

// Being in the zone map is enough to exclude a device, whatever its lag. Without a validity
// function, every "net:" uid is left out too.
std::map<std::string, double> alignmentEntries(const std::map<std::string, double>& baseDelays,
                                               const std::map<std::string, int>& zoneLags,
                                               const std::function<bool(const std::string&)>& validCalArrival) {
  std::map<std::string, double> out;
  for (const auto& [uid, delay] : baseDelays) {
    if (zoneLags.count(uid)) continue;
    const bool node = uid.rfind("net:", 0) == 0;
    if (node && !(validCalArrival && validCalArrival(uid))) continue;
    out[uid] = delay;
  }
  return out;
}

}  // namespace EngineSelection
