/*
 * Stops the playing array when the computer sleeps or its audio system restarts, then starts it
 * again once the speakers are back. An event fills pending_, a repeating poll runs tick() against
 * it, and finish() ends the wait; pending_->since stays unset during sleep, so the time limit
 * counts only from the wake. Separately, at launch, it can hand the output back after a run that
 * ended uncleanly, and it can end this copy when another one already holds the instance claim. The
 * store is held weakly, so each entry point locks it first and does nothing once it is gone.
 */
#include "appservices/HouseholdMonitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "model/AggregateManager.hpp"
#include "model/BundleInfo.hpp"
#include "model/LifecycleNote.hpp"
#include "model/TapPreference.hpp"
#include "platform/ProcessEnvironment.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/system/LogindSleep.hpp"
#include "platform/system/SingleInstance.hpp"

std::shared_ptr<HouseholdMonitor> HouseholdMonitor::shared;

namespace {

// No lock guards this function or the one below. activate() reads both on the main loop, so they
// must be set there too.
std::function<void()>& activationHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<Household::ActivationAnswer()>& activationAnswer() {
  static std::function<Household::ActivationAnswer()> answer;
  return answer;
}

// How long the listener waits for the main loop to bring the window forward and answer.
constexpr auto kAnswerWait = std::chrono::seconds(2);

// On the listener thread: brings the window forward on the main loop and returns what the main
// loop answers (nothing when it is too busy to answer in time or has no answer to give).
std::string activate() {
  // The promise is shared because the posted work may run after the wait below has timed out; it
  // must still have somewhere to put its value.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  MainLoop::main().post([promise] {
    // The hook runs before the answer is built, so the answer describes the window after it was
    // asked forward.
    if (auto& hook = activationHook()) hook();
    const auto& answer = activationAnswer();
    promise->set_value(answer ? Household::encode(answer()) : std::string());
  });
  // A timeout does not withdraw the posted work: the window may still come forward later. The
  // empty text has no newline, so decodeActivationAnswer() reads it as no answer.
  if (future.wait_for(kAnswerWait) != std::future_status::ready) return {};
  try {
    return future.get();
  } catch (const std::future_error&) {  // the posted work was dropped unrun
    return {};
  }
}

}  // namespace

// observe() and startPoll() call weak_from_this(), which works only on an object already owned by
// a shared_ptr. That is why observing is a separate call after construction.
std::shared_ptr<HouseholdMonitor> HouseholdMonitor::make(std::weak_ptr<HouseholdStore> store) {
  return std::shared_ptr<HouseholdMonitor>(new HouseholdMonitor(std::move(store)));
}

HouseholdMonitor::Sources HouseholdMonitor::Sources::system() {
  Sources sources;
  sources.watchSleep = [](std::function<void()> willSleep, std::function<void()> didWake) {
    return std::shared_ptr<void>(LogindSleep::start(std::move(willSleep), std::move(didWake)));
  };
  // The listener's callback is posted to the main loop, where the monitor's state is used. A null
  // result means that restarts are not watched.
  sources.watchRestart = [](std::function<void()> restarted) -> std::shared_ptr<void> {
    auto audio = sharedAudioSystem();
    if (!audio) return nullptr;
    AudioListenerID id = 0;
    AudioStatus status = audio->addListener(
        kSystemObjectId, AudioProperty::serviceRestarted,
        [](std::function<void()> work) { MainLoop::main().post(std::move(work)); }, std::move(restarted), &id);
    if (status != AudioError::ok) return nullptr;
    return audio;  // the listener stays registered while the system lives
  };
  return sources;
}

// The callbacks hold the monitor weakly: it owns their tokens, and a strong reference would keep
// both alive for ever. A source that is unset or returns null is skipped. Tokens are appended, so
// a second call would add a second set of watchers.
void HouseholdMonitor::observe(std::optional<Sources> given) {
  Sources sources = given ? std::move(*given) : Sources::system();
  std::weak_ptr<HouseholdMonitor> weak = weak_from_this();
  if (sources.watchSleep) {
    auto token = sources.watchSleep(
        [weak] {
          if (auto self = weak.lock()) self->willSleep();
        },
        [weak] {
          if (auto self = weak.lock()) self->didWake();
        });
    if (token) observers_.push_back(std::move(token));
  }
  if (sources.watchRestart) {
    auto token = sources.watchRestart([weak] {
      if (auto self = weak.lock()) self->serviceRestarted();
    });
    if (token) observers_.push_back(std::move(token));
  }
}

