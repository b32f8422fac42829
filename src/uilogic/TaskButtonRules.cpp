/*
 * Turns a task kind and the facts about it into button texts. detail and helpText both test
 * running before failed, so a rerun hides the previous failure. title supplies the wording that
 * helpText and accessibleName build on.
 */
#include "uilogic/TaskButtonRules.hpp"

#include <cmath>

namespace TaskButtonRules {

std::string_view title(TaskKind kind) {
  switch (kind) {
    case TaskKind::cal: return "Calibrate";
    case TaskKind::tun: return "Tune";
    case TaskKind::reb: return "Rebuild";
  }
  return "";
}

std::string_view symbol(TaskKind kind) {
  switch (kind) {
    case TaskKind::cal: return "scope";
    case TaskKind::tun: return "slider.vertical.3";
    case TaskKind::reb: return "arrow.triangle.2.circlepath";
  }
  return "";
}

std::string percentText(double fraction) {
  const double pct = fraction * 100;
  // Tested before the cast, since converting NaN or infinity to an integer is undefined. A
  // fraction of 0.125 gives 12.5 and shows as "13%".
  if (!std::isfinite(pct)) return "0%";
  return std::to_string(static_cast<long long>(std::round(pct))) + "%";
}

Detail detail(const Facts& facts, double taskPct) {
  if (facts.running()) return Detail{Detail::Kind::running, percentText(taskPct), facts.stage};
  if (facts.failed()) return Detail{Detail::Kind::failed, "\u2717 failed", {}};
  if (facts.doneAt) return Detail{Detail::Kind::done, "\u2713 " + *facts.doneAt, {}};
  return {};
}

std::string helpText(const Facts& f) {
  const std::string name(title(f.kind));
  if (f.running()) return (f.stage.empty() ? name : f.stage) + " \u2014 click to cancel";
  // failed() is true only when failureMessage is set, so the dereference holds.
  if (f.failed()) return "Failed: " + *f.failureMessage + " \u2014 run again to retry";
  if (!f.supported.count(f.kind)) return name + " isn't supported by this engine";
  if (f.live || f.starting) return "Stop the array first";
  // Comes before the routing test because a rebuild needs no routed channel; from here on only the
  // two mic tasks remain.
  if (f.kind == TaskKind::reb) return "Recreate the array device after replug / rename";
  if (f.routedCount == 0) return "Route at least one channel first \u2014 the mic tasks need speakers to measure";
  if (f.kind == TaskKind::tun)
    return "Sweep each speaker quietly, measure its in-room response on the mic, and fit corrective EQ";
  return "Play a quiet chirp through each speaker and align delay + level from the mic measurement (falls back to "
         "reported latencies without a mic)";
}

std::string accessibleName(TaskKind kind, bool running) {
  const std::string name(title(kind));
  return running ? "Cancel " + name : name;
}

}  // namespace TaskButtonRules
