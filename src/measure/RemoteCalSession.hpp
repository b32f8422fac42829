#pragma once
// RemoteCalSession: the one phone-calibration rendezvous. The Calibrate task marks it ready (the
// phone's start signal), the web remote delivers the phone's upload into it, and the task's
// outcome is left in it for the phone's answer. Every field below `cond` is guarded by it and
// changes are broadcast on it. The process holds at most one current session (claim/current),
// guarded by a process-wide slot lock. Any thread but the real-time ones.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class RemoteCalSession {
 public:
  // The start signal handed to the phone.
  struct Ready {
    int leadMs = 0;
    double seconds = 0;          // programme length plus the lead
    int64_t startAtEpochMs = 0;  // wall clock at marking, ms since 1970, plus the lead
    uint64_t host = 0;           // host time at marking
  };
  // The task's answer to the phone.
  struct Outcome {
    bool ok = false;
    std::string message;
    std::optional<double> offsetMs;
    std::vector<std::pair<std::string, double>> speakers;  // name, arrival ms
    // {"ok", "message", "error" (only when not ok), "offsetMs" (one decimal, when present),
    //  "speakers": [{"name", "arrivalMs" (one decimal)}]}
    nlohmann::json json() const;
  };
  // What the task measured, read by the web remote under cond.
  struct MeasuredResult {
    std::map<std::string, double> arrivals;  // uid -> ms
    std::optional<double> offsetMs;
    std::optional<std::string> problem;
  };

  // A new session with a fresh UUID text as id.
  RemoteCalSession(std::string uid, std::string name, bool control, std::optional<double> offsetMs,
                   int sampleRate);

  const std::string id;
  const std::string uid;   // the phone's node uid
  const std::string name;  // the phone's name
  const bool control;      // the run beside the computer
  const std::optional<double> offsetMs;  // the phone microphone's known delay
  const int sampleRate;

  // The condition lock: lock `mutex`, wait on `cond`.
  std::mutex mutex;
  std::condition_variable cond;
  std::optional<Ready> ready;
  std::optional<std::vector<float>> recording;
  int recordingRate = 0;
  std::optional<Outcome> outcome;
  std::optional<MeasuredResult> measuredResult;

  // Makes `session` the current one, unless the current one has no outcome yet (then false and
  // nothing changes).
  static bool claim(const std::shared_ptr<RemoteCalSession>& session);
  // The current session when its uid equals `uid` exactly or after lower-casing both.
  static std::shared_ptr<RemoteCalSession> current(const std::string& uid);

  // Stores the phone's upload when there is neither a recording nor an outcome yet; wakes every
  // waiter. False (and nothing changes) otherwise.
  bool deliver(std::vector<float> samples, int rate);
  // Stores and returns the start signal; wakes every waiter. The host time and the wall clock
  // (seconds since 1970) of the marking are the process's own, or the caller's (a task that
  // runs on its engine's clock).
  Ready markReady(int leadMs, double programmeSeconds);
  Ready markReady(int leadMs, double programmeSeconds, uint64_t hostNow, double wallNowSeconds);
  // Leaves the outcome (and wakes every waiter).
  void finish(Outcome o);
};
