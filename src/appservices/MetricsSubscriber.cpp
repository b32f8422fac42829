/*
 * Files each delivered payload under a name made from its kind and end time, then calls the crash
 * handler at most once per delivery. The file on disk is the only record of what has arrived, so a
 * repeat is recognised by name alone. The mutex guards the handler, not the files.
 */
#include "appservices/MetricsSubscriber.hpp"

#include "appservices/CrashNotice.hpp"
#include "appservices/CrashReports.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

namespace fs = std::filesystem;

MetricsSubscriber::MetricsSubscriber(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

MetricsSubscriber& MetricsSubscriber::shared() {
  // A stored crash payload is a report the crash notice may announce.
  static MetricsSubscriber subscriber;
  // Runs once, before the first caller gets the reference, so no delivery through shared() can
  // miss the handler.
  static const bool wired = [] {
    subscriber.setCrashStoredHandler([] { CrashNotice::shared()->refresh(); });
    return true;
  }();
  (void)wired;
  return subscriber;
}

void MetricsSubscriber::setCrashStoredHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  crashStored_ = std::move(handler);
}

std::string MetricsSubscriber::payloadName(bool holdsCrash, int64_t epoch) {
  // Epoch 5 of a crash gives "metrics-0000000005.json"; the padding makes names sort by time
  // within a kind.
  return Text::format("%s-%010lld.json", holdsCrash ? "metrics" : "diagnostics", (long long)epoch);
}

void MetricsSubscriber::didReceive(const std::vector<DiagnosticPayload>& payloads) {
  fs::path folder = folder_ ? *folder_ : CrashReports::crashesDir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  bool crashStored = false;
  for (const auto& p : payloads) {
    if (p.crashes + p.hangs + p.cpuExceptions + p.diskWriteExceptions == 0) continue;
    auto epoch = std::chrono::floor<std::chrono::seconds>(p.timeStampEnd.time_since_epoch()).count();
    fs::path file = folder / payloadName(p.crashes > 0, epoch);
    if (fs::exists(fs::symlink_status(file, ec))) continue;  // delivered before
    Paths::writeFileAtomically(file, p.json, 0600);
    if (p.crashes > 0) crashStored = true;
  }
  if (!crashStored) return;
  std::function<void()> handler;
  {
    // Copied under the lock and called outside it, so a handler may replace itself without
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    handler = crashStored_;
  }
  if (handler) handler();
}