// Speakers already lost before the sleep are left out, so the resume does not wait for them.
// Sleeping ones stay in.
std::map<std::string, std::string> HouseholdMonitor::routedMembers(const HouseholdStore& store) {
  std::map<std::string, std::string> members;
  for (const auto& device : store.speakers()) {
    if (device.isRouted() && device.status != DeviceStatus::lost) members[device.id] = device.name;
  }
  return members;
}

std::map<std::string, std::string> HouseholdMonitor::restartMembers(const HouseholdStore& store) {
  std::map<std::string, std::string> members;
  for (const auto& device : store.speakers()) {
    if (device.isRouted()) members[device.id] = device.name;
  }
  return members;
}

void HouseholdMonitor::stopLiveArray(HouseholdStore& store, Household::Cause cause, std::optional<double> since) {
  // After a restart of the audio system the speakers it took down are still in their seats
  // (lost): the array waits for them as for the others.
  auto members = cause == Household::Cause::audioRestart ? restartMembers(store) : routedMembers(store);
  // The members were read above, before this stop, so they describe the array as it was playing.
  store.stopForRestart();
  Settings::standard().setBool(kWasLiveKey, true);
  // This replaces any earlier wait. A since of none, as willSleep() passes, keeps the clock
  // stopped until didWake(); a restart passes the current time and the clock runs at once.
  pending_ = Pending{cause, std::move(members), since, false};
}

void HouseholdMonitor::willSleep() {
  auto store = store_.lock();
  if (!store) return;
  if (!store->live()) {
    // Sleep arrived while a resume was already waiting. The wait keeps its members and its count
    // of starts but becomes a sleep wait: the clock is cleared, and a start issued before the
    // sleep is no longer judged.
    if (pending_) {
      pending_->cause = Household::Cause::sleep;
      pending_->since.reset();
      pending_->startIssued = false;
      stopPoll();
    }
    return;
  }
  stopLiveArray(*store, Household::Cause::sleep, std::nullopt);
  stopPoll();
  // pending_ is certain to be set here because stopLiveArray() has just filled it.
  store->notice(Household::kSleepPauseNotice, {{"members", double(pending_->members.size())}});
}

void HouseholdMonitor::didWake() {
  // A since that is already set means the wait is running; a repeated wake must not extend its
  // time limit.
  if (!pending_ || pending_->since) return;
  pending_->since = MainLoop::main().now();
  startPoll();
}

void HouseholdMonitor::serviceRestarted() {
  auto store = store_.lock();
  if (!store) return;
  // A restart during a wait, or with no live array, only refreshes the devices: the running wait
  // keeps its members and clock.
  if (!pending_ && store->live()) {
    stopLiveArray(*store, Household::Cause::audioRestart, MainLoop::main().now());
    store->refreshDevices();
    // Said at once: until the first poll the array is neither live nor idle.
    store->restartWaiting(RestartWait{int(kWaitLimitSeconds), missingMembers(*store)});
    startPoll();
    return;
  }
  store->refreshDevices();
}

// Any old timer is cancelled first, so one poll runs at a time. The timer only posts tick(), so
// when tick() cancels the poll it is not inside the timer's own callback. A tick posted just
// before a cancel can still arrive; the guard at its top handles a wait that has ended.
void HouseholdMonitor::startPoll() {
  stopPoll();
  ticks_ = 0;
  std::weak_ptr<HouseholdMonitor> weak = weak_from_this();
  poll_ = MainLoop::main().every(kPollSeconds, [weak] {
    MainLoop::main().post([weak] {
      if (auto self = weak.lock()) self->tick();
    });
  });
}

void HouseholdMonitor::stopPoll() {
  if (poll_) MainLoop::main().cancel(*poll_);
  poll_.reset();
}

// Callers that still need the cause or the members must copy them first, since pending_ is gone
// after this.
void HouseholdMonitor::finish() {
  pending_.reset();
  stopPoll();
  if (auto store = store_.lock()) store->restartWaiting(std::nullopt);
}

