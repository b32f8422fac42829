#include "nodes/find/Probe.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "nodes/link/JitterMargin.hpp"
#include "nodes/trust/Ids.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/HostClock.hpp"
#include "platform/MainLoop.hpp"
#include "platform/ProcessWork.hpp"
#include "platform/UnfairLock.hpp"
#include "platform/WorkPool.hpp"

namespace {

struct Registry {
  // A priority-inheriting lock: the sender threads look probes up once per interval.
  UnfairLock lock;
  std::map<std::string, std::shared_ptr<NetNodeProbe>> probes;
  // Probes dropped by rebind: kept, never destroyed, so a poll they run finishes safely.
  std::vector<std::shared_ptr<NetNodeProbe>> retired;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

// The clock override and its lock live until the process ends, like the registry: a poll may
// still be running while it ends.
std::mutex& clockMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::optional<std::function<NetNodeProbe::Date()>>& clockOverride() {
  static auto* c = new std::optional<std::function<NetNodeProbe::Date()>>();
  return *c;
}

}  // namespace

// ---- clock ----

void NetNodeProbe::setClock(std::optional<std::function<Date()>> clock) {
  std::lock_guard<std::mutex> l(clockMutex());
  clockOverride() = std::move(clock);
}

NetNodeProbe::Date NetNodeProbe::now() {
  std::optional<std::function<Date()>> c;
  {
    std::lock_guard<std::mutex> l(clockMutex());
    c = clockOverride();
  }
  if (c && *c) return (*c)();
  return std::chrono::system_clock::now();
}

void NetNodeProbe::postOnChange(const OnChange& onChange) {
  if (!onChange || !MainLoop::hasMain()) return;
  MainLoop::main().post(onChange);
}

// ---- registry ----

NetNodeProbe::NetNodeProbe(std::string uid, std::string host, uint16_t port)
    : uid_(std::move(uid)), host_(std::move(host)), port_(port), label_("twk.netnode.probe." + uid_) {}

NetNodeProbe::~NetNodeProbe() { waitForPolls(); }

// ---- the shared poll threads ----

namespace {

std::atomic<bool> pollingEnded{false};

// Runs the line tasks already queued, which now only end their lines, and waits for the polls in
// flight.
void endPolling(WorkPool& pool) {
  pollingEnded = true;
  pool.stop();
}

// The pool the polls run on: made at the first use and only made anew by a test.
std::atomic<WorkPool*> currentPollPool{nullptr};

WorkPool* makePollPool() { return new WorkPool("twk.netnode.probe", NetNodeProbe::kPollThreads); }

// Never destroyed, like the registry; main stops it with the process's work before the process
// exits, so no poll runs while static destructors do. (A pool made after that stop is stopped at
// once, here: the stop reads the pool it stops, not this function, which is not yet done.)
WorkPool& pollPool() {
  static const bool made = [] {
    currentPollPool.store(makePollPool());
    ProcessWork::onStop([] { endPolling(*currentPollPool.load()); });
    return true;
  }();
  (void)made;
  return *currentPollPool.load();
}

}  // namespace

void NetNodeProbe::stopPolling() { endPolling(pollPool()); }

void NetNodeProbe::renewPollThreadsForTesting() {
  if (pollingStopped()) return;
  WorkPool& old = pollPool();
  currentPollPool.store(makePollPool());
  // The old threads finish what they run; the pool itself is kept (a caller may still name it).
  old.stop();
}

bool NetNodeProbe::pollingStopped() { return pollingEnded.load(); }

void NetNodeProbe::runInLine(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(lineMutex_);
    if (pollingStopped()) return;  // refused: task is destroyed on return, outside the lock
    line_.push_back(std::move(task));
    if (lineRunning_) return;
    lineRunning_ = true;
  }
  if (!pollPool().async([this] { drainLine(); })) endLine();
}

