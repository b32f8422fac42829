#pragma once
// OutputSwitching: makes the tap the system's default output while the array plays and puts the
// user's output back afterwards. RealOutputSwitcher does it through the audio system and
// remembers the previous output in memory and in the user default "prevOutputUID".
//
// Threads: the main thread or the engine's start task; never real-time.
#include <memory>
#include <optional>
#include <string>

class AudioSystem;
class Settings;

class OutputSwitching {
 public:
  virtual ~OutputSwitching() = default;
  // Remembers the current default output (unless it already is the tap), then makes the tap
  // the default output. none on success, else the sentence "Could not set default output to
  // tap: status " + the status.
  virtual std::optional<std::string> switchToTap(const std::string& tapUID) = 0;
  // Makes the remembered output (memory, else "prevOutputUID") the default again. No result.
  virtual void restore() = 0;
};

class RealOutputSwitcher final : public OutputSwitching {
 public:
  static constexpr const char* kPrevOutputKey = "prevOutputUID";

  // On the process's shared audio system and the standard settings.
  RealOutputSwitcher();
  // settings: where "prevOutputUID" is kept (the standard settings when null).
  RealOutputSwitcher(std::shared_ptr<AudioSystem> system, Settings* settings);

  std::optional<std::string> switchToTap(const std::string& tapUID) override;
  void restore() override;

 private:
  Settings& settings();

  std::shared_ptr<AudioSystem> system_;
  Settings* settings_ = nullptr;
  std::optional<std::string> previous_;
};