// Needs pending_ to be set. A member the store no longer lists counts as missing, just like one
// that is listed but not back. The members are ordered by uid, so the names are sorted for
// display.
std::vector<std::string> HouseholdMonitor::missingMembers(const HouseholdStore& store) const {
  std::map<std::string, DeviceStatus> status;
  for (const auto& device : store.speakers()) status.emplace(device.id, device.status);
  std::vector<std::string> missing;
  for (const auto& [uid, name] : pending_->members) {
    auto found = status.find(uid);
    if (!Household::isBack(found == status.end() ? std::nullopt : std::optional<DeviceStatus>(found->second))) {
      missing.push_back(name);
    }
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

// One step of the wait: judge a start already issued, stop waiting if the array runs anyway, start
// when all members are back, or at the time limit start with those present or give up.
void HouseholdMonitor::tick() {
  auto store = store_.lock();
  if (!store || !pending_ || !pending_->since) {
    stopPoll();
    return;
  }
  ++ticks_;
  // Ticks 1, 3, 5 and so on refresh, which is every second poll beginning with the first. There is
  // no refresh while a start is being judged.
  if (!pending_->startIssued && ticks_ % 2 == 1) store->refreshDevices();
  // refreshDevices() runs on this thread and cannot end the store or the pending resume.

  const std::vector<std::string> missing = missingMembers(*store);

  const bool live = store->live();
  const bool starting = store->starting();
  const bool canStart = store->canStart();
  const double waited = MainLoop::main().now() - *pending_->since;
  const double members = double(pending_->members.size());
  auto start = [&] {
    // Marked before the call, so the next tick takes the branch that judges this start. The count
    // bounds the retries.
    pending_->startIssued = true;
    ++pending_->starts;
    store->startStop();
  };
  auto giveUp = [&] {
    Settings::standard().setBool(kWasLiveKey, false);
    const Household::Cause cause = pending_->cause;
    // With two members and two missing this is true. An empty member list does not count as all
    // away.
    const bool allAway = !pending_->members.empty() && missing.size() == pending_->members.size();
    // A start that was tried and failed says why in its own words (its failures were held back
    // while it was tried again).
    const auto failed = pending_->starts > 0 ? store->lastStartFailure() : std::nullopt;
    const std::string why =
        failed ? *failed
               : Household::whyNotStart(store->routedCount() > 0, store->tapPresent(), store->busy(), allAway);
    finish();
    // No array plays: the players go back to the user's own device rather than to a silent tap.
    store->releaseOutput();
    store->notice(Household::resumeFailedNotice(cause, why),
                  {{"members", members}, {"missing", double(missing.size())}});
  };

  if (pending_->startIssued) {
    // A start in progress is left to finish, even past the time limit.
    if (starting) return;
    if (live) {
      const Household::Cause cause = pending_->cause;
      // missing can still hold names here, because a start at the time limit goes ahead without
      // them; the notice then lists them.
      store->notice(Household::resumedNotice(cause, missing),
                    {{"members", members}, {"missing", double(missing.size())}, {"waited_s", std::round(waited)}});
      finish();
      return;
    }
    // The start failed (a speaker left again, the graph was not ready): tried again at the next
    // poll, a few times at most; only the give-up tells the user, with the last failure's reason.
    pending_->startIssued = false;
    if (pending_->starts >= kMaxStarts) giveUp();
    return;
  }
  // The array is running or starting without a start from this wait, so the wait ends without a
  // notice.
  if (live || starting) {
    finish();
    return;
  }
  // Rounded up, so 0.4 s left shows as 1 and 0 appears only when the limit is reached.
  store->restartWaiting(RestartWait{int(std::ceil(std::max(0.0, kWaitLimitSeconds - waited))), missing});
  if (missing.empty() && canStart) {
    start();
    return;
  }
  // Until the limit, an incomplete array is not started even if it could be, which gives the
  // missing speakers time to return.
  if (waited < kWaitLimitSeconds) return;
  if (canStart) {
    start();
    return;
  }
  giveUp();
}

Household::PreviousRun HouseholdMonitor::readPreviousRun(int64_t ownPid) {
  return readPreviousRun(LifecycleNote::fileURL(), ownPid);
}

// A file that cannot be opened or read, or is empty, gives unknown, and recoverOrphanIfNeeded()
// then changes nothing.
Household::PreviousRun HouseholdMonitor::readPreviousRun(const std::filesystem::path& file, int64_t ownPid) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Household::PreviousRun::unknown();
  struct stat info {};
  std::string tail;
  bool ok = ::fstat(fd, &info) == 0 && info.st_size > 0;
  const int64_t size = ok ? int64_t(info.st_size) : 0;
  // Only the end is read: a file of kTailBytes + 100 bytes is read from offset 100, and its first
  // line is dropped as partial.
  const int64_t from = size > kTailBytes ? size - kTailBytes : 0;
  if (ok) {
    tail.resize(std::size_t(size - from));
    std::size_t got = 0;
    // pread may return less than asked or be interrupted, so the loop goes on until the buffer is
    // full. If the file shrank meanwhile, the tail is trimmed to what was read.
    while (got < tail.size()) {
      const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, off_t(from + int64_t(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    if (got == 0) ok = false;
    tail.resize(got);
  }
  ::close(fd);
  if (!ok) return Household::PreviousRun::unknown();
  return Household::previousRun(Household::logLines(tail, size > kTailBytes), ownPid);
}

void HouseholdMonitor::recoverOrphanIfNeeded() {
  auto store = store_.lock();
  if (!store) return;
  HouseholdEngine* engine = store->realEngine();
  if (!engine) return;
  const Household::PreviousRun previous = readPreviousRun(int64_t(::getpid()));

  // The uids that count as the program's own outputs: the current and the found tap, then the
  // fixed lists. The first two may be unset.
  std::vector<std::optional<std::string>> owned{store->tapUID(), engine->findTapUID()};
  for (auto uid : TapPreference::uids) owned.emplace_back(std::string(uid));
  for (auto uid : TapPreference::mirrorUIDs) owned.emplace_back(std::string(uid));
  for (auto uid : RealAggregateManager::allUIDs) owned.emplace_back(std::string(uid));

  if (previous.kind != Household::PreviousRun::Kind::unclean) return;
  // Both conditions must hold: an unclean previous run and a default output that is still one of
  // these uids. Otherwise the user's choice of output is left alone.
  if (!Household::ownsOutput(engine->systemDefaultOutputUID(), owned)) return;
  std::set<std::string> present;
  for (const auto& uid : owned) {
    if (uid) present.insert(*uid);
  }
  const std::optional<std::string> restored = engine->restoreOrphanedOutput(present);
  Settings::standard().setBool(kWasLiveKey, false);
  store->notice(Household::recoveredNotice(restored),
                {{"previous_pid", double(previous.pid)}, {"restored", restored ? 1.0 : 0.0}});
}

void HouseholdMonitor::setActivationHook(std::function<void()> hook) {
  activationHook() = std::move(hook);
}

void HouseholdMonitor::setActivationAnswer(std::function<Household::ActivationAnswer()> answer) {
  activationAnswer() = std::move(answer);
}

// Copies with different keys use different folders and so do not yield to each other. A build
// without a bundle identifier uses the development key.
std::string HouseholdMonitor::instanceKey() {
  const auto identifier = BundleInfo::value(BundleInfo::kIdentifier);
  return identifier && !identifier->empty() ? *identifier : std::string(kDevelopmentInstanceKey);
}

std::filesystem::path HouseholdMonitor::instanceFolder() { return Paths::runtimeDir() / "quillary" / instanceKey(); }

void HouseholdMonitor::yieldToRunningInstance() {
  // Headless runs (tests, instruments) never yield: several run side by side on purpose.
  if (Household::isTestMode(ProcessEnvironment::snapshot())) return;
  const std::filesystem::path folder = instanceFolder();
  // activate() is handed over as the handler for requests from later copies. Any outcome but
  // heldElsewhere lets this copy go on running.
  const SingleInstance::Claim claim = SingleInstance::claim(folder, activate);
  if (claim.outcome != SingleInstance::Outcome::heldElsewhere) return;
  // The note starts with neither "launched pid " nor an end text, so previousRun() passes over it.
  LifecycleNote::write("single instance: pid " + std::to_string(::getpid()) + " yielded to running pid " +
                       std::to_string(claim.holder));
  // Two levels of none matter here: no value means the running copy did not take the request,
  // while a value that cannot be decoded means it was asked but gave no usable answer.
  const auto answer = SingleInstance::sendActivate(folder);
  for (const auto& line : Household::yieldedLines(claim.holder, answer.has_value(),
                                                  answer ? Household::decodeActivationAnswer(*answer) : std::nullopt)) {
    std::printf("%s\n", line.c_str());
  }
  // Flushed by hand, so the lines reach the terminal however exitNow() ends the process.
  std::fflush(stdout);
  platform::exitNow(0);
}
