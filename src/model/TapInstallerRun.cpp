// TapInstaller's runners (through the process's PrivilegedRunner) and the TAP_PLAN report.
#include <cstdio>
#include <iostream>

#include "model/TapInstaller.hpp"
#include "platform/MainLoop.hpp"
#include "platform/Paths.hpp"
#include "platform/system/PrivilegedRunner.hpp"

namespace TapInstaller {

namespace {

// How a real run starts the script: the system's authentication dialog, then the script as root.
std::string runLine() {
  return std::string("Run as: ") + PrivilegedRunner::kPkexec +
         " /bin/sh <the script above, written to a private file> (the system asks for an administrator\u2019s "
         "password)";
}

// One privileged action: its texts, built before anything looks at dryRun().
struct Step {
  // First line of the dry-run log; shell follows it, while wrapper is what a real run hands to
  // PrivilegedRunner.
  std::string header;
  std::string shell;
  std::string wrapper;
  // Becomes the Failure message when the runner answers notPrepared, so it is worded to follow a
  // stem and a colon.
  std::string notPrepared;
};

Step installStep(const Path& source) {
  std::string shell = shellScript(source.string());
  // Must be built before the return statement moves shell away.
  std::string wrapper = installRequest(shell);
  return {"TAP_INSTALL DRY_RUN \u2014 nothing runs. Shell (as root):", std::move(shell), std::move(wrapper),
          "the install script could not be prepared"};
}

Step removeStep() {
  std::string shell = removeShellScript();
  std::string wrapper = removeRequest(shell);
  return {"TAP_REMOVE DRY_RUN \u2014 nothing runs. Shell (as root):", std::move(shell), std::move(wrapper),
          "the removal script could not be prepared"};
}

Step airPlayResetStep() {
  std::string shell = airPlayResetShellScript();
  std::string wrapper = airPlayResetRequest(shell);
  return {"AUDIO_RESTART DRY_RUN \u2014 nothing runs. Shell (as root):", std::move(shell), std::move(wrapper),
          "the reset script could not be prepared"};
}

// The install's own check: the source must be our fragment and exist. None when it passes.
std::optional<Failure> missingSource(const Path& source) {
  // The error_code overload turns a lookup error into the failure below instead of an exception.
  std::error_code ec;
  if (!isFragmentName(source) || !std::filesystem::is_regular_file(source, ec))
    return Failure::script("the app's copy of the tap is missing");
  return std::nullopt;
}

// Answers a dry run (logs the script and how it would run, succeeds): true when it did.
bool answeredDry(const Step& step, const Log& log) {
  if (!dryRun()) return false;
  // A null log still counts as answered, so a dry run without one stays silent and runs nothing.
  if (log) log(step.header + "\n" + step.shell + "\n" + runLine());
  return true;
}

// Never yields timedOut: the runner's four results become none, cancelled or script, so that kind
// does not come from the runners here.
std::optional<Failure> failureOf(const PrivilegedRunner::Result& result, const Step& step) {
  using Kind = PrivilegedRunner::Result::Kind;
  switch (result.kind) {
    case Kind::success: return std::nullopt;
    case Kind::cancelled: return Failure::cancelled();
    case Kind::script: return Failure::script(result.message);
    case Kind::notPrepared: return Failure::script(step.notPrepared);
  }
  return Failure::script("unknown error");
}

// Blocks until the runner answers. A dry run is answered before check, so it prints the script and
// succeeds even when the source does not exist; planReport() relies on this.
std::optional<Failure> run(const Step& step, const Log& log, std::optional<Failure> (*check)(const Path&),
                           const Path& source) {
  if (answeredDry(step, log)) return std::nullopt;
  if (check)
    if (auto failure = check(source)) return failure;
  return failureOf(PrivilegedRunner::shared()->run(step.wrapper), step);
}

// Takes step and done by value because the callback outlives this call; source is read only before
// returning, so a reference is enough.
void runAsync(Step step, Completion done, const Log& log, std::optional<Failure> (*check)(const Path&),
              const Path& source) {
  // May be called once only, since it moves done out through the reference. The early returns each
  // call it and leave, so done is still whole when the last statement hands it to the runner.
  auto finish = [&done](std::optional<Failure> failure) {
    MainLoop::main().post([done = std::move(done), failure = std::move(failure)] {
      if (done) done(failure);
    });
  };
  if (answeredDry(step, log)) return finish(std::nullopt);
  if (check)
    if (auto failure = check(source)) return finish(std::move(failure));
  auto runner = PrivilegedRunner::shared();
  // Copied out first: the call below moves step into its callback, and the order in which
  // arguments are evaluated is not fixed.
  std::string wrapper = step.wrapper;
  runner->runAsync(std::move(wrapper), [step = std::move(step), done = std::move(done)](PrivilegedRunner::Result r) {
    // No post here: done runs wherever the runner calls back, so the header's promise of the main
    // loop rests on PrivilegedRunner.
    if (done) done(failureOf(r, step));
  });
}

std::string orHyphen(const std::optional<std::string>& value) { return value ? *value : "-"; }

}  // namespace

void printLog(const std::string& text) {
  // Flushed at once so that the text is out even if the process ends abruptly.
  std::cout << text << '\n' << std::flush;
}

std::optional<Failure> runPrivilegedStep(const Path& source, const Log& log) {
  return run(installStep(source), log, missingSource, source);
}

// Removal has no source file, hence no check and an empty path that is never read.
std::optional<Failure> runPrivilegedRemove(const Log& log) { return run(removeStep(), log, nullptr, {}); }

std::optional<Failure> runPrivilegedAirPlayReset(const Log& log) { return run(airPlayResetStep(), log, nullptr, {}); }

void runPrivilegedStepAsync(const Path& source, Completion done, const Log& log) {
  runAsync(installStep(source), std::move(done), log, missingSource, source);
}

void runPrivilegedRemoveAsync(Completion done, const Log& log) {
  runAsync(removeStep(), std::move(done), log, nullptr, {});
}

void runPrivilegedAirPlayResetAsync(Completion done, const Log& log) {
  runAsync(airPlayResetStep(), std::move(done), log, nullptr, {});
}

int planReport(const std::optional<std::string>& tapName, const std::optional<std::string>& tapUID) {
  // Reported as if the array were stopped and nothing tried yet, so the detail carries no note and
  // no request to stop the array.
  const Facts f = facts(tapName, tapUID, false, Phase::idle());
  const Plan p = plan(f);
  // Looked up again because Facts keeps only whether a fragment was found, not where.
  const auto bundled = bundledFragment();
  printLog("TAP_PLAN facts: tap=" + orHyphen(f.tapName) + " uid=" + orHyphen(f.tapUID) +
           " installed=" + (f.installed ? "true" : "false") + " installedVersion=" + orHyphen(f.installedVersion) +
           " bundled=" + (bundled ? bundled->string() : "-") + " bundledVersion=" + orHyphen(f.bundledVersion));
  std::string secondary;
  for (std::size_t i = 0; i < p.secondary.size(); ++i) {
    if (i) secondary += ", ";
    secondary += label(p.secondary[i]);
  }
  printLog("TAP_PLAN plan: done=" + std::string(p.done ? "true" : "false") +
           " primary=" + (p.primary ? std::string(label(*p.primary)) : "-") + " secondary=[" + secondary + "]");
  printLog("TAP_PLAN detail: " + p.detail);
  if (dryRun()) {
    // No fragment found: the resource folder's place for it, so the script still shows the path.
    const Path source = bundled ? *bundled : Paths::resourceDir() / "tap" / kFragmentName;
    (void)runPrivilegedStep(source);
    return 0;
  }
  printLog("TAP_PLAN: set DRY_RUN=1 to print the install commands (this mode never installs)");
  return 2;
}

}  // namespace TapInstaller
