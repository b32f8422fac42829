// Phone calibration requests: whether a phone may start a Calibrate run now, the start itself,
// and the answer the phone gets when the run ends.
#include <algorithm>
#include <cstdio>

#include "engine/RealAudioEngine.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "store/rules/PhoneCalChecks.hpp"

namespace {

// A failure built here carries neither an offset nor a speaker list; the failed control run below
// builds its own outcome because it still has arrivals to show.
RemoteCalSession::Outcome failed(std::string message) {
  return RemoteCalSession::Outcome{false, std::move(message), std::nullopt, {}};
}

}  // namespace

PhoneCalBegin AppStore::beginPhoneCalibration(const std::string& requestedUID, bool control, int sampleRate) {
  const std::string uid = NetNode::canonicalUID(requestedUID);
  // Null for another kind of engine. The facts carry that to the checks, and real is not used
  // until they have answered started.
  auto* real = dynamic_cast<RealAudioEngine*>(engine.get());
  PhoneCalChecks::Facts facts;
  facts.entryFound = uid.starts_with("net:") && NetNode::entry(uid).has_value();
  facts.realEngine = real != nullptr;
  facts.sampleRate = sampleRate;
  facts.runningTask = task.get();
  facts.starting = starting;
  facts.routedCount = routedCount();
  facts.supportedTasks = engine->supportedTasks();
  facts.control = control;
  facts.storedOffsetMs = phoneOffsetMs(uid, Settings::standard());

  const std::string name = nodeDisplayName(uid);
  // The session is made and claimed inside the callback, so this happens only when decide asks for
  // it. A claim that fails hands back null.
  PhoneCalBegin begin = PhoneCalChecks::decide(facts, [&](std::optional<double> offsetMs) {
    auto session = std::make_shared<RemoteCalSession>(uid, name, control, offsetMs, sampleRate);
    return RemoteCalSession::claim(session) ? session : nullptr;
  });
  if (begin.kind != PhoneCalBegin::Kind::started) return begin;

  // Read before the engine stops, since run needs to know whether the array was playing.
  const bool wasLive = live;
  if (wasLive) stopEngine(true);
  // Has to come before run, or the Calibrate run would find no session to take.
  real->armRemoteCal(begin.session);  // the engine's Calibrate run takes it out
  showToast(control ? "Calibrating with " + name + " next to the computer…"
                    : "Calibrating from " + name + " at the seat…",
            "toast", uid);
  run(TaskKind::cal, begin.session, wasLive);
  return begin;
}

// An error of the run comes first, and the session's result is then not looked at. A seat run
// needs just a measurement; a control run succeeds only if it also has the phone's offset and no
// problem was noted.
RemoteCalSession::Outcome AppStore::phoneCalOutcome(const std::shared_ptr<RemoteCalSession>& session,
                                                    const std::optional<std::string>& error) {
  if (error) return failed(*error == "Canceled." ? "The calibration was canceled on the computer." : *error);
  std::optional<RemoteCalSession::MeasuredResult> measured;
  {
    // The lock covers the copy alone; naming and sorting work on the copy without holding up
    // another thread.
    std::lock_guard<std::mutex> lock(session->mutex);
    measured = session->measuredResult;
  }
  if (!measured) return failed("The computer finished without a measurement — try again.");

  std::vector<std::pair<std::string, double>> speakerList;
  for (const auto& [uid, ms] : measured->arrivals) speakerList.emplace_back(nodeDisplayName(uid), ms);
  // Earliest arrival first: 12.4 and 9.1 ms come out as 9.1, 12.4. Equal times keep the order they
  // had in arrivals.
  std::stable_sort(speakerList.begin(), speakerList.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });

  if (!session->control) return RemoteCalSession::Outcome{true, "Calibrated from your seat.", std::nullopt, speakerList};
  if (measured->problem) {
    return RemoteCalSession::Outcome{
        false,
        "The computer calibrated from its own microphone, but this phone's delay wasn't measured: " + *measured->problem,
        std::nullopt, speakerList};
  }
  if (measured->offsetMs) {
    // No decimals, so the locale's decimal mark never shows.
    char text[160];
    std::snprintf(text, sizeof text,
                  "This phone's microphone is measured (%.0f ms). Now take it to your seat and calibrate again.",
                  *measured->offsetMs);
    // The text rounds, the outcome does not: an offset of 37.6 reads "38 ms" but is passed on as
    // 37.6.
    return RemoteCalSession::Outcome{true, text, measured->offsetMs, speakerList};
  }
  return failed("This phone's delay wasn't measured — try again.");
}