void NetNodeProbe::endLine() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(lineMutex_);
    dropped.swap(line_);
    lineRunning_ = false;
    lineIdle_.notify_all();
  }
}

void NetNodeProbe::drainLine() {
  for (;;) {
    if (pollingStopped()) return endLine();
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> l(lineMutex_);
      if (line_.empty()) {
        lineRunning_ = false;
        lineIdle_.notify_all();
        return;
      }
      task = std::move(line_.front());
      line_.pop_front();
    }
    task();
  }
}

std::pair<std::string, uint16_t> NetNodeProbe::addressingFor(const std::string& uid) {
  auto hp = NetNode::hostPortFor(uid);
  return {std::move(hp.host), hp.port};
}

std::shared_ptr<NetNodeProbe> NetNodeProbe::forNode(const std::string& uid) {
  auto& r = registry();
  std::lock_guard<UnfairLock> l(r.lock);
  auto it = r.probes.find(uid);
  if (it != r.probes.end()) return it->second;
  auto [host, port] = addressingFor(uid);
  std::shared_ptr<NetNodeProbe> probe(new NetNodeProbe(uid, host, port));
  r.probes.emplace(uid, probe);
  return probe;
}

std::shared_ptr<NetNodeProbe> NetNodeProbe::existing(const std::string& uid) {
  auto& r = registry();
  std::lock_guard<UnfairLock> l(r.lock);
  auto it = r.probes.find(uid);
  return it == r.probes.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<NetNodeProbe>> NetNodeProbe::configured() {
  std::vector<std::shared_ptr<NetNodeProbe>> out;
  for (const auto& e : NetNode::configuredNodes()) out.push_back(forNode(e.uid));
  return out;
}

void NetNodeProbe::rebind(const std::string& uid) {
  auto& r = registry();
  std::lock_guard<UnfairLock> l(r.lock);
  auto it = r.probes.find(uid);
  if (it == r.probes.end()) return;
  auto [host, port] = addressingFor(uid);
  if (host == it->second->host_ && port == it->second->port_) return;
  r.retired.push_back(std::move(it->second));
  r.probes.erase(it);
}

// ---- polling ----

void NetNodeProbe::kick(OnChange onChange) {
  {
    std::lock_guard<UnfairLock> l(lock_);
    if (inFlight_) return;
    inFlight_ = true;
  }
  runInLine([this, onChange = std::move(onChange)] { poll(onChange); });
}

void NetNodeProbe::waitForPolls() {
  std::unique_lock<std::mutex> l(lineMutex_);
  lineIdle_.wait(l, [this] { return !lineRunning_; });
}

void NetNodeProbe::prompt(OnChange onChange) {
  // One prompt waits at a time; it runs kPromptEverySeconds after the one before, so a prompt
  // that comes in a flood of forged ones still runs, within that time.
  {
    std::lock_guard<UnfairLock> l(lock_);
    if (promptWaiting_) return;
    promptWaiting_ = true;
  }
  runInLine([this, onChange = std::move(onChange)] {
    for (;;) {
      {
        std::lock_guard<UnfairLock> l(lock_);
        const Date at = now();
        const double since = lastPromptAt_ ? std::chrono::duration<double>(at - *lastPromptAt_).count() : 0;
        if (!lastPromptAt_ || since < 0 || since >= kPromptEverySeconds) {  // a clock set back lets it run
          promptWaiting_ = false;
          lastPromptAt_ = at;
          break;
        }
      }
      if (pollingStopped()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPromptWaitStepMs));
    }
    auto pollNow = [this, &onChange] {
      {
        std::lock_guard<UnfairLock> l(lock_);
        inFlight_ = true;
      }
      return poll(onChange);
    };
    // A keyed node is asked under its session first: one that runs anew does not answer it and
    // gets a new session in the same poll; a prompt forged while it runs on changes nothing.
    if (pollNow()) return;
    const auto held = NetNode::key(uid_);
    const bool keyed = held.kind == NetNode::KeyState::Kind::present;
    // Until the node serves its port, the tries are bare exchanges: they count as no misses, and
    // each asks the node for one answer only (a keyed node: a handshake, answered from its own
    // allowance, which forged plain requests do not spend).
    for (int attempt = 1; attempt < kPromptTries; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPromptSpacingMs));
      if (pollingStopped()) return;
      const auto address = resolve(host_, port_);
      if (!address) continue;
      if (keyed ? !renewSession(held.key, kStatTimeoutMs) : !statAt(address->dotted(), port_, kStatTimeoutMs)) continue;
      pollNow();
      return;
    }
  });
}

