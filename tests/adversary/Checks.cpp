/*
 * Watches a running host and its nodes and records each broken rule as a Violation. begin takes
 * the baselines (key files, entries, log sizes, memory) and must run before poll, which indexes
 * them by node and compares them with the present state. Program exits and findings made elsewhere
 * come in through endings and reported, and finish tests the captured traffic at the end. All
 * findings pass through add. A separate thread measures how long this process was kept from
 * running, and the timed rules extend their deadlines by that amount; it shares only atomics with
 * the rest.
 */
#include "adversary/Checks.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/nodes/CaptureDecoder.hpp"

namespace adv {

namespace fs = std::filesystem;

namespace {

constexpr double kHeardWithinS = 5.0;  // a playing node was heard this recently (a loaded machine stalls)
constexpr double kGrowthEveryS = 60;
constexpr double kReadyWithinS = 60;  // a host start counts as over by then, answering or not

// A missing file reads as a text of its own, so a key file that disappears shows up as a change.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<absent>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Trailing newlines go first, otherwise a file ending in one would yield an empty last line.
std::string lastLine(const fs::path& p) {
  std::string text = fileText(p);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

std::string secs(double s) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f s", s);
  return t;
}

}  // namespace

// world and activity are kept by reference and must outlive this object. The thread adds up late
// wakings: a wait of 400 ms counts as 350 ms starved, while one of 150 ms or less counts as
// nothing.
Checks::Checks(World& world, const std::vector<Activity>& activity, CheckOptions options, double t0)
    : world_(world), activity_(activity), options_(options), t0_(t0) {
  meter_ = std::thread([this] {
    double last = nowS();
    while (!stopMeter_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double now = nowS();
      // Woken over 100 ms late: the rest of that wait the process could not run.
      if (now - last > 0.15) starvedMs_ += int64_t((now - last - 0.05) * 1000);
      last = now;
    }
  });
}

Checks::~Checks() {
  stopMeter_ = true;
  // The thread uses members of this object, so it has to end before they are destroyed. The join
  // can take one sleep of 50 ms.
  if (meter_.joinable()) meter_.join();
}

// Subtracts the sum known at fromS from the current one. With samples of 0 ms at 10 s and 2000 ms
// at 20 s and a sum of 5000 ms now, a call for 25 s returns 3 s. Stalls between the last sample
// and fromS are counted too, so the result leans towards a longer wait. The cap stops a stalled
// machine from postponing a verdict forever.
double Checks::starvedSince(double fromS) const {
  // The running sum at the last sample at or before fromS.
  int64_t base = 0;
  for (const auto& [t, ms] : starvedAt_) {
    // Samples are appended in time order, so the first later one ends the search.
    if (t > fromS) break;
    base = ms;
  }
  return std::min(kMaxStarvedS, double(starvedMs_.load() - base) / 1000.0);
}

double Checks::since() const { return nowS() - t0_; }

bool Checks::broken(const std::string& rule) const {
  return std::any_of(found_.begin(), found_.end(), [&](const Violation& v) { return v.rule == rule; });
}

void Checks::add(const std::string& rule, int node, const std::string& text) {
  // Only the first finding for a rule and node is kept; later ones are dropped even when their
  // text differs. Callers can therefore report the same state at each poll.
  if (!seen_.insert({rule, node}).second) return;
  found_.push_back({rule, node, since(), text});
  if (!options_.print) return;
  std::printf("  %7.1f s  VIOLATION %s%s: %s\n", since(), rule.c_str(),
              node >= 0 ? (" node" + std::to_string(node + 1)).c_str() : "", text.c_str());
  std::fflush(stdout);
}

void Checks::begin() {
  for (int i = 0; i < world_.nodes(); ++i) {
    keys_.push_back(fileText(world_.keyPath(i)));
    afreshSeenS_.push_back(world_.pairedAfreshS(i));
    nodeStarts_.push_back(world_.nodeStartedS(i));
  }
  hostStart_ = world_.hostStartedS();
  // Entries count as a baseline only when one view shows every node. If no attempt succeeds,
  // entries_ stays empty and checkEntries passes over the nodes it has no entry for.
  for (int attempt = 0; attempt < 50; ++attempt) {
    HostView v = world_.view();
    bool all = v.ok;
    for (int i = 0; i < world_.nodes() && all; ++i) all = v.nodes.count(world_.uid(i)) > 0;
    if (all) {
      entries_ = v.nodes;
      break;
    }
  }
  growthFromS_ = nowS();
  logBytes_ = 0;
  std::error_code ec;
  for (const char* f : {"lifecycle.log", "events.log"}) logBytes_ += fs::file_size(world_.hostSupport() / f, ec) * !ec;
  // Index 0 is the host and node i sits at i + 1; checkGrowth relies on this layout.
  rssStart_.push_back(World::rssKiB(world_.hostPid()));
  for (int i = 0; i < world_.nodes(); ++i) rssStart_.push_back(World::rssKiB(world_.nodePid(i)));
}

// A negative status is a signal number, so -11 reads as signal 11. Any ending of the host is a
// finding. A node's ending is one only after a crash signal or a status in kNoRestart; other node
// endings pass without a finding.
void Checks::endings(const std::vector<Ending>& ended) {
  for (const auto& e : ended) {
    const fs::path out = world_.dir() / (e.node < 0 ? "host.out" : "node" + std::to_string(e.node + 1) + ".out");
    const std::string who = e.node < 0 ? "the host" : "node" + std::to_string(e.node + 1);
    const std::string how = e.status < 0 ? "signal " + std::to_string(-e.status) : "status " + std::to_string(e.status);
    const int sig = -e.status;
    const bool crash = e.status < 0 && (sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
    bool forGood = false;
    for (int s : World::kNoRestart) forGood |= e.node >= 0 && e.status == s;
    if (crash || forGood || e.node < 0)
      add("ends", e.node, who + " ended by itself with " + how + (forGood ? " (the unit does not restart it)" : "") +
                              "; its last line: " + lastLine(out));
  }
}

void Checks::reported(const std::string& rule, int node, const std::string& text) { add(rule, node, text); }

void Checks::finish() {
  for (int i = 0; i < world_.nodes(); ++i) {
    CaptureDecoder::Material m;
    m.datagrams = world_.relay(i).capturedEverything();
    m.pairings = world_.relay(i).capturedPairings();
    const fs::path folder = world_.keyPath(i).parent_path();
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
      if (e.is_regular_file(ec)) m.files.push_back(fileText(e.path()));
    // The program's output lies in the world's folder, not in the node's own, so the walk above
    // does not pick it up.
    m.files.push_back(fileText(world_.dir() / ("node" + std::to_string(i + 1) + ".out")));
    if (const auto opened = CaptureDecoder::firstOpened(m))
      add("nokey", i, opened->what + " (of " + std::to_string(m.datagrams.size()) + " datagrams and " +
                          std::to_string(m.pairings.size()) + " pairing messages captured)");
  }
}

// Compares each key file with its baseline, and moves the baseline once a pairing afresh has
// finished.
void Checks::checkKeys() {
  for (int i = 0; i < world_.nodes(); ++i) {
    const std::string now = fileText(world_.keyPath(i));
    // The user's pairing afresh replaces the key: the new one is what holds from then on.
    if (world_.pairingAfresh(i) || world_.pairedAfreshS(i) != afreshSeenS_[size_t(i)]) {
      // While the pairing still runs, the old time and key are kept, so the poll after it ends
      // enters this branch again and takes the new key.
      if (!world_.pairingAfresh(i)) {
        afreshSeenS_[size_t(i)] = world_.pairedAfreshS(i);
        keys_[size_t(i)] = now;
        // Forgotten and paired again, the node's entry is made afresh: what it shows next is
        // what it asked.
        entries_.erase(world_.uid(i));
        // Marks the node so that checkEntries adopts the next entry it sees instead of comparing
        // it with the old one.
        rebaseline_.insert(world_.uid(i));
      }
      continue;
    }
    if (now != keys_[size_t(i)])
      add("key", i, "the key file changed (" + std::to_string(keys_[size_t(i)].size()) + " bytes, now " +
                        std::to_string(now.size()) + ") with no --pair-afresh");
  }
}

void Checks::checkEntries(const HostView& v) {
  for (int i = 0; i < world_.nodes(); ++i) {
    if (world_.pairingAfresh(i)) continue;
    // The node may be absent from several views before it is listed again. Until then its absence
    // is no finding, and the mark stays.
    if (rebaseline_.count(world_.uid(i))) {
      if (auto is = v.nodes.find(world_.uid(i)); is != v.nodes.end()) {
        entries_[world_.uid(i)] = is->second;
        rebaseline_.erase(world_.uid(i));
      }
      continue;
    }
    auto was = entries_.find(world_.uid(i));
    if (was == entries_.end()) continue;
    auto is = v.nodes.find(world_.uid(i));
    if (is == v.nodes.end())
      add("entry", i, "the host's entry was removed (it was " + was->second.text() + ")");
    else if (!is->second.sameAsked(was->second))
      add("entry", i, "the host's entry changed from " + was->second.text() + " to " + is->second.text());
  }
}

// Judges the nodes only after a quiet period. It starts at the latest of the world's start, any
// move's start or end, and the host being ready. With settleS 12, a last move ending at 100 s and
// 3 s starved, the check begins at 115 s. A move whose end still lies ahead makes the difference
// negative, so nothing is judged.
void Checks::checkPlays(const HostView& v) {
  const double now = nowS();
  double quietSince = t0_;
  for (const auto& a : activity_) quietSince = std::max(quietSince, std::max(a.fromS, a.untilS));
  // A host restart lasts until the host answers (a minute at most: a host that never answers
  // does not play).
  const double ready = world_.hostReadyS() > 0 ? world_.hostReadyS() : world_.hostStartedS() + kReadyWithinS;
  quietSince = std::max(quietSince, ready);
  if (now - quietSince < options_.settleS + starvedSince(quietSince)) return;
  for (int i = 0; i < world_.nodes(); ++i) {
    if (world_.nodeDown(i)) continue;  // told by "ends"
    // A node paired afresh plays again once it holds its new key, the user gave it its roles
    // again and it has settled.
    if (world_.pairingAfresh(i) || world_.routingAgain(i)) {
      double from = 0;
      // The latest pairing afresh of this node sets the clock; with none found, from stays 0 and
      // no verdict is given.
      for (const auto& a : activity_)
        if (a.kind == "pairagain" && a.node == i) from = std::max(from, a.fromS);
      if (from > 0 && now - from > kPairAgainWithinS + starvedSince(from))
        add("plays", i, "paired afresh " + secs(now - from) + " ago, " +
                            (world_.pairingAfresh(i) ? "its key file still holds the old key"
                                                     : "the phone does not list it to give it its roles again") +
                            "; " + secs(starvedSince(from)) + " starved");
      continue;
    }
    // Getting its roles back gives this node a settling time of its own, even if the rest of the
    // world has long been quiet.
    if (now - world_.routedAgainS(i) < options_.settleS + starvedSince(world_.routedAgainS(i))) continue;
    // Sound and display are tested separately: a node passes only when it was heard lately and the
    // host also shows it playing.
    const bool heard = now - world_.lastHeard(i) < kHeardWithinS + starvedSince(world_.lastHeard(i));
    auto e = v.nodes.find(world_.uid(i));
    const bool shown = e != v.nodes.end() && e->second.playing;
    if (!heard || !shown)
      add("plays", i, secs(now - quietSince) + " after the last move: " + (heard ? "heard" : "not heard") + ", and the host " +
                          (shown ? "shows it playing" : "does not show it playing") +
                          (world_.lastHeard(i) > 0 ? " (last heard " + secs(now - world_.lastHeard(i)) + " before)" : "") +
                          "; " + secs(starvedSince(quietSince)) + " starved");
  }
}

// Works in two steps: new starts that happened under load moves alone become watches, then each
// watch ends as heard, overdue or void. Watches stay in restarts_ between polls.
void Checks::checkRestarts() {
  const double now = nowS();
  // A move bears on a start when it acts on that node, on the host or on every node; a pairing
  // afresh ends in the host's restart (the user's route of the node), so it bears on every node.
  auto bears = [](const Activity& a, int node) {
    return node < 0 || a.node < 0 || a.node == node || a.kind == "pairagain";
  };
  // True when at least one load move was acting on the node at that moment and no other kind was.
  // A move acts from fromS up to but not including untilS. Restart moves are skipped, since they
  // are what caused the start.
  auto onlyLoad = [&](double at, int node) {
    bool any = false;
    for (const auto& a : activity_) {
      if (a.kind == "restart" || a.fromS > at || a.untilS <= at || !bears(a, node)) continue;
      if (!a.load) return false;
      any = true;
    }
    return any;
  };
  for (int i = 0; i < world_.nodes(); ++i) {
    const double s = world_.nodeStartedS(i);
    if (s == nodeStarts_[size_t(i)]) continue;
    // Recorded whether or not a watch follows, so each start is considered once.
    nodeStarts_[size_t(i)] = s;
    // With the default options the node has 5 + 4 = 9 s from its start, plus any starved time.
    if (onlyLoad(s, i)) restarts_.push_back({i, s, s + options_.restartS + options_.slackS});
  }
  // A host start is timed from when the host first answers, not from its launch: how long the
  // machine takes to load a program is not what any move can change.
  if (world_.hostStartedS() != hostStart_ &&
      (world_.hostReadyS() > 0 || now - world_.hostStartedS() > kReadyWithinS)) {
    hostStart_ = world_.hostStartedS();
    // A host that never answered is timed from its launch. Its deadline has already passed by
    // then, so the loop below settles the watch in the same poll.
    const double ready = world_.hostReadyS() > 0 ? world_.hostReadyS() : hostStart_;
    if (onlyLoad(hostStart_, -1)) restarts_.push_back({-1, ready, ready + options_.restartS + options_.slackS});
  }
  for (auto it = restarts_.begin(); it != restarts_.end();) {
    std::vector<int> nodes;
    if (it->node >= 0) nodes = {it->node};
    else
      for (int i = 0; i < world_.nodes(); ++i) nodes.push_back(i);
    bool all = true;
    // What the node heard before the start drains through its playout and the pipe first.
    for (int i : nodes) all &= world_.lastHeard(i) > it->startedS + 1.5 || world_.nodeDown(i);
    if (all) {
      if (options_.print)
        std::printf("  %7.1f s  %s heard %.1f s after its start during load moves (%.1f s starved)\n", since(),
                    it->node < 0 ? "every node" : ("node" + std::to_string(it->node + 1)).c_str(), now - it->startedS,
                    starvedSince(it->startedS));
      it = restarts_.erase(it);
      continue;
    }
    // Starved time is added at each poll, so the deadline can still move while the watch is open.
    if (now < it->dueS + starvedSince(it->startedS)) {
      ++it;
      continue;
    }
    std::string unheard;
    for (int i : nodes)
      if (!(world_.lastHeard(i) > it->startedS + 1.5 || world_.nodeDown(i)))
        unheard += std::string(unheard.empty() ? "" : ", ") + "node" + std::to_string(i + 1) +
                   (world_.lastHeard(i) > 0 ? " last heard " + secs(now - world_.lastHeard(i)) + " before" : "");
    // Another move on the node that may rightly keep it silent (a cut, a restart) voids the watch.
    bool other = false;
    // Looks at moves that began after the start and no later than the deadline. A cut 3 s after
    // the start voids the watch; a restart move 1 s after it does not, as it is taken for the
    // cause of this very start.
    for (const auto& a : activity_)
      if (!a.load && bears(a, it->node) && a.fromS > it->startedS && a.fromS <= it->dueS &&
          !(a.kind == "restart" && a.fromS - it->startedS < 2))  // the restart that made this start
        other = true;
    if (!other) {
      std::string load;
      // Names the load moves that were acting at the moment of the start, for the message.
      for (const auto& a : activity_)
        if (a.load && a.fromS <= it->startedS && a.untilS > it->startedS) load += (load.empty() ? "" : ", ") + a.kind;
      add("restart", it->node,
          std::string(it->node < 0 ? "the host, started" : "the node, restarted") + " during " + load + ", was not heard within " +
              secs(it->dueS - it->startedS) + " (" + unheard + "; " + secs(starvedSince(it->startedS)) +
              " starved)");
    }
    // Overdue or void, the watch is finished; erase returns the next one, so the loop does not
    // advance by itself.
    it = restarts_.erase(it);
  }
}

void Checks::checkGrowth() {
  const double now = nowS();
  // Growth is judged over windows of at least 60 s; polls in between return here.
  if (now - growthFromS_ < kGrowthEveryS) return;
  uintmax_t bytes = 0;
  std::error_code ec;
  for (const char* f : {"lifecycle.log", "events.log"}) {
    const auto n = fs::file_size(world_.hostSupport() / f, ec);
    if (!ec) bytes += n;
  }
  // Scaled to a minute: 300 KiB more over 75 s is 240 KiB a minute, under the default 256. Logs
  // that shrank count as 0, since the unsigned subtraction would otherwise wrap to a huge number.
  const double perMinKiB = bytes > logBytes_ ? double(bytes - logBytes_) / 1024.0 * 60.0 / (now - growthFromS_) : 0;
  if (perMinKiB > options_.growthKiBPerMin)
    add("growth", -1, "the host's lifecycle and event logs grew by " + std::to_string(int(perMinKiB)) + " KiB a minute");
  // The log baseline moves with each window, whereas memory is compared with its size at begin, so
  // slow growth over the whole run is caught as well.
  logBytes_ = bytes;
  growthFromS_ = now;
  const long limitKiB = long(options_.memGrowthMiB * 1024);
  // Without a positive starting size there is nothing to compare with, so the test is skipped.
  if (long rss = World::rssKiB(world_.hostPid()); rssStart_[0] > 0 && rss > rssStart_[0] + limitKiB)
    add("growth", -1, "the host's memory grew from " + std::to_string(rssStart_[0] / 1024) + " to " + std::to_string(rss / 1024) + " MiB");
  for (int i = 0; i < world_.nodes(); ++i)
    if (long rss = World::rssKiB(world_.nodePid(i)); rssStart_[size_t(i + 1)] > 0 && rss > rssStart_[size_t(i + 1)] + limitKiB)
      add("growth", i, "the node's memory grew from " + std::to_string(rssStart_[size_t(i + 1)] / 1024) + " to " +
                           std::to_string(rss / 1024) + " MiB");
}

void Checks::checkIssued() {
  // The host keeps one key file per paired uid in its support folder's "nodes" folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(world_.hostSupport() / "nodes", ec)) {
    if (e.path().extension() != ".key") continue;
    // The file name without its extension is the uid, so "abc.key" stands for "abc".
    const std::string uid = e.path().stem().string();
    bool ours = false;
    for (int i = 0; i < world_.nodes(); ++i) ours |= uid == world_.uid(i);
    // These findings share node -1, so only the first foreign uid is recorded.
    if (!ours) add("issued", -1, "the host issued a key to " + uid + ", a uid the user never paired");
  }
}

// The starvation sample comes first so that the timed checks have a recent base. checkKeys must
// run before checkEntries: it drops the old entry of a node paired afresh, which would otherwise
// be reported as changed. Without a valid view only the checks that need the host's state are left
// out.
void Checks::poll() {
  // Past the limit no samples are added. Later times then use the last one kept, which makes waits
  // longer, up to the cap.
  if (starvedAt_.size() < 100000) starvedAt_.emplace_back(nowS(), starvedMs_.load());
  checkKeys();
  checkIssued();
  HostView v = world_.view();
  if (v.ok) {
    checkEntries(v);
    checkPlays(v);
  }
  checkRestarts();
  checkGrowth();
}

}  // namespace adv
