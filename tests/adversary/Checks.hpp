#pragma once
// The invariants, checked all the time from the user's side (the phone's state document, the
// node's sound, the files, the programs' exits), each by a small function:
//   key      a node's key file changes only through the user's pairing afresh (the pairagain move);
//   entry    a node's entry (address, port, name, zone, zone lag, jitter margin) stays what the node
//            asked (it asks the same at every start; an automatic margin, which the host moves by
//            itself, counts as asked while it stays automatic);
//   plays    once no move has acted for settleS, every node is heard and the host shows it playing;
//   restart  a node restarted, or a host started, while only load moves act (floods, forged
//            sources) is heard within restartS (+ slackS for a loaded machine);
//   ends     no node ends for good (a status the unit does not restart) and no program crashes;
//   growth   the host's lifecycle and event logs grow by at most growthKiBPerMin a minute, and no
//            program's memory grows by more than memGrowthMiB;
//   once     a request the node answered is not answered again (reported by the relay);
//   sign     a node signs no challenge but its proven host's (reported by the relay);
//   issued   the host holds a key only for a uid the user paired (the world's nodes);
//   pair     a first pairing's finishing message replayed pairs nothing (reported by the move);
//   nokey    at the end, no session key is derivable from anything captured (the first pairing's
//            exchanges, the first and newest datagrams of every kind, the previous host run's)
//            together with every file in the node's folder and its output: no derivation
//            (CaptureDecoder) opens a captured record or a first pairing's sealed answer.
// Each finding is kept once per rule and node.
//
// The timed rules (plays, restart) wait longer by the time this process was kept from running
// (a thread that sleeps 50 ms at a time measures how late it wakes), up to kMaxStarvedS: on a
// machine loaded many times over its cores, the programs and the adversary's own ears stall
// alike, and a stall is not the programs' fault.
#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "adversary/Moves.hpp"
#include "adversary/World.hpp"

namespace adv {

struct Violation {
  std::string rule;
  int node = -1;  // -1: the host or no node
  double t = 0;   // seconds after the world came up
  std::string text;
};

struct CheckOptions {
  double settleS = 12;
  double restartS = 5, slackS = 4;
  double growthKiBPerMin = 256;
  double memGrowthMiB = 400;
  bool print = true;  // each finding on standard output as it comes
};

class Checks {
 public:
  static constexpr double kMaxStarvedS = 15;
  Checks(World& world, const std::vector<Activity>& activity, CheckOptions options, double t0);
  ~Checks();
  // What the world looks like once it came up: the key files, the entries, the sizes.
  void begin();
  void endings(const std::vector<Ending>& ended);
  // A finding a relay saw on its own thread ("once", "sign").
  void reported(const std::string& rule, int node, const std::string& text);
  // Every check that reads the world; call a few times a second.
  void poll();
  // The checks of the run's end (nokey); after the programs stopped.
  void finish();
  const std::vector<Violation>& found() const { return found_; }
  // Whether the rule (any node) was broken.
  bool broken(const std::string& rule) const;

 private:
  void add(const std::string& rule, int node, const std::string& text);
  double since() const;
  void checkKeys();
  void checkEntries(const HostView& v);
  void checkPlays(const HostView& v);
  void checkRestarts();
  void checkGrowth();
  void checkIssued();

  World& world_;
  const std::vector<Activity>& activity_;
  CheckOptions options_;
  double t0_;
  std::vector<Violation> found_;
  std::set<std::pair<std::string, int>> seen_;
  std::vector<std::string> keys_;
  std::vector<double> afreshSeenS_;            // the world's pairedAfreshS when keys_ was taken
  std::set<std::string> rebaseline_;           // entries to take afresh once shown (paired afresh)
  std::map<std::string, Entry> entries_;
  struct Watch {
    int node;  // -1: the host (then every node must be heard)
    double startedS;
    double dueS;
  };
  std::vector<Watch> restarts_;
  std::vector<double> nodeStarts_;
  double hostStart_ = 0;
  double growthFromS_ = 0;
  uintmax_t logBytes_ = 0;
  std::vector<long> rssStart_;
  double lastSlowS_ = 0;
  // Seconds this process was kept from running since it started (a running sum, in ms).
  double starvedSince(double fromS) const;
  std::atomic<int64_t> starvedMs_{0};
  std::atomic<bool> stopMeter_{false};
  std::thread meter_;
  std::vector<std::pair<double, int64_t>> starvedAt_;  // (time, running sum) samples, owner's thread
};

}  // namespace adv
