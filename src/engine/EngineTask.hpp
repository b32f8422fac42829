#pragma once
// EngineTask: the engine's maintenance tasks as stage lists, and the staged runner they share.
// A stage is a caption (a whole phrase ending in "…") and a body that may fail by throwing; a
// task is its stages, built in full before the first runs, and an optional roll-back the
// runner calls when the task ends in a failure or a cancel after a stage ran. Stage bodies share
// state through boxes the stage builder captures.
//
// Threads: runStaged runs the whole list on its caller's thread (one work item of the
// user-initiated queue); progress and done reach the main loop through Seams::toMain, in order.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The failure a stage body throws with its own sentence.
struct TaskFail : std::exception {
  explicit TaskFail(std::string message) : msg(std::move(message)) {}
  const char* what() const noexcept override { return msg.c_str(); }
  std::string msg;
};

struct EngineTaskStage {
  std::string name;
  std::function<void()> body;
};

struct EngineTaskPlan {
  std::vector<EngineTaskStage> stages;
  // Called once on the runner's thread after a failing stage or the cancel check that ends the
  // task, before done; never on success.
  std::function<void()> rollBack;
};

namespace EngineTask {

// Every task's pacing: eight ticks per stage, 1.6 s over all stages.
inline constexpr double kTotalDurationSeconds = 1.6;
inline constexpr int kPacingTicks = 8;

inline constexpr const char* kCanceled = "Canceled.";
inline constexpr const char* kArrayRunning = "Stop the array before running maintenance.";

using Progress = std::function<void(double, const std::string&)>;
using Done = std::function<void(std::optional<std::string>)>;

// What the runner needs of its engine: the cancel flag (read under its lock), a sleep on the
// engine's clock, a hop to the main loop and the task breadcrumb log.
struct Seams {
  std::function<bool()> cancelled;
  std::function<void(double)> sleep;
  std::function<void(std::function<void()>)> toMain;
  std::function<void(const std::string&)> breadcrumb;
};

// The user sentence of a thrown error: TaskFail's message, an EngineError's description, else
// the exception's text.
std::string messageOf(std::exception_ptr error);

// Runs the stages in order: before each a cancel check, its breadcrumb and progress (i / n),
// then its body; a throw ends the task with the breadcrumb "FAILED at …" and done(message); a
// body that returns is followed by a cancel check and eight pacing ticks (progress after each,
// a cancel check after ticks 1 to 7). After the last: "completed all n stages" and done(none).
void runStaged(const EngineTaskPlan& plan, double totalDuration, const Progress& progress, const Done& done,
               const Seams& seams);

}  // namespace EngineTask
