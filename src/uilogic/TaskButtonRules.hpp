#pragma once
// The setup-task buttons' rules without a toolkit: each kind's title and symbol, the face's
// detail (percentage and stage, failure, last success), the help text and the accessible name.
// Any thread.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/TaskKind.hpp"

namespace TaskButtonRules {

inline constexpr std::string_view kCanceling = "Canceling\u2026";

std::string_view title(TaskKind kind);
// The kit symbol's name: "scope", "slider.vertical.3", "arrow.triangle.2.circlepath".
std::string_view symbol(TaskKind kind);

// The nearest whole percentage of a fraction, halves away from zero, + "%"; not finite: "0%".
std::string percentText(double fraction);

// What the store says about one kind.
struct Facts {
  TaskKind kind = TaskKind::cal;
  std::optional<TaskKind> task;       // the running task
  std::string stage;                  // taskStage
  std::optional<TaskKind> failedKind;  // lastFailure's kind, when there is a failure
  std::optional<std::string> failureMessage;
  std::optional<std::string> doneAt;   // the done entry for this kind ("HH:mm")
  std::set<TaskKind> supported;        // the engine's supportedTasks
  bool live = false;
  bool starting = false;
  int routedCount = 0;

  bool running() const { return task && *task == kind; }
  bool failed() const { return failureMessage && failedKind && *failedKind == kind; }
};

// The detail beside the title, first match: running, failed, done, nothing.
struct Detail {
  enum class Kind { none, running, failed, done };
  Kind kind = Kind::none;
  std::string text;   // the percentage, "✗ failed" or "✓ HH:mm"
  std::string stage;  // running only
};
Detail detail(const Facts& facts, double taskPct);

std::string helpText(const Facts& facts);
// "Cancel " + the title while running, else the title.
std::string accessibleName(TaskKind kind, bool running);

}  // namespace TaskButtonRules
