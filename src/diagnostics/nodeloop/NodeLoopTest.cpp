// The run of the closed-loop node instrument, in its fixed order: pacing choice, configuration,
// shells and streams, pacer, mode 2, settle, hold, report, verdict.
#include "diagnostics/nodeloop/NodeLoopTest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/nodeloop/NodeLoopConfig.hpp"
#include "diagnostics/nodeloop/NodeLoopLife.hpp"
#include "diagnostics/nodeloop/NodeLoopPacer.hpp"
#include "diagnostics/nodeloop/NodeLoopReport.hpp"
#include "diagnostics/nodeloop/ProcessCensus.hpp"
#include "nodes/find/GradeSampling.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Zone.hpp"
#include "nodes/send/Hub.hpp"
#include "platform/ProcessEnvironment.hpp"
#include "platform/Text.hpp"


namespace NodeLoopTest {

namespace {

using Clock = std::chrono::steady_clock;
using Report = NodeLoopReport::Verdict;

// Together with the 0.2 s round below, this gives a shell about twenty chances to answer before
// acquireShells() gives up on it.
constexpr double kStatusAcquireS = 4.0;
constexpr double kStatusRoundS = 0.2;
// At 0.5 s a round this is about twelve tries. The failure line in move() spells out 6 s in its
// text, so the two have to change together.
constexpr double kMoveWaitS = 6.0;
constexpr double kMoveRoundS = 0.5;

// Lines go out whole, one at a time, from the instrument's thread and the sender notices.
void printLine(const std::string& line) {
  // One lock for every caller, since text and newline are two separate writes that another thread
  // could otherwise split. The flush brings a line out at once even when standard output is a pipe
  // or a file.
  static std::mutex m;
  std::lock_guard g(m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void sleepSeconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Measured on the steady clock, so a change of the system time cannot shorten or stretch the waits
// built on it.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Whole seconds of a time value for the lines (truncated; huge values held to a printable size).
int64_t wholeSeconds(double s) { return int64_t(std::clamp(s, -1e15, 1e15)); }

// What the sender notice callbacks share with the run; outlives the run when a callback is late.
struct NoticeBook {
  // Guards notices only. The counters below are atomics that callbacks bump without it.
  std::mutex lock;
  std::vector<std::string> notices;
  // Sized once in the constructor and never resized, because atomics cannot be moved. The index is
  // the node's position in the entry list.
  std::vector<std::atomic<int64_t>> senderNotices;
  explicit NoticeBook(std::size_t n) : senderNotices(n) {}

  // Prints before taking the book's lock, so the print lock and this one are never held together.
  // The uid goes into the printed line but not into the book, so seen() and list() cannot tell
  // which node a notice came from.
  void record(const std::string& uid, const std::string& text) {
    printLine("  " + uid + ": " + text);
    std::lock_guard g(lock);
    notices.push_back(text);
  }
  // Matches a part of a notice, from any node and from any time since the book was made, as
  // nothing is ever removed from it.
  bool seen(const std::string& text) {
    std::lock_guard g(lock);
    return std::any_of(notices.begin(), notices.end(),
                       [&](const std::string& n) { return n.find(text) != std::string::npos; });
  }
  // Two notices a and b give ["a", "b"], and an empty book gives [].
  std::string list() {
    std::lock_guard g(lock);
    std::string out = "[";
    for (std::size_t i = 0; i < notices.size(); ++i) out += (i ? ", \"" : "\"") + notices[i] + "\"";
    return out + "]";
  }
};

// Holds the state of one run and takes it through its stages. The per-node vectors all share one
// index, the node's position in c_.entries, so none of them may be reordered or shortened alone.
// The hook flags record which global overrides have been set, and cleanUp() takes back just those.
class Run {
 public:
  explicit Run(const std::map<std::string, std::string>& env) : env_(env) {}
  // Covers an exit that bypasses end(), such as an exception. After end() it does nothing more:
  // the pacer is gone, the sender list is empty and the flags are false.
  ~Run() { cleanUp(); }
  int go();

 private:
  // ---- hooks and stop ----
  void cleanUp() {
    // The pacer works on the senders, so its thread stops before they do. Each sender loses its
    // callback before it is stopped, and a callback already under way still has the book through
    // its own shared pointer.
    if (pacer_) pacer_->stop();
    for (auto& s : senders_) {
      s->setOnProblem({});
      s->stop();
    }
    senders_.clear();
    pacer_.reset();
    // The flags keep a run that ended early from clearing what it never set: after a refused
    // configuration only the multiplex override is taken back.
    if (keySet_) NetNode::setKeyOverride(std::nullopt);
    if (hostsSet_) NetNode::setHostsOverride(std::nullopt);
    if (multiplexSet_) NetNodeSender::setMultiplexOverride(std::nullopt);
    keySet_ = hostsSet_ = multiplexSet_ = false;
  }
  int end(int status) {
    cleanUp();
    return status;
  }

  // ---- helpers ----
  void pollAll() {
    for (auto& p : probes_) p->kick({});
    // The pacer lays blocks out for what each node negotiates now.
    if (pacer_)
      for (std::size_t i = 0; i < probes_.size(); ++i) pacer_->setLanes(i, probes_[i]->negotiated().lanes);
  }
  // Both ends have to agree: the node reports mode 2 and this side's sender has its clock locked.
  bool inMode2(std::size_t i) const {
    return probes_[i]->telemetry().mode == 2 && senders_[i]->clockLocked();
  }
  std::string stamp() const {
    // Wall time since acquireMode2() began, since that method resets runStart_. Being system time
    // it can jump with the clock, so it serves for labels and not for deadlines.
    const double s = std::chrono::duration<double>(std::chrono::system_clock::now() - runStart_).count();
    return Text::format("+%.0f s", s);
  }
  void lifecycleTick(bool inHold, int64_t hold);

  int acquireShells();
  void startStreams();
  // Differs from acquireShells() and move(), where 0 means go on. Here 0 is the final status of a
  // passed notice test, so going on needs a value of its own, −1.
  int acquireMode2();
  int move();
  void settle();
  void hold();
  int report();

  // A reference, so the caller's map has to outlive the run.
  const std::map<std::string, std::string>& env_;
  NodeLoopConfig c_;
  bool multiplexSet_ = false, hostsSet_ = false, keySet_ = false;
  std::vector<std::shared_ptr<NetNodeProbe>> probes_;
  std::vector<std::shared_ptr<NetNodeSender>> senders_;
  std::shared_ptr<NoticeBook> book_;
  std::unique_ptr<NodeLoopPacer> pacer_;
  std::vector<LifeState> life_;
  std::chrono::system_clock::time_point runStart_ = std::chrono::system_clock::now();
  // Seconds from the start of acquireMode2() to the first sight of mode 2, by node index. A
  // missing key means not reached yet, and an entry stays even if the node later leaves the mode.
  std::map<std::size_t, double> mode2Times_;
  bool lateKeyInstalled_ = false;

  // Hold figures.
  std::vector<int64_t> worst_;
  // Stays 0 unless a late key is in use. In that case it holds the rejections counted before the
  // hold, so that holdCheck() can tell them from new ones.
  std::vector<int64_t> authBaseline_;
  std::vector<std::map<std::string, int64_t>> counterBase_;
  std::vector<double> lateP99Max_, lateMax_;
  std::vector<NodeLoopReport::Fill> fills_;
  double cpuStart_ = 0;
  Clock::time_point cpuStartAt_;
  double hubWakeP99Max_ = 0, hubWakeMax_ = 0, hubBusyMax_ = 0;
  ProcessCensus::Census census_;
  int64_t held_ = 0;
  // Set to true when the hold begins and only ever lowered after that, by the checks of hold() and
  // report().
  bool pass_ = true;
};

int Run::go() {
  // 1. Pacing choice.
  auto mux = env_.find("NODE_LOOP_MULTIPLEX");
  // Only the exact text 0 selects a thread per node. An absent variable or any other value selects
  // the hub.
  const bool multiplex = mux == env_.end() || mux->second != "0";
  // The override has to be in place before latchMultiplex() runs, and both come before
  // acquireShells() asks for the first sender.
  NetNodeSender::setMultiplexOverride(multiplex);
  multiplexSet_ = true;
  NetNodeSender::latchMultiplex();
  printLine(std::string("NodeLoopTest: sender pacing = ") +
            (multiplex ? "ONE hub thread for every stream (sender.multiplex on)"
                       : "a real-time thread per node (sender.multiplex off)"));

  // 2-8. Configuration.
  NodeLoopConfig::Reading reading = NodeLoopConfig::read(env_);
  // Printed before the refusal is looked at, so the reader's lines appear even when the run ends
  // here with status 2.
  for (const auto& line : reading.lines) printLine(line);
  if (reading.refusal) {
    printLine(*reading.refusal);
    return end(2);
  }
  c_ = std::move(reading.config);
  NetNode::setHostsOverride(c_.entries);
  hostsSet_ = true;
  // With a late key the run starts on an empty key table, and acquireMode2() puts the real one in
  // later. Otherwise the full table is in force before any shell is asked for its status.
  if (c_.key) {
    NetNode::setKeyOverride(c_.lateKeyS ? std::map<std::string, NetNode::KeyBytes>{} : c_.keyTable());
    keySet_ = true;
  }

  // 9. Shells and streams.
  if (int status = acquireShells(); status != 0) return end(status);
  startStreams();

  // 10. Pacer.
  std::vector<int> lanes;
  // Built in entry order, because pollAll() later addresses the pacer's lanes by the same index.
  for (auto& p : probes_) lanes.push_back(p->negotiated().lanes);
  pacer_ = std::make_unique<NodeLoopPacer>(senders_, lanes);
  pacer_->start();

  // 11. Mode 2, late key, notice test, move, settle.
  if (int status = acquireMode2(); status >= 0) return end(status);
  if (c_.moveTo) {
    if (int status = move(); status != 0) return end(status);
  }
  settle();

  // 12. Hold and report.
  hold();
  return end(report());
}

int Run::acquireShells() {
  // Fills probes_ and senders_ in entry order, which sets up the shared index, then waits until
  // every shell has answered once. Returns 0 to go on and 1 at the first node that is silent or
  // whose keying does not fit the configuration.
  const std::size_t n = c_.entries.size();
  for (const auto& e : c_.entries) {
    probes_.push_back(NetNodeProbe::forNode(e.uid));
    senders_.push_back(NetNodeSender::forNode(e.uid));
  }
  book_ = std::make_shared<NoticeBook>(n);
  std::string items;
  for (const auto& e : c_.entries)
    items += (items.empty() ? "" : ", ") + e.uid + "=" + e.hostOrIP + ":" + std::to_string(e.port);
  printLine("NodeLoopTest: " + std::to_string(n) + " node(s) — " + items);

  for (auto& p : probes_) p->kick({});
  // The cast is needed because a steady clock time plus a duration in double seconds is a
  // different time type from the one Clock::now() returns.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kStatusAcquireS));
  while (Clock::now() < deadline) {
    // Leaves as soon as every node has answered. Nodes that have already done so are not asked
    // again in later rounds.
    if (std::all_of(probes_.begin(), probes_.end(), [](auto& p) { return p->seen(); })) break;
    sleepSeconds(kStatusRoundS);
    for (auto& p : probes_)
      if (!p->seen()) p->kick({});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!probes_[i]->seen()) {
      printLine("FAIL: " + c_.entries[i].uid + " at " + probes_[i]->host() + ":" + std::to_string(probes_[i]->port()) +
                " does not answer STAT — start the receiver shell first");
      return 1;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto neg = probes_[i]->negotiated();
    // Three cases: no auth field in the status, auth=0 and auth=1. The two key checks below treat
    // the absent field differently.
    const auto auth = probes_[i]->telemetry().auth;
    const std::string authText = !auth ? "absent" : (*auth ? "1" : "0");
    const std::string& uid = c_.entries[i].uid;
    printLine("  " + uid + ": STAT ok, negotiated " + std::to_string(neg.lanes) + " ch " + (neg.wide ? "s32" : "s16") +
              " dup=" + (neg.dup ? "1" : "0") + ", auth=" + authText);
    // Lets a notice test start against a shell whose keying does not match, which the checks below
    // would refuse.
    if (c_.expectNotice) continue;
    // With a key set, an absent field fails just like auth=0. This holds for a late key too: the
    // shell has to be keyed from the start, although the senders' key table is still empty.
    if (c_.key && !(auth && *auth)) {
      printLine("FAIL: " + uid + " is not keyed (STAT auth=" + authText +
                ") but NODE_LOOP_KEY is set — start the shell with --key");
      return 1;
    }
    // Without a key only auth=1 fails; a shell that reports no auth field is accepted.
    if (!c_.key && auth && *auth) {
      printLine("FAIL: " + uid + " requires signing (auth=1) but NODE_LOOP_KEY is not set");
      return 1;
    }
  }
  return 0;
}

void Run::startStreams() {
  for (std::size_t i = 0; i < c_.entries.size(); ++i) {
    const NetNode::Entry& e = c_.entries[i];
    auto book = book_;
    const std::string uid = e.uid;
    // Installed before start(), so a notice raised while starting is already caught. The lambda
    // owns copies of the book pointer and the uid, because it may be called after this method, or
    // even the run, has ended.
    senders_[i]->setOnProblem([book, uid](const std::string& text) { book->record(uid, text); });
    senders_[i]->start(uid, probes_[i]->negotiated().lanes);
    const NetNode::ProbeFacts facts = probes_[i]->facts();
    if (e.zone) {
      // A negative playout counts as 0, which leaves the whole budget as the bound. A playout
      // above the budget gives a bound of 0 and not a negative one.
      const int pipe = NetNode::zonePipeMs(facts);
      printLine("  " + uid + ": zone lag in force " + std::to_string(senders_[i]->zoneLagMs()) + " ms (setting " +
                std::to_string(e.zoneLagMs) + ", receiver playout " + std::to_string(pipe) + " ms, bound " +
                std::to_string(std::max(0, NetNode::kPlayoutBudgetMs - std::max(0, pipe))) + " ms)");
    } else {
      auto listed = NetNode::entry(uid);
      const bool explicitMargin = listed && listed->jitterMs.has_value();
      printLine("  " + uid + ": jitter margin in force " + std::to_string(senders_[i]->jitterMarginMs()) + " ms (setting " +
                std::to_string(NetNode::jitterSettingMs(uid, facts)) + (explicitMargin ? ", explicit" : ", auto") +
                ", link " + NetNode::linkTransport(uid, facts).value_or("unknown") + ")");
    }
  }
}

void Run::lifecycleTick(bool inHold, int64_t hold) {
  // Only runs with an impairment use the lifecycle. In other runs life_ keeps its default states
  // and no sender is told to sleep.
  if (!c_.impairedRun) return;
  const auto now = std::chrono::system_clock::now();
  const std::string t = stamp();
  for (std::size_t i = 0; i < c_.entries.size(); ++i) {
    const NetNode::Entry& e = c_.entries[i];
    NetNodeProbe& p = *probes_[i];
    LifeTick::Reading r;
    r.uid = e.uid;
    r.presence = p.presence();
    r.silentForS = p.silentFor();
    r.seen = p.seen();
    r.replySeq = p.replySeq();
    r.telemetry = p.telemetry();
    r.node = GradeSampling::nodeSample(e.uid);
    // Left at its default for a node outside a zone, so the step can tell the two kinds apart.
    if (e.zone) r.zoneLagMs = senders_[i]->zoneLagMs();
    r.jitterMs = senders_[i]->jitterMarginMs();
    r.hasMode2Time = mode2Times_.count(i) != 0;
    LifeState& s = life_[i];
    // Copies the atomic count into the plain state, so that the step itself works on data only
    // this thread touches.
    s.senderNotices = book_->senderNotices[i].load();
    const LifeTick::Outcome out = LifeTick::step(s, r, inHold, hold, t, now);
    // Passed on at every tick and not just on a change, so the sender follows the latest outcome.
    NetNodeSender::setAsleep(e.uid, out.asleep);
    for (const auto& line : out.lines) printLine(line);
  }
}

// Answers the run's end status, or −1 to go on.
int Run::acquireMode2() {
  // Sized before the first tick, because lifecycleTick() indexes life_ without a check.
  life_.assign(c_.entries.size(), LifeState());
  runStart_ = std::chrono::system_clock::now();
  mode2Times_.clear();
  for (std::size_t i = 0; i < c_.entries.size(); ++i) {
    auto book = book_;
    const std::string uid = c_.entries[i].uid;
    // Replaces the callback from startStreams() with one that also counts per node. Notices that
    // came before this point are in the book, where seen() finds them, but not in the counts.
    senders_[i]->setOnProblem([book, uid, i](const std::string& text) {
      book->senderNotices[i].fetch_add(1);
      book->record(uid, text);
    });
  }
  const auto start = Clock::now();
  for (bool first = true;; first = false) {
    if (!first && mode2Times_.size() == c_.entries.size()) break;
    // Checked once a round, and a round sleeps for a second, so the wait can overrun acquireS by a
    // little over one second.
    if (since(start) >= c_.acquireS) break;
    pollAll();
    sleepSeconds(1.0);
    lifecycleTick(false, 0);
    // The notice alone decides this test: it passes in the first round that finds the text,
    // whether or not a node has reached mode 2.
    if (c_.expectNotice && book_->seen(*c_.expectNotice)) {
      printLine("RESULT: NODE_LOOP PASS (notice test: a sender notice containing “" + *c_.expectNotice +
                "” arrived after " + Text::format("%.0f s)", since(start)));
      return 0;
    }
    // Installs the table once, in the first round that ends at or after the set time. With 10 s
    // that is the round finishing at 10 s or up to about a second later.
    if (c_.lateKeyS && !lateKeyInstalled_ && since(start) >= *c_.lateKeyS) {
      NetNode::setKeyOverride(c_.keyTable());
      lateKeyInstalled_ = true;
      printLine(Text::format("  late key installed at +%.0f s — the senders must restart themselves signed", since(start)));
    }
    for (std::size_t i = 0; i < c_.entries.size(); ++i) {
      // Records only the first sight of mode 2. As nodes are looked at once a round, the time can
      // be about a second later than the real change.
      if (mode2Times_.count(i) || !inMode2(i)) continue;
      const double at = since(start);
      mode2Times_[i] = at;
      const auto t = probes_[i]->telemetry();
      printLine(Text::format("  %s: mode 2 after %.1f s (derr %lld µs, fill %lld ms)", c_.entries[i].uid.c_str(), at,
                             (long long)t.derrUs, (long long)t.fillMs));
    }
  }
  const std::string acquire = std::to_string(wholeSeconds(c_.acquireS));
  // Reaching this point in a notice test means the loop ended without the text, so the run fails
  // whatever the nodes did.
  if (c_.expectNotice) {
    printLine("RESULT: NODE_LOOP FAIL (notice test: no sender notice containing “" + *c_.expectNotice + "” within " +
              acquire + " s; notices: " + book_->list() + ")");
    return 1;
  }
  bool failed = false;
  for (std::size_t i = 0; i < c_.entries.size(); ++i) {
    if (mode2Times_.count(i)) continue;
    // An impaired node that misses mode 2 is reported but does not fail the run here. The loop
    // goes on after a failure, so that every missing node gets its line.
    if (c_.impaired.count(i)) {
      printLine("  " + c_.entries[i].uid + ": OBSERVED — did not reach mode 2 within " + acquire +
                " s under its impairment — last STAT: " + probes_[i]->statusLine());
    } else {
      printLine("  " + c_.entries[i].uid + " never reached mode 2 within " + acquire +
                " s — last STAT: " + probes_[i]->statusLine());
      failed = true;
    }
  }
  if (failed) return 1;
  // Mode 2 alone is not enough with a late key: a sender must also have announced its restart. The
  // text is matched word for word, so it has to change together with the sender's notice.
  if (c_.lateKeyS && !book_->seen("restarting its stream signed")) {
    printLine("FAIL: the late key was installed but no sender said “restarting its stream signed”");
    return 1;
  }
  return -1;
}

int Run::move() {
  const NetNode::Entry& moved = *c_.moveTo;
  // Starts from the node list in force and swaps only its first entry, so the other nodes keep
  // their addresses.
  auto list = NetNode::hostsOverride().value_or(c_.entries);
  if (!list.empty()) list[0] = moved;
  NetNode::setHostsOverride(list);
  // Kept in step with the override, since the ticks and the report read uid and zone from
  // c_.entries.
  c_.entries[0] = moved;
  // The uid is bound anew before its probe is fetched again, and slot 0 then takes that probe. The
  // sender in slot 0 is deliberately left alone, as the test is whether the running stream
  // follows.
  NetNodeProbe::rebind(moved.uid);
  probes_[0] = NetNodeProbe::forNode(moved.uid);
  const std::string at = moved.hostOrIP + ":" + std::to_string(moved.port);
  printLine("  moved " + moved.uid + " to " + at + " — the stream must follow within one TIMQ cadence");
  const auto start = Clock::now();
  while (since(start) < kMoveWaitS) {
    // Needs both halves, an answer from the new address and the sender's notice. After the wait
    // they are tested one by one, so the failure line names the half that is missing.
    if (probes_[0]->seen() && book_->seen("its stream follows")) break;
    probes_[0]->kick({});
    sleepSeconds(kMoveRoundS);
  }
  if (!probes_[0]->seen()) {
    printLine("FAIL: the moved-to shell " + at + " does not answer STAT");
    return 1;
  }
  if (!book_->seen("its stream follows")) {
    printLine("FAIL: no “its stream follows” notice within 6 s of the move");
    return 1;
  }
  return 0;
}

void Run::settle() {
  printLine("  settling " + std::to_string(wholeSeconds(c_.settleS)) + " s…");
  // Goes on polling and ticking as the hold does, but with inHold false and without touching any
  // of the hold figures.
  const auto start = Clock::now();
  while (since(start) < c_.settleS) {
    pollAll();
    sleepSeconds(1.0);
    lifecycleTick(false, 0);
  }
}

void Run::hold() {
  const std::size_t n = c_.entries.size();
  // Takes all baselines first, then samples about once a second. Checks made here lower pass_ but
  // never end the hold early, so the figures cover its full length.
  worst_.assign(n, 0);
  const auto start = Clock::now();
  authBaseline_.assign(n, 0);
  if (c_.lateKeyS)
    for (std::size_t i = 0; i < n; ++i) authBaseline_[i] = probes_[i]->telemetry().rejAuth;
  counterBase_.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) {
    // One status line serves all of a node's counters, so their baselines belong to the same
    // moment. A counter the line lacks starts from 0.
    const std::string line = probes_[i]->statusLine();
    for (const auto& key : NodeLoopReport::counterKeys())
      counterBase_[i][key] = NetNodeProbe::statInt(line, key).value_or(0);
  }
  lateP99Max_.assign(n, 0);
  lateMax_.assign(n, 0);
  fills_.assign(n, NodeLoopReport::Fill{});
  cpuStart_ = ProcessCensus::cpuSeconds();
  cpuStartAt_ = Clock::now();
  const int64_t halfHold = wholeSeconds(c_.holdS) / 2;
  held_ = 0;
  pass_ = true;

  while (since(start) < c_.holdS) {
    pollAll();
    sleepSeconds(1.0);
    // Counts rounds, not measured time. Each round is a one-second sleep plus its work, so the
    // count can fall slightly behind the clock.
    ++held_;
    lifecycleTick(true, held_);
    for (std::size_t i = 0; i < n; ++i) {
      const auto st = senders_[i]->stats();
      // Keeps the highest value any round has shown, as one later sample would not reveal an
      // earlier peak.
      lateP99Max_[i] = std::max(lateP99Max_[i], st.lateP99Ms);
      lateMax_[i] = std::max(lateMax_[i], st.lateMaxMs);
    }
    const auto hub = NetSenderHub::shared().stats();
    hubWakeP99Max_ = std::max(hubWakeP99Max_, hub.wakeP99Ms);
    hubWakeMax_ = std::max(hubWakeMax_, hub.wakeMaxMs);
    hubBusyMax_ = std::max(hubBusyMax_, hub.busyMaxUs);
    // Taken once, in the middle of the hold: a 60 s hold takes it in round 30, and a 3 s hold,
    // whose half is 1, in round 2. If only one round runs, the census stays at zeros.
    if (held_ == std::max<int64_t>(2, halfHold)) census_ = ProcessCensus::threadCensus();
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t fill = probes_[i]->telemetry().fillMs;
      fills_[i].min = std::min(fills_[i].min, fill);
      fills_[i].max = std::max(fills_[i].max, fill);
    }
    for (std::size_t i = 0; i < n; ++i) {
      NodeLoopReport::HoldSample s;
      s.uid = c_.entries[i].uid;
      s.telemetry = probes_[i]->telemetry();
      const int64_t d = s.telemetry.derrUs;
      // The absolute value of INT64_MIN does not fit in the type, so it is mapped to the largest
      // value instead. An error of −250 gives 250.
      const int64_t mag = d == INT64_MIN ? INT64_MAX : std::abs(d);
      worst_[i] = std::max(worst_[i], mag);
      // Impaired nodes still count towards the worst error and the fill range, but are spared the
      // per-second check. Their verdict comes from report().
      if (c_.impaired.count(i)) continue;
      s.statusLine = probes_[i]->statusLine();
      s.clockLocked = senders_[i]->clockLocked();
      s.isSigned = senders_[i]->isSignedStream();
      // A node that stays out of bounds prints a line every second, and one such line is enough to
      // fail the run.
      if (auto fail = NodeLoopReport::holdCheck(s, held_, c_.boundUs, c_.key.has_value(), authBaseline_[i])) {
        printLine(*fail);
        pass_ = false;
      }
    }
  }
}

int Run::report() {
  const std::size_t n = c_.entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& uid = c_.entries[i].uid;
    const auto t = probes_[i]->telemetry();
    // Held in a variable so that the printed line and the counter changes below come from the same
    // reply.
    const std::string line = probes_[i]->statusLine();
    printLine(Text::format("  %s: hold %lld s, worst |derr| %lld µs (bound %lld), unhealed %lld fr, slams %lld — %s",
                           uid.c_str(), (long long)held_, (long long)worst_[i], (long long)c_.boundUs,
                           (long long)t.recentUnhealedFrames, (long long)t.recentSlams, line.c_str()));
    std::string counters;
    for (const auto& key : NodeLoopReport::counterKeys()) {
      if (!counters.empty()) counters += " ";
      counters += NodeLoopReport::counterChange(key, NetNodeProbe::statInt(line, key).value_or(0), counterBase_[i][key]);
    }
    const auto st = senders_[i]->stats();
    printLine(Text::format(
        "  %s: over the hold: %s; sender wake late p99 ≤ %.2f ms, max %.2f ms (max ever %.2f ms), late sends %lld, "
        "catch-up passes %lld (max burst %d pkts), send errors %lld, scheduling %s",
        uid.c_str(), counters.c_str(), lateP99Max_[i], lateMax_[i], st.lateMaxEverMs, (long long)st.sendsLate,
        (long long)st.catchUps, st.maxBurst, (long long)st.sendErrs, st.rt.label().c_str()));
  }

