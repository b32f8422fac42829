/*
 * Drives a task's stages one after another on the calling thread and turns whatever ends the run
 * into one optional user sentence. Each stage passes through a cancel check, a progress report,
 * its body and a paced wait, and a throw or a cancel leaves through the same closing step as
 * success. Progress and completion are queued through the same hop, so completion is queued last.
 */
#include "engine/EngineTask.hpp"

#include "model/EngineError.hpp"

namespace EngineTask {

std::string messageOf(std::exception_ptr error) {
  try {
    // Rethrowing is the only way to recover the type behind an exception_ptr. TaskFail must be
    // caught before std::exception, its base, to keep its own branch.
    std::rethrow_exception(error);
  } catch (const TaskFail& f) {
    return f.msg;
  } catch (const EngineError& e) {
    return e.localizedDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The task failed.";
  }
}

void runStaged(const EngineTaskPlan& plan, double totalDuration, const Progress& progress, const Done& done,
               const Seams& seams) {
  auto report = [&](double fraction, const std::string& name) {
    // Captures copies, because the hop may run this after runStaged has returned and its
    // references have gone.
    seams.toMain([progress, fraction, name] {
      if (progress) progress(fraction, name);
    });
  };
  // The one completion: the roll-back (failures and cancels only) runs first, on this thread.
  auto finish = [&](std::optional<std::string> message) {
    // A cancel seen before the first stage also comes here, so rollBack can run when no stage body
    // has.
    if (message && plan.rollBack) plan.rollBack();
    seams.toMain([done, message] {
      if (done) done(message);
    });
  };
  const size_t n = plan.stages.size();
  const std::string count = std::to_string(n);
  for (size_t i = 0; i < n; ++i) {
    const EngineTaskStage& stage = plan.stages[i];
    if (seams.cancelled()) return finish(kCanceled);
    seams.breadcrumb("stage " + std::to_string(i + 1) + "/" + count + ": " + stage.name);
    report(double(i) / double(n), stage.name);
    try {
      stage.body();
    } catch (...) {
      const std::string message = messageOf(std::current_exception());
      seams.breadcrumb("FAILED at " + stage.name + ": " + message);
      return finish(message);
    }
    if (seams.cancelled()) return finish(kCanceled);
    // With 1.6 s and 4 stages a tick is 1.6 / 32 = 0.05 s. An empty plan never enters the loop, so
    // n is not zero here.
    const double tick = totalDuration / double(kPacingTicks * n);
    for (int k = 1; k <= kPacingTicks; ++k) {
      seams.sleep(tick);
      // For the second of 4 stages (i = 1) at tick 4 of 8 this is (1 + 0.5) / 4 = 0.375.
      report((double(i) + double(k) / kPacingTicks) / double(n), stage.name);
      // After the last tick the next stage's check (or none after the last stage) covers it.
      if (k < kPacingTicks && seams.cancelled()) return finish(kCanceled);
    }
  }
  seams.breadcrumb("completed all " + count + " stages");
  finish(std::nullopt);
}

}  // namespace EngineTask
