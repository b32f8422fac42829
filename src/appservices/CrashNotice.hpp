#pragma once
// CrashNotice: the once-per-launch question whether to send the newest crash report the user
// has not dealt with yet. refresh() looks in the crash folder; when a report waits, `pending`
// is set at once (the window shows its notice bar) and 2.5 s later the store shows the failure
// toast "Quillary crashed last time. Send the report?". Send opens a mail draft with the report;
// Not now keeps it on this machine; either answer acknowledges every report in the folder.
// Once announced, the notice never looks again in this process.
//
// It holds the store weakly and announces its own changes as the store does: observers are
// told once per main-loop turn, on the main loop, after `pending`, `announced` or the store
// changed. refresh() may be called from any thread; everything else runs on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "appservices/ChangeObservers.hpp"

class AppStore;

class CrashNotice : public std::enable_shared_from_this<CrashNotice> {
 public:
  using Path = std::filesystem::path;

  // The toast the notice shows, and how long after the report was found.
  static constexpr char kToastText[] = "Quillary crashed last time. Send the report?";
  static constexpr double kToastDelaySeconds = 2.5;

  // The process's notice (the crash folder), created on first use.
  static std::shared_ptr<CrashNotice> shared();
  // A notice over folder (none: the crash folder).
  static std::shared_ptr<CrashNotice> make(std::optional<Path> folder = std::nullopt);

  // The report the bar offers to send; none hides the bar.
  const std::optional<Path>& pending() const { return pending_; }
  // A report has been announced in this process (never reset).
  bool announced() const { return announced_; }
  std::shared_ptr<AppStore> store() const { return store_.lock(); }
  void setStore(const std::weak_ptr<AppStore>& store);

  // Looks for a pending report (on the main loop; returns at once). Any thread.
  void refresh();
  // "Send": a mail draft with the pending report, then as notNow(). Nothing when none pends.
  void send();
  // "Not now": acknowledges every report of the folder, hides the bar, dismisses the toast.
  void notNow();

  // Observation: callback runs on the main loop once per turn in which something changed.
  // The returned id ends the observation with unobserve().
  uint64_t observe(std::function<void()> callback);
  void unobserve(uint64_t id);

 private:
  explicit CrashNotice(std::optional<Path> folder) : folder_(std::move(folder)) {}
  void refreshOnMain();
  void answer();
  void changed();

  const std::optional<Path> folder_;
  std::optional<Path> pending_;
  bool announced_ = false;
  std::weak_ptr<AppStore> store_;
  ChangeObservers observers_;
};