bool NetNodeProbe::poll(const OnChange& onChange) {
  // A node this computer holds a key for answers under a session only: its status line is taken
  // only tagged under the session, in answer to this poll's own request, so nothing forged or
  // replayed (a plain line in its place, a line of another run) reaches the telemetry.
  const auto held = NetNode::key(uid_);
  const uint64_t t0 = HostClock::now();
  std::optional<std::string> line = held.kind == NetNode::KeyState::Kind::present
                                        ? keyedStatus(held.key)
                                        : stat(host_, port_, kStatTimeoutMs);
  const double elapsedMs = HostClock::secondsBetween(HostClock::now(), t0) * 1000.0;
  const Date at = now();

  bool wasSeen = false;
  bool seenNow = false;
  int misses = 0;
  {
    std::lock_guard<UnfairLock> l(lock_);
    wasSeen = seen_;
    if (line) {
      // A reply after misses ends a silence: keep how long it was, for the wake notice.
      if (missStreak_ > 0 && lastReplyAt_) endedSilence_ = std::chrono::duration<double>(at - *lastReplyAt_).count();
      missStreak_ = 0;
      seen_ = true;
      lastReplyAt_ = at;
      replySeq_ += 1;
      statusLine_ = *line;
      rttFloorMs_ = std::min(rttFloorMs_, std::max(elapsedMs, 0.5));
      telemetry_ = NetNodeStatus::fold(telemetry_, counters_, *line, at);
    } else {
      missStreak_ += 1;
      if (missStreak_ >= kMissesBeforeSilent) {
        seen_ = false;
        statusLine_.clear();
        forgetConfirmation(host_);
      }
    }
    seenNow = seen_;
    misses = missStreak_;
    inFlight_ = false;
  }
  if (seenNow != wasSeen) postOnChange(onChange);
  if (!pollingStopped()) pathMaintenance(line.has_value(), misses, onChange);
  return line.has_value();
}

// ---- readers ----

bool NetNodeProbe::seen() const {
  std::lock_guard<UnfairLock> l(lock_);
  return seen_;
}

std::string NetNodeProbe::statusLine() const {
  std::lock_guard<UnfairLock> l(lock_);
  return statusLine_;
}

NetNodeProbe::Telemetry NetNodeProbe::telemetry() const {
  std::lock_guard<UnfairLock> l(lock_);
  return telemetry_;
}

std::optional<double> NetNodeProbe::pathLossPercent() const {
  std::lock_guard<UnfairLock> l(lock_);
  return NetNodeStatus::lossPercent(telemetry_);
}

NetNodeProbe::SignFacts NetNodeProbe::signFacts() const {
  SignFacts f;
  std::lock_guard<UnfairLock> l(lock_);
  f.auth = telemetry_.auth;
  f.rejAuth = telemetry_.rejAuth;
  f.rejStale = telemetry_.rejStale;
  f.sig = telemetry_.sig;
  if (telemetry_.nonce && telemetry_.nonce->size() == 8) {
    f.nonce.emplace();
    std::copy(telemetry_.nonce->begin(), telemetry_.nonce->end(), f.nonce->begin());
  }
  return f;
}

NetNodeProbe::Negotiated NetNodeProbe::negotiated() const {
  return NetNodeStatus::negotiate(statusLine());
}

