#pragma once
// MetricsSubscriber: the sink for the system's diagnostic payloads (crash, hang, CPU-exception
// and disk-write-exception diagnostics). Each payload that holds any of them is stored as its
// own JSON text in the crash folder: "metrics-<epoch>.json" when it holds a crash (it then
// counts as a report for the crash notice), else "diagnostics-<epoch>.json", the epoch being
// the end of the payload's time range. A payload delivered again is stored once.
//
// This system has no diagnostics service to subscribe to; whatever source there is hands its
// payloads to didReceive(). Any thread (it touches only files, then calls the crash-stored hook).
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct DiagnosticPayload {
  std::chrono::system_clock::time_point timeStampEnd;
  int crashes = 0;
  int hangs = 0;
  int cpuExceptions = 0;
  int diskWriteExceptions = 0;
  // The payload's JSON representation, stored as it is.
  std::string json;
};

class MetricsSubscriber {
 public:
  // folder: where payloads go (none: the crash folder at the time of each delivery).
  explicit MetricsSubscriber(std::optional<std::filesystem::path> folder = std::nullopt);

  // The process's subscriber: a crash payload it stores refreshes the crash notice.
  static MetricsSubscriber& shared();

  // Called after a delivery that stored at least one crash payload (the crash notice refreshes).
  void setCrashStoredHandler(std::function<void()> handler);

  // Stores the payloads (see above).
  void didReceive(const std::vector<DiagnosticPayload>& payloads);

  // "metrics-%010d.json" or "diagnostics-%010d.json".
  static std::string payloadName(bool holdsCrash, int64_t epoch);

 private:
  std::optional<std::filesystem::path> folder_;
  std::mutex mutex_;
  std::function<void()> crashStored_;
};
