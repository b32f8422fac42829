#pragma once
// What --link adds to a side-by-side phase: what the relays and the status poller told while it
// ran, the host's margin check, and the report of it all.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LinkAnalysis.hpp"
#include "PairMeasure.hpp"
#include "SyncRecording.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"
#include "nodes/link/JitterMarginLearn.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/HostClock.hpp"
#include "support/LinkRelay.hpp"

namespace SyncBench {

// What --link adds to a phase, gathered while it runs.
struct LinkPhase {
  // Per wire sequence: when its first send to come through left the relay (host ns; 0 while none
  // came), and when its first frame is to be heard (host ns, by the node's true clock).
  struct Sends {
    uint64_t firstDueNs = 0;
    double heardNs = 0;
  };
  std::map<uint32_t, Sends> sends[2];
  std::string statusLines[2];               // each node's status at the recording's end
  std::vector<double> fitErrorsUs[2];       // each second, each sender's fit against the true clock
  // The delivery holes the status poller counted (the room-health record's figure), and the
  // longest it was told of.
  int64_t holesBefore[2] = {0, 0}, holesSeen[2] = {0, 0}, longestHoleMs[2] = {0, 0};
  uint64_t recordFromNs = 0, recordToNs = 0;
  // The holes the poller counted since the last look; each look's are listed on the log (a look
  // that finds more than one sees only the last one's length).
  void takeHoles(int n, const NetNodeProbe::Telemetry& t, const std::string& phase) {
    if (t.deliveryHoles == holesSeen[n]) return;
    longestHoleMs[n] = std::max(longestHoleMs[n], t.lastHoleMs);
    std::fprintf(stderr, "%s node %d: %lld hole(s) counted by %.2f s, the last of %lld ms\n", phase.c_str(), n + 1,
                 (long long)(t.deliveryHoles - holesSeen[n]), double(HostClock::now() - recordFromNs) / 1e9,
                 (long long)t.lastHoleMs);
    holesSeen[n] = t.deliveryHoles;
  }
  // The poller's replies within the recording, each at the moment its node sent it (the relay
  // sees each status reply leave the node; a stall or a long wait on the way back delays its
  // arrival, not the counts it carries), and the room-health record fed with each, as the
  // host's store feeds it.
  std::vector<sync_bench::PollReply> replies[2];
  int64_t replySeq[2] = {0, 0};
  RoomHealth::Recorder room{RoomHealth::kRecorderCapacity};
  double lastReplyS = 0;
  std::mutex sentMutex;
  std::vector<uint64_t> statusSentNs[2];  // status replies that left each node and came through
  // Takes the node's reply when the poller has a new one.
  void takeReply(int n, const SenderFeed& feed, const std::string& phase) {
    const int64_t seq = feed.probe(n).replySeq();
    if (seq == replySeq[n]) return;
    replySeq[n] = seq;
    const uint64_t now = HostClock::now();
    uint64_t sentNs = now;
    {
      std::lock_guard<std::mutex> g(sentMutex);
      for (uint64_t at : statusSentNs[n])
        if (at <= now) sentNs = at;
    }
    const NetNodeProbe::Telemetry t = feed.probe(n).telemetry();
    replies[n].push_back({double(sentNs), t.recentServoSkips});
    lastReplyS = std::max(lastReplyS, double(sentNs) / 1e9);
    room.recordNode(feed.uid(n), feed.uid(n), double(sentNs) / 1e9, RoomHealth::Cls::array, t.deliveryHoles, t.lastHoleMs,
                    t.servoSkips, false, false, feed.sender(n).clockUncertaintyUs());
    takeHoles(n, t, phase);
  }
  // What the host's margin check did: each move of the pair's margin (host time, from, to).
  struct MarginMove {
    uint64_t atNs;
    int fromMs, toMs;
  };
  std::vector<MarginMove> marginMoves;
  // The host's margin check, as the engine runs it each second from the stream's start (not the
  // recording's): each node's new delivery holes
  // teach its stall memory, and when the margin the worst node's stalls earned is above the one
  // in force, both streams take it while they play (a node's margin sets how far behind the
  // source it plays, so the pair moves together, as the array does).
  void learnMargin(const SenderFeed& feed) {
    const double now = NetNode::stallClockNow();
    int earned = 0;
    for (int n = 0; n < 2; ++n) {
      NetNode::foldHoles(feed.uid(n), feed.probe(n).telemetry(), feed.sender(n).jitterMarginMs(), now,
                         feed.probe(n).sessionsMade());
      earned = std::max(earned, NetNode::learnedJitterMs(feed.uid(n), now));
    }
    const int inForce = std::max(feed.sender(0).jitterMarginMs(), feed.sender(1).jitterMarginMs());
    if (earned <= inForce) return;
    for (int n = 0; n < 2; ++n) feed.sender(n).setJitterMarginLive(earned);
    marginMoves.push_back({HostClock::now(), inForce, earned});
  }
  std::unique_ptr<LinkRelay> relays[2];  // last: their threads end before what they write goes
};

// Per node: the healed and concealed frames (and those concealed that no send of theirs came
// through to fill), the holes the recording shows beside those the status poller counted, the
// longest hole, the fit's error against the true clock; per stall, how long after its end the
// pair was back within 10 µs for good.
void reportLink(const std::string& phase, const Recorder& recorder, const Signal& signal, uint64_t feedStart,
                const PairResult& ours, LinkPhase& lp, double measureS, const SenderFeed& feed);

}  // namespace SyncBench
