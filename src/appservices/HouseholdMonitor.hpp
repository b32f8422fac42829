#pragma once
// HouseholdMonitor: keeps the array sensible across a household's events. It stops a live array
// before the machine sleeps and starts it again after the wake once its members are back (or
// after 20 s with those that are), restarts it after the audio server restarted (the system
// output stays on the tap while it waits; a start that fails is tried again within the wait;
// when it gives up, the output goes back to the user's device with a notice), repairs the
// system output after an unclean end of the previous run, and hands a second copy of the
// program over to the running one.
//
// It reaches the store and the real engine only through the narrow interfaces below, holds the
// store weakly and does nothing once it is gone. Everything runs on the main loop, so its state
// needs no lock; the sleep, wake and restart sources post to the main loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appservices/Household.hpp"
#include "model/SpeakerDevice.hpp"
#include "platform/MainLoop.hpp"
#include "store/rules/RestartWait.hpp"

// The real engine's calls the recovery makes.
class HouseholdEngine {
 public:
  virtual ~HouseholdEngine() = default;
  virtual std::optional<std::string> systemDefaultOutputUID() = 0;
  virtual std::optional<std::string> findTapUID() = 0;
  // Moves the system output off the owned devices; the name of the device it moved to, or none.
  virtual std::optional<std::string> restoreOrphanedOutput(const std::set<std::string>& owned) = 0;
};

// What the monitor uses of the store (main thread).
class HouseholdStore {
 public:
  virtual ~HouseholdStore() = default;
  virtual bool live() const = 0;
  virtual bool starting() const = 0;
  virtual bool canStart() const = 0;
  // A task (a measurement) is running.
  virtual bool busy() const = 0;
  virtual int routedCount() const = 0;
  virtual std::vector<SpeakerDevice> speakers() const = 0;
  // Starts a stopped array, stops a live one.
  virtual void startStop() = 0;
  // Stops a live array for a start that follows: the system output stays on the tap, so no
  // player moves to the user's device (and comes back to the tap in mono) in between.
  virtual void stopForRestart() = 0;
  // The start that was to follow such a stop will not come: the system output goes back to the
  // user's device.
  virtual void releaseOutput() = 0;
  virtual void refreshDevices() = 0;
  // The store's notice path with kind "lifecycle": last notice, activity row, life event, toast.
  virtual void notice(const std::string& text, const std::map<std::string, double>& numbers) = 0;
  // The array's own restart the monitor waits on, or none once it started or gave up.
  virtual void restartWaiting(std::optional<RestartWait> wait) = 0;
  // The device discovery's tap.
  virtual bool tapPresent() = 0;
  // Why the last start failed (the engine's own words); none when it did not fail.
  virtual std::optional<std::string> lastStartFailure() const { return std::nullopt; }
  virtual std::optional<std::string> tapUID() = 0;
  // The real engine, or none when the store runs over a simulated one.
  virtual HouseholdEngine* realEngine() = 0;
};

class HouseholdMonitor : public std::enable_shared_from_this<HouseholdMonitor> {
 public:
  // Where the household's events come from. Each source calls its handlers on the main loop
  // and answers a token kept for the life of the monitor (none when it cannot watch).
  struct Sources {
    std::function<std::shared_ptr<void>(std::function<void()> willSleep, std::function<void()> didWake)> watchSleep;
    std::function<std::shared_ptr<void>(std::function<void()> restarted)> watchRestart;
    // logind over the system bus, and the process's audio system.
    static Sources system();
  };

  static constexpr double kPollSeconds = 1.0;
  static constexpr double kWaitLimitSeconds = 20.0;
  // Starts a resume issues before it gives up (a start that fails is tried again).
  static constexpr int kMaxStarts = 3;
  static constexpr int64_t kTailBytes = 262144;
  static constexpr char kWasLiveKey[] = "wasLive";

  // The process's monitor, set by the start-up.
  static std::shared_ptr<HouseholdMonitor> shared;

  static std::shared_ptr<HouseholdMonitor> make(std::weak_ptr<HouseholdStore> store);

  // Subscribes to sleep, wake and audio-server restart (Sources::system() unless given).
  void observe(std::optional<Sources> sources = std::nullopt);
  // Repairs the system output after an unclean end of the previous run.
  void recoverOrphanIfNeeded();
  // How the previous run ended, from the tail of the lifecycle log (or of file).
  static Household::PreviousRun readPreviousRun(int64_t ownPid);
  static Household::PreviousRun readPreviousRun(const std::filesystem::path& file, int64_t ownPid);

  void willSleep();
  void didWake();
  void serviceRestarted();
  void startPoll();
  void tick();
  void finish();
  // The store's routed members that are not lost: uid → name.
  static std::map<std::string, std::string> routedMembers(const HouseholdStore& store);
  // Every routed speaker of the store, lost ones included (an outage leaves its speakers lost
  // in their seats): uid → name.
  static std::map<std::string, std::string> restartMembers(const HouseholdStore& store);

  // Hands over to an already running copy (the same key: a release and a development build never
  // meet) and ends this process with status 0 after its terminal lines; returns when this process
  // is to start normally. Main thread, before the engine and store exist.
  static void yieldToRunningInstance();
  // The key copies share: the bundle identifier, else the development name.
  static constexpr char kDevelopmentInstanceKey[] = "quillary-development";
  static std::string instanceKey();
  // Where the key's lock and activation socket live: "quillary/<key>" in the runtime folder.
  static std::filesystem::path instanceFolder();
  // Runs on the main loop when a second copy asked this one to come forward. Does nothing until
  // the window sets it.
  static void setActivationHook(std::function<void()> hook);
  // What this copy answers a later one after the activation hook ran (main thread; none: the
  // later copy says only that it asked).
  static void setActivationAnswer(std::function<Household::ActivationAnswer()> answer);

  // For tests: the pending resume and the poll.
  bool pending() const { return pending_.has_value(); }
  bool polling() const { return poll_.has_value(); }

 private:
  struct Pending {
    Household::Cause cause;
    std::map<std::string, std::string> members;
    std::optional<double> since;  // main-loop seconds; none while asleep
    bool startIssued = false;
    int starts = 0;  // starts issued
  };

  explicit HouseholdMonitor(std::weak_ptr<HouseholdStore> store) : store_(std::move(store)) {}
  void stopPoll();
  // The pending resume's members that are not back, by name, sorted.
  std::vector<std::string> missingMembers(const HouseholdStore& store) const;
  void stopLiveArray(HouseholdStore& store, Household::Cause cause, std::optional<double> since);

  std::weak_ptr<HouseholdStore> store_;
  std::optional<Pending> pending_;
  std::optional<MainLoop::TimerId> poll_;
  int ticks_ = 0;
  std::vector<std::shared_ptr<void>> observers_;
};