std::optional<double> NetNodeProbe::endedSilence() const {
  std::lock_guard<UnfairLock> l(lock_);
  return endedSilence_;
}

std::optional<double> NetNodeProbe::silentFor() const {
  std::optional<Date> last;
  {
    std::lock_guard<UnfairLock> l(lock_);
    last = lastReplyAt_;
  }
  if (!last) return std::nullopt;
  return std::chrono::duration<double>(now() - *last).count();
}

Lifecycle::Presence NetNodeProbe::presence() const {
  bool s;
  int misses;
  std::optional<Date> last;
  {
    std::lock_guard<UnfairLock> l(lock_);
    s = seen_;
    misses = missStreak_;
    last = lastReplyAt_;
  }
  std::optional<double> silent;
  if (last) silent = std::chrono::duration<double>(now() - *last).count();
  return Lifecycle::presence(s, silent, misses);
}

std::optional<double> NetNodeProbe::selfTimedLatencyMs() const {
  std::optional<double> pipe;
  int m;
  double floorMs;
  {
    std::lock_guard<UnfairLock> l(lock_);
    pipe = counters_.pipeMs;
    m = counters_.mode;
    floorMs = rttFloorMs_;
  }
  if (!pipe) return std::nullopt;
  double tail = kDefaultTailMs;
  if (auto own = NetNode::defaultsMs("netnode.tail.ms." + uid_); own && *own >= 0) {
    tail = *own;
  } else if (auto common = NetNode::defaultsMs("netnode.tail.ms"); common && *common >= 0) {
    tail = *common;
  }
  return *pipe + (m == 2 ? 0.0 : floorMs / 2.0) + tail;
}

std::optional<double> NetNodeProbe::pipeMs() const {
  std::lock_guard<UnfairLock> l(lock_);
  return counters_.pipeMs;
}

double NetNodeProbe::rttFloorMs() const {
  std::lock_guard<UnfairLock> l(lock_);
  return rttFloorMs_;
}

int NetNodeProbe::mode() const {
  std::lock_guard<UnfairLock> l(lock_);
  return counters_.mode;
}

NetNodeProbe::SilenceFacts NetNodeProbe::silenceFacts() const {
  std::lock_guard<UnfairLock> l(lock_);
  return SilenceFacts{seen_, missStreak_, lastReplyAt_};
}

int NetNodeProbe::missStreak() const {
  std::lock_guard<UnfairLock> l(lock_);
  return missStreak_;
}

int64_t NetNodeProbe::replySeq() const {
  std::lock_guard<UnfairLock> l(lock_);
  return replySeq_;
}

std::optional<NetNodeProbe::Adoption> NetNodeProbe::lastAdoption() const {
  std::lock_guard<UnfairLock> l(lock_);
  return lastAdoption_;
}

std::optional<std::string> NetNodeProbe::transport() const {
  std::lock_guard<UnfairLock> l(lock_);
  return transport_;
}

NetNode::ProbeFacts NetNodeProbe::facts() const {
  std::lock_guard<UnfairLock> l(lock_);
  return NetNode::ProbeFacts{transport_, counters_.pipeMs};
}

NetNodeProbe::InterfaceMap NetNodeProbe::interfaceMap() const {
  std::lock_guard<UnfairLock> l(lock_);
  return {ethIP_, wlanIP_};
}

// ---- test seams ----

void NetNodeProbe::resetForTesting() {
  std::vector<std::shared_ptr<NetNodeProbe>> dropped;
  {
    auto& r = registry();
    std::lock_guard<UnfairLock> l(r.lock);
    for (auto& [uid, p] : r.probes) dropped.push_back(std::move(p));
    r.probes.clear();
    for (auto& p : r.retired) dropped.push_back(std::move(p));
    r.retired.clear();
  }
  dropped.clear();  // outside the registry lock: each waits for its queue
  resetAddressingForTesting();
}
