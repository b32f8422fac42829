#pragma once
// UpdateController: the one holder of the update state for the user interface. It runs the
// updater's fetch and download on a worker thread and posts every state change to the main
// loop; observers are told once per main-loop turn after a change (an assignment of an equal
// state tells nobody). Only the menu's check shows alerts (through the AlertPresenter); the
// update footer paints footerLine() and the pill from the state.
//
// Main thread, except where said.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appservices/ChangeObservers.hpp"
#include "appservices/Updater.hpp"

class UpdateController : public std::enable_shared_from_this<UpdateController> {
 public:
  struct State {
    enum class Kind { idle, checking, upToDate, available, downloading, downloaded, failed };
    Kind kind = Kind::idle;
    std::optional<std::string> runningName;   // upToDate
    std::optional<Updater::Manifest> manifest;  // available
    std::filesystem::path file;               // downloaded
    std::string sentence;                     // failed

    static State idle() { return {}; }
    static State checking() { return of(Kind::checking); }
    static State upToDate(std::optional<std::string> name) {
      State s = of(Kind::upToDate);
      s.runningName = std::move(name);
      return s;
    }
    static State available(Updater::Manifest m) {
      State s = of(Kind::available);
      s.manifest = std::move(m);
      return s;
    }
    static State downloading() { return of(Kind::downloading); }
    static State downloaded(std::filesystem::path f) {
      State s = of(Kind::downloaded);
      s.file = std::move(f);
      return s;
    }
    static State failed(std::string text) {
      State s = of(Kind::failed);
      s.sentence = std::move(text);
      return s;
    }
    static State of(Kind kind) {
      State s;
      s.kind = kind;
      return s;
    }
    bool operator==(const State&) const = default;
  };

  static constexpr char kAutoCheckKey[] = "update.auto";
  static constexpr char kUpdateURLKey[] = "update.url";

  // The process's controller, made on first use.
  static std::shared_ptr<UpdateController> shared();
  static std::shared_ptr<UpdateController> make();

  // The verdict on a fetched manifest: no running code → failed with the not-installed
  // sentence; a running code below the manifest's → available; otherwise up to date.
  static State verdict(const Updater::Manifest& manifest, std::optional<int64_t> runningCode,
                       const std::optional<std::string>& runningName);
  static std::string notInstalledSentence();
  // The running build's short version, none in a development build.
  static std::optional<std::string> runningName();

  // The footer: its state line, the pill's title and whether the pill can be pressed.
  static std::string footerLine(const State& state, const std::optional<std::string>& runningName);
  static std::string pillTitle(const State& state);
  static bool pillEnabled(const State& state);

  const State& state() const { return state_; }
  bool autoCheck() const { return autoCheck_; }
  // Writes "update.auto" at once; starts nothing.
  void setAutoCheck(bool on);

  // Starts check() on the main loop when autoCheck is on; returns at once.
  void checkAtLaunchIfEnabled();
  // Fetches the manifest and settles the state; done (if given) runs on the main loop
  // afterwards, or at once when a check or download already runs.
  void check(std::function<void()> done = nullptr);
  // Downloads the available build into Downloads and opens it when verified.
  void download(std::function<void()> done = nullptr);
  // The menu's "Check for Updates…": a check, then the alerts.
  void menuCheck();

  uint64_t observe(std::function<void()> callback) { return observers_.observe(std::move(callback)); }
  void unobserve(uint64_t id) { observers_.unobserve(id); }

 private:
  UpdateController();
  void setState(State state);
  void present();

  State state_;
  bool autoCheck_ = false;
  std::optional<std::string> manifestBase_;
  ChangeObservers observers_;
};