  // In an impaired run every node goes through this verdict, the unimpaired ones too; the flags
  // tell it which kind it has.
  if (c_.impairedRun) {
    for (std::size_t i = 0; i < n; ++i) {
      // Read again here to include notices that arrived after the last tick.
      life_[i].senderNotices = book_->senderNotices[i].load();
      NodeLoopReport::NodeEnd e;
      e.uid = c_.entries[i].uid;
      e.impaired = c_.impaired.count(i) != 0;
      e.mustEndLocked = c_.endLocked.count(i) != 0;
      // A pointer into life_, valid because the vector is not resized after acquireMode2().
      e.life = &life_[i];
      e.telemetry = probes_[i]->telemetry();
      e.seen = probes_[i]->seen();
      e.clockLocked = senders_[i]->clockLocked();
      e.streaming = senders_[i]->streaming();
      e.boundUs = c_.boundUs;
      e.secondsHeld = held_;
      const Report v = NodeLoopReport::impairedVerdict(e);
      for (const auto& line : v.lines) printLine(line);
      if (!v.pass) pass_ = false;
    }
  }

  // Pacer, hub and process.
  printLine(Text::format("  pacer (the render stand-in): wake late max %.2f ms, scheduling %s",
                         pacer_->lateMaxUs() / 1000.0, pacer_->scheduling().label().c_str()));
  // Processor time over wall time since the hold began: 3 s over 60 s gives 5 %, and two fully
  // busy threads give about 200 %. The floor of 0.001 s prevents a division by zero.
  const double cpuShare =
      (ProcessCensus::cpuSeconds() - cpuStart_) / std::max(0.001, since(cpuStartAt_)) * 100.0;
  const auto hub = NetSenderHub::shared().stats();
  if (!c_.multiplex) {
    printLine("  hub: idle (per-node threads) — " + hub.line());
  } else {
    printLine(Text::format(
        "  hub: 1 thread, %d streams (%d streaming); wake late p99 ≤ %.2f ms, max %.2f ms (max ever %.2f ms); slot "
        "busy max %.0f µs (ever %.0f µs); slots %lld, re-passes %lld; scheduling %s",
        hub.streams, hub.streaming, hubWakeP99Max_, hubWakeMax_, hub.wakeMaxEverMs, hubBusyMax_, hub.busyMaxEverUs,
        (long long)hub.slots, (long long)hub.repasses, hub.rt.label().c_str()));
  }
  printLine(Text::format("  process: threads %d total, %d per-node sender, %d hub, %d real-time; CPU %.1f%% over the hold (%lld s)",
                         census_.total, census_.sender, census_.hub, census_.rt, cpuShare, (long long)held_));

