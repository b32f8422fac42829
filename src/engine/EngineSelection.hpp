#pragma once
// EngineSelection: the selection rules the sync cycle, the apply step and the alignment step apply
// to their device lists: which devices are routed and the routed set's signature, which earlier
// uids are still routed, the sync trims of a set, a device's skew and phase verdict, the lag
// history window, the coherent bands, the rival pilot templates, the counts of the sync report,
// the Bluetooth devices an apply left behind and the entries of the alignment's static maximum.
// Pure functions; any thread but the real-time ones (they allocate).
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measure/SyncMath.hpp"
#include "model/EngineState.hpp"

namespace EngineSelection {

// The devices of the state with at least one channel, in device order.
std::vector<std::string> routedDevices(const EngineState& state);
// The uids sorted ascending as text, joined by "|".
std::string routedSetSignature(std::vector<std::string> uids);
// Those of uids that are in routed (the failed-over and the probation uids after a change).
std::set<std::string> stillRouted(const std::set<std::string>& uids, const std::vector<std::string>& routed);
// True when no routed uid has a sync trim.
bool noTrimsYet(const std::vector<std::string>& routed, const std::map<std::string, double>& trims);
// The sync trim (or none) of each uid, in the set's order.
std::vector<std::optional<double>> trimsOf(const std::vector<std::string>& uids, const std::map<std::string, double>& trims);

// A device's clock skew (ms per s) and phase-skew verdict; each none when absent or with no uid.
template <class Phase>
std::pair<std::optional<double>, std::optional<Phase>> skewAndPhase(const std::optional<std::string>& uid,
                                                                    const std::map<std::string, double>& skews,
                                                                    const std::map<std::string, Phase>& phases) {
  std::pair<std::optional<double>, std::optional<Phase>> out;
  if (!uid) return out;
  if (auto s = skews.find(*uid); s != skews.end()) out.first = s->second;
  if (auto p = phases.find(*uid); p != phases.end()) out.second = p->second;
  return out;
}

// One lag sample of a device: when (s) and the lag (ms).
struct LagSample {
  double time = 0;
  double lag = 0;

  bool operator==(const LagSample&) const = default;
};
inline constexpr size_t kLagHistorySamples = 10;
inline constexpr double kLagHistoryMaxAgeS = 360;
// Of the last 10 samples, those younger than 360 s at now (the drift is their robust slope).
std::vector<LagSample> lagHistoryWindow(const std::vector<LagSample>& history, double now);

inline constexpr double kCoherentBand = 0.4;
// The band results whose coherence exceeds 0.4.
std::vector<SyncMath::BandDelay> coherentBands(const std::vector<SyncMath::BandDelay>& bands);

inline constexpr int kPilotSlots = 7;
inline constexpr double kBluetoothPilotHz = 17800;
inline constexpr double kPilotHz = 18500;
inline constexpr double kLowPassGuardHz = 800;
// The pilot carrier of a device: 17,800 Hz for a device known to be Bluetooth, else 18,500 Hz.
inline double pilotCarrierHz(bool bluetooth) { return bluetooth ? kBluetoothPilotHz : kPilotHz; }
// The templates of the measured device's rivals: for every other device among the first 7 of the
// pilot list, in slot order, its pilot waveform at fs (carrier by isBluetooth), high-passed at
// bandLoHz and low-passed at bandHiHz when bandHiHz + 800 Hz is below fs / 2.
std::vector<std::vector<float>> rivalPilotTemplates(const std::vector<std::string>& pilotList, int measuredIndex,
                                                    const std::function<bool(const std::string&)>& isBluetooth,
                                                    double fs, double bandLoHz, double bandHiHz);

// One measurement of a sync cycle: its device and whether it came through the pilot (else from
// the programme content).
struct SyncMeasurement {
  std::string uid;
  bool throughPilot = false;

  bool operator==(const SyncMeasurement&) const = default;
};
// The measurements through the pilot, plus the content ones of devices that are not ambiguous.
std::vector<SyncMeasurement> trustworthy(const std::vector<SyncMeasurement>& measured, const std::set<std::string>& ambiguous);
// The measurements through the pilot (their number is the report's pilot count).
std::vector<SyncMeasurement> throughThePilot(const std::vector<SyncMeasurement>& measured);
// The trustworthy content measurements of devices whose pilot slot index is above 6.
std::vector<SyncMeasurement> beyondTheSlots(const std::vector<SyncMeasurement>& trusted,
                                            const std::map<std::string, int>& slotIndex);
// The ambiguous devices whose slot index is above 6 and that have no trustworthy measurement.
std::vector<std::string> sharedBeyondTheSlots(const std::set<std::string>& ambiguous,
                                              const std::map<std::string, int>& slotIndex,
                                              const std::vector<SyncMeasurement>& trusted);

// The uids routed before an apply and not after that are known to be Bluetooth, in earlier order.
std::vector<std::string> vanishedBluetooth(const std::vector<std::string>& routedBefore,
                                           const std::vector<std::string>& routedNow,
                                           const std::set<std::string>& knownBluetooth);

// The base delays the static maximum is taken over: without devices that play as zones (the
// alignment's zone-lag map) and, of the "net:" uids, only those with a valid calibrated arrival.
std::map<std::string, double> alignmentEntries(const std::map<std::string, double>& baseDelays,
                                               const std::map<std::string, int>& zoneLags,
                                               const std::function<bool(const std::string&)>& validCalArrival);

}  // namespace EngineSelection
