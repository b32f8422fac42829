#pragma once
// PhoneCalChecks: whether a phone's request to calibrate may start now, decided over facts the
// store gathers (so the whole table is testable without an engine), and the run law of a phone
// run (control, seat with the stored offset, or the refusal) that the store and the calibration
// self-check share. Pure except for the claim the caller hands in; main thread (the claim
// touches the process's one current session).
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "measure/CalAnalysis.hpp"
#include "measure/RemoteCalSession.hpp"
#include "model/TaskKind.hpp"
#include "remote/RemoteStore.hpp"

namespace PhoneCalChecks {

inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 192000;

// The run law: control asked gives a control run (whatever is stored); else a stored finite
// offset gives a seat run with it; else the refusal that asks for a control run first.
CalAnalysis::RunLaw runLaw(bool control, std::optional<double> storedOffsetMs);

// What the store knows when a phone asks.
struct Facts {
  bool entryFound = false;  // the canonical uid has "net:" and names a configured node
  bool realEngine = false;  // the store's engine is the real one
  int sampleRate = 0;       // the phone's recording rate, Hz
  std::optional<TaskKind> runningTask;
  bool starting = false;
  int routedCount = 0;
  std::set<TaskKind> supportedTasks;
  bool control = false;
  std::optional<double> storedOffsetMs;  // the phone's stored microphone delay
};

// Makes the session with the run's offset (none for a control run) and makes it the current
// one; null when another session without an outcome is current.
using Claim = std::function<std::shared_ptr<RemoteCalSession>(std::optional<double> offsetMs)>;

// The checks in order — membership (403), engine (409), rate (400), task (409), starting (409),
// routed speakers (409), calibrate support (409), run law (the needs-control 409), claim (409);
// the first that fails answers. The claim is invoked only when the eight before it pass.
PhoneCalBegin decide(const Facts& facts, const Claim& claim);

}  // namespace PhoneCalChecks