  std::vector<std::string> uids;
  for (const auto& e : c_.entries) uids.push_back(e.uid);
  if (c_.zone) {
    const Report v = NodeLoopReport::zoneFillCheck(uids, fills_, senders_.back()->zoneLagMs());
    for (const auto& line : v.lines) printLine(line);
    if (!v.pass) pass_ = false;
  }
  if (c_.jitterPinned) {
    std::vector<NodeLoopReport::JitterNode> nodes;
    for (std::size_t i = 0; i < n; ++i) {
      NodeLoopReport::JitterNode j{uids[i], fills_[i], senders_[i]->jitterMarginMs(), std::nullopt};
      // Stays empty for a node outside a zone, so a mixed list keeps the two kinds apart.
      if (c_.entries[i].zone) j.zoneLagMs = senders_[i]->zoneLagMs();
      nodes.push_back(j);
    }
    const Report v = NodeLoopReport::jitterFillCheck(nodes, c_.zone);
    for (const auto& line : v.lines) printLine(line);
    if (!v.pass) pass_ = false;
  }

  NodeLoopReport::ResultFacts f;
  f.pass = pass_;
  f.nodes = n;
  f.keyed = c_.key.has_value();
  if (c_.zone) f.zoneLagMs = senders_.back()->zoneLagMs();
  f.jitterPinned = c_.jitterPinned;
  f.lastJitterMarginMs = senders_.back()->jitterMarginMs();
  f.impaired = c_.impaired.size();
  f.scenario = c_.scenario;
  printLine(NodeLoopReport::resultLine(f));
  // Reflects the hold checks and the verdicts above together; a single failure among them gives 1.
  return pass_ ? 0 : 1;
}

}  // namespace

int run(const std::map<std::string, std::string>& env) {
  Run r(env);
  return r.go();
}

// The temporary snapshot lives until the call returns, which is as long as the run's reference to
// it is used.
int run() { return run(ProcessEnvironment::snapshot()); }

}  // namespace NodeLoopTest
