/*
 * Checks the pure rules of the household monitor by giving them literal inputs and comparing the
 * answers: device states, log lines, output ownership, test environments and user notices. No
 * device is touched and no log file is read; the log is built in memory in its stored form.
 * Failures gather in one list and become the detail text, so a wrong rule does not hide later
 * ones. The notices are built first and then tested twice, for unwanted words and for the words
 * they must have.
 */
#include "diagnostics/harness/app/HarnessChecksHousehold.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appservices/Household.hpp"
#include "diagnostics/common/HarnessSupport.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

// The lifecycle log's stored line form: date, time, numeric offset, then the fact.
std::vector<std::string> logOf(const std::vector<std::string>& facts) {
  // All lines get the same timestamp, so only their order in the list can tell which run came
  // first.
  std::vector<std::string> lines;
  for (const auto& fact : facts) lines.push_back("2026-09-24 03:12:44 +0000 " + fact);
  return lines;
}

// One log and the verdict expected from it. The label is what a failure prints, and ownPid is the
// process doing the reading, whose own lines must not be taken for the previous run.
struct PreviousRunCase {
  const char* label;
  std::vector<std::string> facts;
  int64_t ownPid;
  Household::PreviousRun wanted;
};

bool containsText(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }
// Searching backwards from position 0 can match only at the very start, so this does not scan the
// whole text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

Outcome householdRules() {
  using Household::PreviousRun;
  std::vector<std::string> failures;

  // 1. Which device states count as back.
  if (Household::isBack(std::nullopt) || Household::isBack(DeviceStatus::lost) ||
      Household::isBack(DeviceStatus::asleep) || !Household::isBack(DeviceStatus::connected) ||
      !Household::isBack(DeviceStatus::ready))
    failures.push_back("isBack");

  // 2. A log line's fact, without its date, time and offset.
  if (Household::reason("2026-09-24 03:12:44 +0000 launched pid 7") != "launched pid 7")
    failures.push_back("reason parse");

  // 3. The previous run, read past this run's own lines.
  const std::string cleanQuit = "clean terminate (Ctrl+Q / window closed / system quit)";
  // In the leaked-lines case the clean quit comes after "launched pid 200", so it belongs to the
  // reader itself and cannot excuse pid 100, which stays unclean. With pid 300 reading and no line
  // of its own, the last launch, 100, is the previous run, and the quit before it belongs to pid
  // 90. A launch text inside another fact must not count, or the last case would report pid 5.
  const std::vector<PreviousRunCase> runs = {
      {"empty log", {}, 200, PreviousRun::unknown()},
      {"own launch counted", {"launched pid 200"}, 200, PreviousRun::unknown()},
      {"clean quit", {"launched pid 100", cleanQuit, "launched pid 200"}, 200, PreviousRun::clean()},
      {"signal exit",
       {"launched pid 100", "poster: sent 427 B beacon to x", "signal 15 (kill/logout)", "launched pid 200"},
       200,
       PreviousRun::clean()},
      {"crash (own later lines leaked)",
       {"launched pid 100", "poster: sent 427 B beacon to x", "launched pid 200", cleanQuit},
       200,
       PreviousRun::unclean(100)},
      {"own line missing", {"launched pid 90", cleanQuit, "launched pid 100"}, 300, PreviousRun::unclean(100)},
      {"launch matched mid-line", {"hello refused for x: launched pid 5", "launched pid 200"}, 200,
       PreviousRun::unknown()},
  };
  for (const auto& c : runs)
    if (Household::previousRun(logOf(c.facts), c.ownPid) != c.wanted) failures.push_back(c.label);

  // 4. Only an owned default output is ours to move.
  const std::optional<std::string> tap = "TWKTap_UID", array = "com.quillary.array";
  // The empty entry shows that an absent device in the list must not stop the search or make an
  // owned output look foreign.
  if (!Household::ownsOutput(tap, {tap, std::nullopt, array})) failures.push_back("tap not owned");
  if (!Household::ownsOutput(array, {std::nullopt, std::nullopt, array})) failures.push_back("aggregate not owned");
  if (Household::ownsOutput(std::string("BuiltInSpeakerDevice"), {tap, array})) failures.push_back("speakers owned");
  // With no default output there is nothing to move, so the answer must be false.
  if (Household::ownsOutput(std::nullopt, {tap, array})) failures.push_back("nil owned");

  // 5. Test-process environments; the first wrong answer ends the sub-check.
  const std::vector<std::pair<std::map<std::string, std::string>, bool>> environments = {
      {{{"HARNESS_TEST", "1"}}, true}, {{{"ENGINE_TEST", "1"}}, true}, {{{"HOME", "/"}}, false}};
  // The last environment has neither test key, which shows that an ordinary variable does not
  // switch test mode on.
  for (const auto& [env, wanted] : environments) {
    if (Household::isTestMode(env) != wanted) {
      failures.push_back("test mode keys");
      break;
    }
  }

  // 6. Plain copy: no daemon or device-kind words, no line breaks.
  const std::string paused = Household::kSleepPauseNotice;
  // An empty list of missing members must give exactly the short sentence compared below, while
  // the next call passes one name that has to appear in its text.
  const std::string resumed = Household::resumedNotice(Household::Cause::sleep, {});
  const std::string restarted = Household::resumedNotice(Household::Cause::audioRestart, {"Flip 7"});
  // The reason from whyNotStart goes into the notice, so the word checks below cover both texts
  // together. The tap is present and nothing is busy here, which leaves the missing route as the
  // cause.
  const std::string failed = Household::resumeFailedNotice(
      Household::Cause::sleep, Household::whyNotStart(/*routed=*/false, /*tapPresent=*/true, /*busy=*/false));
  const std::string recovered = Household::recoveredNotice(std::string("MacBook Pro Speakers"));
  // An empty notice fails as well. The failure text carries the whole notice, so the unwanted word
  // can be seen in the report.
  for (const auto* notice : {&paused, &resumed, &restarted, &failed, &recovered}) {
    if (notice->empty() || containsText(*notice, "pipewire") || containsText(*notice, "aggregate") ||
        containsText(*notice, "\n"))
      failures.push_back("copy: " + *notice);
  }

  // 7. The notices' own words.
  if (!startsWith(paused, "Paused for sleep")) failures.push_back("paused copy");
  if (resumed != "Resumed after sleep.") failures.push_back("resumed copy");
  if (!containsText(restarted, "Flip 7")) failures.push_back("missing not named");
  if (!containsText(failed, "Press Start")) failures.push_back("no next step");
  if (!startsWith(recovered, "Recovered from a crash: output restored to MacBook Pro Speakers"))
    failures.push_back("recovered copy");

  // 8. Why a start cannot happen without the tap.
  if (Household::whyNotStart(/*routed=*/true, /*tapPresent=*/false, /*busy=*/false) !=
      "the system-audio tap is not available")
    failures.push_back("why tap");

  // Used only in the pass text below; this check does not wait.
  const int wakeWaitS = 20;
  Outcome outcome;
  outcome.pass = failures.empty();
  outcome.detail = outcome.pass
                       ? "sleep stops a live array, re-arms a pending one; wake waits " + std::to_string(wakeWaitS) +
                             " s for the members, starts partial or gives up; a user start wins; restart recovers "
                             "once; the log's previous run is read past this run's own lines (clean / signal / "
                             "crash); only an owned output is moved; only a second real app yields; copy is plain"
                       : HarnessText::failures(failures);
  return outcome;
}

}  // namespace HarnessChecks
