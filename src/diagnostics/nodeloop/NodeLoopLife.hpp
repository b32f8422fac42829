#pragma once
// NodeLoopLife: the closed-loop node instrument's stand-in for the store's node watch. One
// LifeState per node keeps what the lifecycle tick saw (presence, debounced lock, grade
// timeline, honesty, hold counts); LifeTick::step applies the production presence notices,
// lock hysteresis, grading rule and honesty check to one node's readings and returns the lines
// to print. Pure apart from the time it is given; the instrument's thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Grade.hpp"
#include "model/Lifecycle.hpp"
#include "nodes/link/ProbeStatus.hpp"

struct LifeState {
  struct Item {
    int64_t t = 0;    // hold second
    std::string cls;  // grade word
    bool operator==(const Item&) const = default;
  };

  std::optional<Lifecycle::Presence> presence;
  int64_t presenceChanges = 0;
  Lifecycle::Time lastAnsweredAt = std::chrono::system_clock::now();
  Lifecycle::LockHysteresis hyst;
  int64_t lockFlips = 0;
  int64_t notices = 0;
  int64_t senderNotices = 0;
  std::vector<Item> timeline;
  bool honest = true;
  int64_t asleepS = 0;
  int64_t mode2Samples = 0;
  int64_t samples = 0;
  int64_t worstDerr = 0;
  std::string lastGrade;
};

namespace LifeTick {

// What one tick reads of one node (its probe and sender), taken by the caller under their locks.
struct Reading {
  std::string uid;
  Lifecycle::Presence presence;
  std::optional<double> silentForS;  // since the last reply; none before the first
  bool seen = false;
  int64_t replySeq = 0;
  NetNodeTelemetry telemetry;
  GradeSample::NodeSample node;      // the grade's node sample
  std::optional<int64_t> zoneLagMs;  // the sender's zone lag when the entry is a zone
  int64_t jitterMs = 0;              // the sender's jitter margin in force
  bool hasMode2Time = false;         // the node reached mode 2 in the acquisition
};

struct Outcome {
  bool asleep = false;             // the sender's asleep flag to set
  std::vector<std::string> lines;  // to print, in order
};

// "asleep", "gone", "answering", "rehoming" or "never".
std::string presenceWord(const Lifecycle::Presence& p);
// "asleep" for a badge beginning with "asleep", else the class's wire word.
std::string gradeWord(const Grade& g);
// The grade sample the tick builds for a node ("Wi-Fi", latency 0, a network node).
GradeSample sampleFor(const Reading& r);
// The notice of a presence change from oldWord to p.
std::string presenceNotice(const std::string& uid, const std::string& oldWord, const Lifecycle::Presence& p,
                           int64_t silentS);

// One node's tick: stamp is the "+N s" time stamp, inHold/hold as the caller's phase says.
Outcome step(LifeState& state, const Reading& r, bool inHold, int64_t hold, const std::string& stamp,
             Lifecycle::Time now);

}  // namespace LifeTick
