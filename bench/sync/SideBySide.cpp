// The measuring half of bench/sync/side_by_side.sh (which starts the private audio graph, its
// sinks, the other system's server and clients, and then this program inside that graph).
//
// One band-limited noise signal, indexed by frame, goes to both systems at the same time:
//   - the other system: written in real time (16-bit stereo, 512-frame blocks on an absolute
//     host-time schedule) into its server's pipe source (--fifo);
//   - ours: the host's real node sender (the tests' SenderFeed) streaming to two quillary-node
//     processes that play into the sinks named by --ours (default playout delay).
// A capture stream on the four-channel recording sink's monitor (--record; the monitors of the
// four speaker sinks are linked into its channels 0 to 3) stores the four speakers in one graph,
// each buffer stamped with its graph cycle's host time.
//
// The phases run one after the other: "even" (every clock as it is), then one per skew of --ppm
// (a list, default 100: the second node's clock that many ppm fast against the host's, with an
// offset; the other system has no way to skew one of its clients, so it runs as before). Each
// phase waits until both of our streams are timed (saying how long each took) and at least
// --settle, then records for a fixed time and prints, per system: the offset between its
// two speakers per 1 s window (cross-correlation, parabolic sub-sample interpolation) as the
// signed median and the median, p95, p99 and max of its size in µs, the first window's offset,
// the end-to-end latency from the signal's source time to the recording (ms), and each client
// process's CPU share over the recording (from /proc/<pid>/stat), and the pulse server's
// (--pulse-pid), through which the other system's clients play. The goal, checked per phase
// (the exit status is 1 when a phase misses it): ours p99 at most 10 µs (5 µs with even clocks)
// over every window from the first, the signed median within ±2 µs, and each of our nodes'
// CPU share at most the other system's busier client's with its half of the pulse server (our
// nodes write into the graph themselves; the other clients hand their audio to that server).
// Each second of a recording the log also gives each sender's fitted node offset and rate
// against that node's true clock (it is started with it), and each node's derr_us: the pair's
// offset in a window is about node 2's fit error minus node 1's when the fit is to blame, and
// the table's extra line sums that difference per phase. With keep_logs in the environment (the
// script keeps the logs then) it also logs every round trip each sender's fit took, from the
// stream's start: its host time, offset and round trip as the fit holds them, enough to replay an
// opening through NodeClockFit, with the line after it and that line's error there.
// --link PROFILE puts each of our nodes behind its own relay of that Wi-Fi profile (LinkRelay,
// seeded by --link-seed and the phase; node 1's first stall 5 s into the recording, node 2's half
// a stall period later) with the profile's jitter margin, and adds per phase what the link did
// (reportLink); the pair's p99 goal is then twice the loopback one. --link A,B puts node 1 behind
// a relay of A and node 2 behind one of B (an asymmetric pair). Where a node's link makes every
// datagram wait, the goal is the one such a link allows (p99 300 µs, 500 skewed; signed median
// 100 µs, 200 with one node on such a link). With --link the host's margin check also runs each
// second as the engine runs it (the stall memory each node's holes teach; the pair takes the
// margin the worst node earned while it plays), and each phase counts the silences each node
// played after its first stall, beside those of the other system's speakers (whose clients the
// script puts behind TCP relays of the same profiles).
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LinkAnalysis.hpp"
#include "SyncRecording.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodeprog/NodeClock.hpp"
#include "nodes/link/JitterMarginLearn.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "support/LinkRelay.hpp"

namespace {

using namespace SyncBench;

constexpr int kBlock = 512;
constexpr int kRecordChannels = 4;
// The skewed node's clock offset (--clock-offset-us) beside its --clock-ppm.
constexpr double kSkewOffsetUs = 123456789;
// The offset search reaches ±100 ms around zero; the latency search 4 s back from the
// recording time.
constexpr int kOffsetReach = 4800;
constexpr int kLatencyReach = 4 * 48000;
// A window whose normalised correlation peak stays below this did not carry the signal on both
// speakers (silence on one): it is counted, not measured. Two unrelated stretches of the noise
// peak near 0.03 over the offset search (a few standard deviations of a 1 s correlation), so
// 0.1 still accepts a window whose offset moved within it (a smeared peak) while refusing chance.
constexpr double kMatchFloor = 0.1;
// How long a phase waits for both of our streams to be timed, and how long after that at least
// before it measures (the first timed packets reach the speakers a margin later).
constexpr auto kTimedWithin = std::chrono::seconds(120);
constexpr auto kAfterTimed = std::chrono::seconds(2);

// ---- the other system's source: the server's pipe, fed in real time ----

class PipeWriter {
 public:
  PipeWriter(std::string path, const Signal& signal) : path_(std::move(path)), signal_(signal) {}
  ~PipeWriter() { stop(); }

  // Opens the pipe once its reader (the server) has it open (up to 10 s), then writes on its own
  // thread. False with a reason when nobody reads it.
  bool start(std::string* error) {
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd_ < 0) {
      *error = "nobody reads the pipe " + path_ + ": " + std::strerror(errno);
      return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    startHostNs_ = HostClock::now() + 20'000'000;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Host time of frame 0; frame f is due at startHostNs() + f / 48 kHz.
  uint64_t startHostNs() const { return startHostNs_; }

 private:
  void run() {
    std::vector<int16_t> block(std::size_t(kBlock) * 2);
    for (int64_t b = 0; !stop_.load(); ++b) {
      sleepUntil(startHostNs_ + uint64_t(double(b) * kBlock * 1e9 / kRate));
      for (int f = 0; f < kBlock; ++f) {
        const float v = std::clamp(signal_(b * kBlock + f), -1.0f, 1.0f);
        block[std::size_t(2 * f)] = block[std::size_t(2 * f + 1)] = int16_t(std::lrint(v * 32767.0f));
      }
      const char* p = reinterpret_cast<const char*>(block.data());
      std::size_t left = block.size() * sizeof(int16_t);
      while (left > 0 && !stop_.load()) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the server went away
        p += n;
        left -= std::size_t(n);
      }
    }
  }

  std::string path_;
  const Signal& signal_;
  int fd_ = -1;
  uint64_t startHostNs_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct PairResult {
  std::vector<double> offsetsUs;  // second speaker minus first, per window
  int windows = 0;
  double latencyMs = NAN;
};

// Offsets per 1 s window between channels a and b, and the latency of channel a against the
// source schedule (frame f due at sourceStartNs + f / 48 kHz) from a few windows.
// Every window's figures go to standard error (the run's log).
PairResult measurePair(const char* label, const Recorder& r, int a, int b, const Signal& signal,
                       uint64_t sourceStartNs) {
  PairResult out;
  const std::size_t window = std::size_t(kRate), frames = r.frames();
  std::vector<double> latencies;
  for (std::size_t from = kOffsetReach; from + window + kOffsetReach <= frames; from += window) {
    ++out.windows;
    const auto x = channel(r, a, from, window);
    const auto y = channel(r, b, from - kOffsetReach, window + 2 * kOffsetReach);
    const Peak p = bestLag(x, y, -kOffsetReach);
    if (p.score >= kMatchFloor) out.offsetsUs.push_back(p.lag / kRate * 1e6);
    std::fprintf(stderr, "%s window %d: offset %+.1f us (peak %.3f)\n", label, out.windows, p.lag / kRate * 1e6, p.score);

    if (out.windows % 4 != 1) continue;
    // Latency: find the recorded window's frames in the source, up to 4 s before its recording
    // (the table shows the first speaker's; the log both).
    const auto at = r.hostNsOf(from);
    if (!at) continue;
    const double sourceFrame = (*at - double(sourceStartNs)) * kRate / 1e9;
    const auto first = int64_t(std::floor(sourceFrame)) - kLatencyReach;
    if (first < 0) continue;
    std::vector<float> src(window + kLatencyReach);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = signal(first + int64_t(i));
    for (int speaker = 0; speaker < 2; ++speaker) {
      const Peak s = bestLag(speaker == 0 ? x : channel(r, b, from, window), src, 0);
      const double matchedFrame = double(first) + s.lag;
      const double latencyMs = (*at - (double(sourceStartNs) + matchedFrame * 1e9 / kRate)) / 1e6;
      std::fprintf(stderr, "%s window %d: speaker %d latency %.3f ms (peak %.3f)\n", label, out.windows, speaker + 1,
                   latencyMs, s.score);
      if (speaker == 0 && s.score >= kMatchFloor) latencies.push_back(latencyMs);
    }
  }
  out.latencyMs = quantile(latencies, 0.5);
  return out;
}

struct Options {
  std::string fifo, record = "sync-rec", oursA = "sync-c", oursB = "sync-d";
  std::vector<pid_t> snapClients;
  pid_t pulseServer = 0;  // the pulse server the other system's clients play through (0: none)
  double settleS = 15, measureS = 60;
  std::string logDir = ".";
  std::vector<double> ppms = {100};
  // Each of our nodes behind its own relay of this profile; with two (--link A,B), node 1 behind
  // one of A and node 2 behind one of B.
  std::optional<WifiLinkProfile> link, link2;
  uint64_t linkSeed = 1;
  const WifiLinkProfile& linkOf(int n) const { return n == 1 && link2 ? *link2 : *link; }
  // Whether node n's link makes every datagram wait (its samples tell the offset to hundreds of
  // µs, not to a few).
  bool legsWait(int n) const { return link && linkOf(n).jitterMeanUs > 0; }
  std::vector<int> relayCpus;  // node n's relay on relayCpus[n] (none: anywhere)
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--fifo") o.fifo = v;
    else if (k == "--record") o.record = v;
    else if (k == "--ours") {
      const auto s = split(v);
      if (s.size() != 2) return std::nullopt;
      o.oursA = s[0], o.oursB = s[1];
    } else if (k == "--snapclient-pids") {
      for (const auto& p : split(v)) o.snapClients.push_back(pid_t(std::atoi(p.c_str())));
    } else if (k == "--pulse-pid") {
      o.pulseServer = pid_t(std::atoi(v.c_str()));
    } else if (k == "--settle") o.settleS = std::atof(v.c_str());
    else if (k == "--measure") o.measureS = std::atof(v.c_str());
    else if (k == "--log-dir") o.logDir = v;
    else if (k == "--link") {
      const auto names = split(v);
      if (names.empty() || names.size() > 2) return std::nullopt;
      o.link = wifiLinkProfile(names[0]);
      if (!o.link) return std::nullopt;
      if (names.size() == 2) {
        o.link2 = wifiLinkProfile(names[1]);
        if (!o.link2) return std::nullopt;
      }
    } else if (k == "--link-seed") o.linkSeed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--relay-cpus") {
      for (std::size_t at = 0; at < v.size();) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        o.relayCpus.push_back(std::atoi(v.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    }
    else if (k == "--ppm") {
      o.ppms.clear();
      for (const auto& p : split(v)) {
        char* end = nullptr;
        const double ppm = std::strtod(p.c_str(), &end);
        if (p.empty() || *end != '\0' || !(std::fabs(ppm) <= 1000)) return std::nullopt;
        o.ppms.push_back(ppm);
      }
    } else return std::nullopt;
  }
  if (o.fifo.empty() || o.snapClients.size() != 2 || o.settleS < 1 || o.measureS < 3) return std::nullopt;
  return o;
}

// A process's CPU share (%) over the recording; none when it is gone.
std::optional<double> cpuShare(const std::optional<double>& before, const std::optional<double>& after,
                               double seconds) {
  if (!before || !after) return std::nullopt;
  return 100.0 * (*after - *before) / seconds;
}

std::string cpuText(const std::optional<double>& share) {
  if (!share) return "gone";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", *share);
  return text;
}

void printRow(const std::string& phase, const char* system, const char* pair, const PairResult& r,
              const std::optional<double>& cpu1, const std::optional<double>& cpu2) {
  const std::vector<double> sizes = sizesOf(r.offsetsUs);
  std::printf("%-7s %-9s %-4s %3zu/%-3d %+10.1f %9.1f %9.1f %9.1f %9.1f %+9.1f %10.1f %8s %8s\n", phase.c_str(), system,
              pair, r.offsetsUs.size(), r.windows, quantile(r.offsetsUs, 0.5), quantile(sizes, 0.5),
              quantile(sizes, 0.95), quantile(sizes, 0.99), quantile(sizes, 1.0),
              r.offsetsUs.empty() ? NAN : r.offsetsUs.front(), r.latencyMs, cpuText(cpu1).c_str(),
              cpuText(cpu2).c_str());
}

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
  // What the host's margin check did: each move of the pair's margin (seconds into the
  // recording, from, to).
  struct MarginMove {
    double atS;
    int fromMs, toMs;
  };
  std::vector<MarginMove> marginMoves;
  // The host's margin check, as the engine runs it each second: each node's new delivery holes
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
    marginMoves.push_back({double(HostClock::now() - recordFromNs) / 1e9, inForce, earned});
  }
  std::unique_ptr<LinkRelay> relays[2];  // last: their threads end before what they write goes
};

// The recording's silences against the poller's holes, interval by interval between its replies
// (the poller folds every rise of the node's skips between two replies into one hole of their
// summed length, so the silences are folded the same way), and the room-health record's holes
// over the same replies. Each interval where they differ goes to the log with the graph's own
// skipped cycles in it.
void reportPolls(const std::string& phase, int n, const std::vector<sync_bench::Hole>& silences,
                 const std::vector<std::pair<uint64_t, double>>& gaps,
                 const std::vector<sync_bench::PollReply>& replies, const RoomHealth::Summary& room,
                 const std::string& uid, double recordFromNs) {
  // A node counts a hole when it writes the first frame after it into the graph, which plays it
  // the next cycle; the recording tells a silence's end to its 10 ms block. A silence that began
  // with the recording began before it, and its length is not what the node counted.
  constexpr double kCountLeadMs = kBlock / kRate * 1000, kEdgeMs = 30;
  std::vector<sync_bench::Hole> heardInFull;
  for (const auto& h : silences)
    if (h.startHostNs >= recordFromNs) heardInFull.push_back(h);
  const auto intervals = sync_bench::foldIntoPolls(replies, heardInFull, gaps, kCountLeadMs,
                                                   [](int64_t d) { return NetNodeProbe::deliveryHoleMs(d); });
  int heard = 0, counted = 0, both = 0, equal = 0, folded = 0;
  double heardMs = 0, countedMs = 0;
  for (const auto& v : intervals) {
    const bool h = v.heardSilences > 0, c = v.countedMs.has_value();
    heard += h;
    folded += v.heardSilences;
    counted += c;
    both += h && c;
    heardMs += v.heardMs;
    countedMs += double(v.countedMs.value_or(0));
    const bool same = h == c && sync_bench::holeMatches(v);
    equal += same && h;
    if (!same)
      std::fprintf(stderr, "%s node %d: poll interval %.2f-%.2f s: heard %d silence(s), %.0f ms; counted %lld ms; the "
                   "graph skipped %.0f ms\n",
                   phase.c_str(), n + 1, (v.fromNs - recordFromNs) / 1e9, (v.toNs - recordFromNs) / 1e9,
                   v.heardSilences, v.heardMs, (long long)v.countedMs.value_or(0), v.graphGapMs);
  }
  int64_t roomHoles = 0, roomWorst = 0;
  double roomClockUs = NAN, roomClockWorstUs = NAN;
  for (const auto& s : room.nodes)
    if (s.uid == uid) {
      roomHoles = s.holes30, roomWorst = s.worstHoleMs.value_or(0);
      roomClockUs = s.clockUs.value_or(NAN), roomClockWorstUs = s.worstClockUs.value_or(NAN);
    }
  std::printf("%-7s ours node %d: over %zu poll intervals: holes heard in %d (%.0f ms), counted in %d (%.0f ms), both in "
              "%d, equal in %d, equal across a reply in %d more (%zu silences outside the replies, %zu begun before the "
              "recording); the room-health record %lld holes (worst %lld ms), clock uncertainty %.1f us (widest %.1f us)\n",
              phase.c_str(), n + 1, intervals.size(), heard, heardMs, counted, countedMs, both, equal,
              sync_bench::holesAcrossAReply(intervals, kEdgeMs), heardInFull.size() - std::size_t(folded),
              silences.size() - heardInFull.size(), (long long)roomHoles, (long long)roomWorst, roomClockUs,
              roomClockWorstUs);
}

// Per node: the healed and concealed frames (and those concealed that no send of theirs came
// through to fill), the holes the recording shows beside those the status poller counted, the
// longest hole, the fit's error against the true clock; per stall, how long after its end the
// pair was back within 10 µs for good.
void reportLink(const std::string& phase, const Recorder& recorder, const Signal& signal, uint64_t feedStart,
                const PairResult& ours, LinkPhase& lp, double measureS, const SenderFeed& feed) {
  const auto gaps = recorder.cycleGaps(20);
  const RoomHealth::Summary room = lp.room.summary(lp.lastReplyS);
  const sync_bench::Recording rec{kRate, recorder.frames(), [&](std::size_t f, int ch) { return recorder.sample(f, ch); },
                                  [&](std::size_t f) { return recorder.hostNsOf(f); }};
  for (int n = 0; n < 2; ++n) {
    const std::string& line = lp.statusLines[n];
    const long long healed = statusValue(line, "healed").value_or(-1), concealed = statusValue(line, "concealed").value_or(-1),
                    drops = statusValue(line, "drops").value_or(-1), late = statusValue(line, "late").value_or(-1);
    // Packets neither of whose sends came through, and those none of whose sends came in time (a
    // stall longer than the margin holds a packet and its healing copy alike): by a graph cycle
    // before its first frame is heard, when the node writes it into the graph. The log gives the
    // count for other leads too. The last ones' copies were not sent.
    int64_t neither = 0;
    constexpr double kLeadsMs[] = {kBlock / kRate * 1000, 0, 2 * kBlock / kRate * 1000, 60};
    int64_t neitherInTime[std::size(kLeadsMs)] = {};
    if (!lp.sends[n].empty()) {
      const uint32_t last = lp.sends[n].rbegin()->first;
      for (const auto& [seq, e] : lp.sends[n]) {
        if (seq + 24 >= last) continue;
        neither += e.firstDueNs == 0 ? 1 : 0;
        for (std::size_t i = 0; i < std::size(kLeadsMs); ++i)
          neitherInTime[i] +=
              e.firstDueNs == 0 || (e.heardNs > 0 && double(e.firstDueNs) > e.heardNs - kLeadsMs[i] * 1e6) ? 1 : 0;
      }
    }
    // Each run of 20 ms or more of packets no send of which came (a loss burst longer than the
    // healing copies' reach), at the time its first frame was to be heard: a silence there is the
    // link's losses, not a stall.
    {
      int64_t runFrames = 0;
      double runFromNs = 0;
      auto endRun = [&] {
        if (runFrames * 1000 >= 20 * int64_t(kRate))
          std::fprintf(stderr, "%s node %d: no send came of %.0f ms of audio heard from %.2f s\n", phase.c_str(), n + 1,
                       double(runFrames) * 1000 / kRate, (runFromNs - double(lp.recordFromNs)) / 1e9);
        runFrames = 0;
      };
      for (const auto& [seq, e] : lp.sends[n]) {
        if (e.firstDueNs != 0 || e.heardNs <= 0) {
          endRun();
          continue;
        }
        if (runFrames == 0) runFromNs = e.heardNs;
        runFrames += 60;
      }
      endRun();
    }
    for (std::size_t i = 0; i < std::size(kLeadsMs); ++i)
      std::fprintf(stderr, "%s node %d: %lld frames of packets none of whose sends came %.1f ms before they are heard\n",
                   phase.c_str(), n + 1, (long long)neitherInTime[i] * 60, kLeadsMs[i]);
    const double latencyMs = ours.latencyMs;
    const auto holes = sync_bench::holesIn(rec, 2 + n, [&](int64_t f) { return signal(f); }, feedStart, latencyMs, 50);
    double longestRecorded = 0;
    for (const auto& h : holes) longestRecorded = std::max(longestRecorded, h.ms);
    const int64_t counted = lp.holesSeen[n] - lp.holesBefore[n];
    std::printf("%-7s ours node %d: healed %lld frames, concealed %lld (unhealed %lld; %lld frames of packets no send of "
                "which came, %lld none of which came in time), dropped %lld, late packets %lld; holes of 50 ms or more: "
                "recording %zu, counted %lld "
                "(%.1f a minute), longest %.0f ms recorded, %lld ms counted; fit error p99 %.1f us, max %.1f us\n",
                phase.c_str(), n + 1, healed, concealed, concealed - healed, (long long)neither * 60,
                (long long)neitherInTime[0] * 60, drops, late,
                holes.size(), (long long)counted, double(counted) * 60 / measureS, longestRecorded,
                (long long)lp.longestHoleMs[n], quantile(lp.fitErrorsUs[n], 0.99), quantile(lp.fitErrorsUs[n], 1.0));
    for (const auto& h : holes)
      std::fprintf(stderr, "%s node %d: hole of %.0f ms at %.2f s\n", phase.c_str(), n + 1, h.ms,
                   (h.startHostNs - double(lp.recordFromNs)) / 1e9);
    const auto silences = sync_bench::silencesIn(rec, 2 + n, signal.rms(), 50);
    double silentMs = 0, longestSilence = 0;
    for (const auto& h : silences) {
      silentMs += h.ms;
      longestSilence = std::max(longestSilence, h.ms);
      std::fprintf(stderr, "%s node %d: silence of %.0f ms at %.2f s\n", phase.c_str(), n + 1, h.ms,
                   (h.startHostNs - double(lp.recordFromNs)) / 1e9);
    }
    // The margin learns a stall by going silent in it once; what counts is silence after that.
    std::optional<uint64_t> firstStallEndNs;
    if (lp.relays[n])
      if (const auto stalls = lp.relays[n]->stallsBetween(lp.recordFromNs, lp.recordToNs); !stalls.empty())
        firstStallEndNs = stalls.front().second;
    std::size_t afterFirstStall = 0;
    for (const auto& h : silences) afterFirstStall += firstStallEndNs && h.startHostNs >= double(*firstStallEndNs) ? 1 : 0;
    std::printf("%-7s ours node %d: silences of 50 ms or more in the recording %zu, %.0f ms in all, longest %.0f ms; "
                "after its first stall %s\n",
                phase.c_str(), n + 1, silences.size(), silentMs, longestSilence,
                firstStallEndNs ? std::to_string(afterFirstStall).c_str() : "(no stall)");
    reportPolls(phase, n, silences, gaps, lp.replies[n], room, feed.uid(n), double(lp.recordFromNs));
  }
  // The graph's own gaps: holes both nodes count at the same moments where the recording shows
  // none are the graph skipping cycles (an output that misses cycles jumps to its deadline and
  // drops the frames between), not the link.
  double gapMs = 0;
  for (const auto& [at, ms] : gaps) {
    gapMs += ms;
    std::fprintf(stderr, "%s graph: its cycles left out %.0f ms at %.2f s\n", phase.c_str(), ms,
                 double(at - lp.recordFromNs) / 1e9);
  }
  std::printf("%-7s graph: %zu gaps of 20 ms or more between its cycles, %.0f ms in all\n", phase.c_str(), gaps.size(), gapMs);
  for (int n = 0; n < 2; ++n) {
    const auto silences = sync_bench::silencesIn(rec, n, signal.rms(), 50);
    double longest = 0;
    for (const auto& h : silences) {
      longest = std::max(longest, h.ms);
      std::fprintf(stderr, "%s snapcast speaker %c: silence of %.0f ms at %.2f s\n", phase.c_str(), 'A' + n, h.ms,
                   (h.startHostNs - double(lp.recordFromNs)) / 1e9);
    }
    std::printf("%-7s snapcast speaker %c: silences of 50 ms or more in the recording %zu, longest %.0f ms\n",
                phase.c_str(), 'A' + n, silences.size(), longest);
  }
  for (const auto& m : lp.marginMoves)
    std::printf("%-7s ours: the pair's jitter margin %d -> %d ms at %.1f s, while playing\n", phase.c_str(), m.fromMs,
                m.toMs, m.atS);
  for (int n = 0; n < 2; ++n) {
    if (!lp.relays[n]) continue;
    const auto stalls = lp.relays[n]->stallsBetween(lp.recordFromNs, lp.recordToNs);
    const auto back = sync_bench::recoveryAfterStalls(rec, 2, 3, stalls, 10);
    for (std::size_t i = 0; i < stalls.size(); ++i) {
      char text[48] = "not within 5 s";
      if (back[i]) std::snprintf(text, sizeof text, "%.2f s after its end", *back[i]);
      std::printf("%-7s ours: node %d's stall at %.1f s (%.0f ms): the pair within 10 us %s\n", phase.c_str(), n + 1,
                  double(stalls[i].first - lp.recordFromNs) / 1e9, double(stalls[i].second - stalls[i].first) / 1e6, text);
    }
    std::printf("%-7s ours: node %d's relay runs %s\n", phase.c_str(), n + 1, lp.relays[n]->scheduling().c_str());
    for (int d = 0; d < 2; ++d) {
      const auto late = lp.relays[n]->lateness(d, true);
      std::printf("%-7s ours: node %d's relay, its own lateness %s: time sync p50 %.0f us, p99 %.0f us, max %.0f us "
                  "(all datagrams p99 %.0f us)\n",
                  phase.c_str(), n + 1, d == 0 ? "to the node" : "back", late.p50Us, late.p99Us, late.maxUs,
                  lp.relays[n]->lateness(d).p99Us);
    }
    const auto up = lp.relays[n]->counts(0), down = lp.relays[n]->counts(1);
    std::printf("%-7s ours: node %d's link: to the node %lld datagrams, %lld lost, %lld duplicated; back %lld, %lld lost\n",
                phase.c_str(), n + 1, (long long)up.offered, (long long)up.lost, (long long)up.duplicated,
                (long long)down.offered, (long long)down.lost);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --fifo PATH --snapclient-pids PID,PID [--pulse-pid PID] [--record SINK] [--ours SINK,SINK] "
                 "[--settle S] [--measure S] [--log-dir DIR] [--ppm P,P,...] [--link PROFILE[,PROFILE]] "
                 "[--link-seed N] [--relay-cpus A,B]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  pw_init(&argc, &argv);
  const Signal signal;

  std::string error;
  Recorder recorder(options->record, kRecordChannels);
  if (!recorder.start(&error)) {
    std::fprintf(stderr, "side by side: %s\n", error.c_str());
    return 1;
  }
  PipeWriter pipe(options->fifo, signal);
  if (!pipe.start(&error)) {
    std::fprintf(stderr, "side by side: %s\n", error.c_str());
    return 1;
  }

  struct Phase {
    std::string name;
    double ppm;
  };
  std::vector<Phase> phases = {{"even", 0}};
  for (double ppm : options->ppms) {
    char name[16];
    std::snprintf(name, sizeof name, "%+.0fppm", ppm);
    phases.push_back({name, ppm});
  }
  std::printf("%-7s %-9s %-4s %7s %10s %9s %9s %9s %9s %9s %10s %8s %8s\n", "phase", "system", "pair", "windows",
              "signed_us", "median_us", "p95_us", "p99_us", "max_us", "first_us", "latency_ms", "cpu_1", "cpu_2");
  int failures = 0;
  for (std::size_t phaseIndex = 0; phaseIndex < phases.size(); ++phaseIndex) {
    const Phase& phase = phases[phaseIndex];
    std::vector<std::string> args = {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--channels", "1",
                                     "--output", "device"};
    auto argsFor = [&](const std::string& sink, double ppm) {
      auto a = args;
      a.insert(a.end(), {"--device", sink});
      if (ppm != 0)
        a.insert(a.end(), {"--clock-ppm", std::to_string(ppm), "--clock-offset-us", std::to_string(kSkewOffsetUs)});
      return a;
    };
    NodeProcess nodeA(argsFor(options->oursA, 0), options->logDir + "/node-" + phase.name + "-1.log");
    NodeProcess nodeB(argsFor(options->oursB, phase.ppm), options->logDir + "/node-" + phase.name + "-2.log");
    if (!nodeA.started() || !nodeB.started()) {
      std::fprintf(stderr, "side by side: a quillary-node did not start (see %s)\n", options->logDir.c_str());
      return 1;
    }
    // With --link each of our nodes sits behind its own relay: the sender and its status poller
    // reach it only through the relay (the bench's own status queries go to the node directly).
    // Node 1's first stall comes 5 s into the recording, node 2's half a stall period later.
    NodeProcess* ourNodes[2] = {&nodeA, &nodeB};
    const NodeClock trueClock[2] = {NodeClock(), phase.ppm != 0 ? NodeClock(kSkewOffsetUs, phase.ppm) : NodeClock()};
    LinkPhase lp;
    // Each phase starts from what a host that never saw these links knows.
    NetNode::resetStallBook();
    std::vector<SenderFeed::Target> targets;
    for (int n = 0; n < 2; ++n) {
      SenderFeed::Target t{*ourNodes[n]->audioAddress(), std::nullopt};
      if (options->link) {
        const WifiLinkProfile& link = options->linkOf(n);
        const double firstStallS = options->settleS + 5 + n * link.stallEveryUs / 2e6;
        lp.relays[n] = std::make_unique<LinkRelay>(t.address, link, options->linkSeed * 1000 + phaseIndex * 10 + n, firstStallS);
        lp.relays[n]->watch([&lp, n, &clock = trueClock[n]](int direction, std::span<const uint8_t> bytes,
                                                             uint64_t arrivalNs, uint64_t dueNs) {
          if (direction == 0) {
            auto view = NodeWire::parseAudioPacket(bytes);
            if (!view) return;
            auto& e = lp.sends[n][view->sequence];
            if (view->timed()) e.heardNs = clock.toHostNs(double(view->playoutUs));
            if (dueNs && (!e.firstDueNs || dueNs < e.firstDueNs)) e.firstDueNs = dueNs;
            return;
          }
          const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          if (!dueNs || !text.starts_with("mode=")) return;
          std::lock_guard<std::mutex> g(lp.sentMutex);
          lp.statusSentNs[n].push_back(arrivalNs);
        });
        if (std::size_t(n) < options->relayCpus.size()) lp.relays[n]->pinTo(options->relayCpus[std::size_t(n)]);
        if (!lp.relays[n]->start(&error)) {
          std::fprintf(stderr, "side by side: %s\n", error.c_str());
          return 1;
        }
        t.address = lp.relays[n]->address();
      }
      targets.push_back(t);
    }
    SenderFeed feed(targets);
    for (int n = 0; n < 2 && options->link; ++n)
      if (options->linkOf(n).marginMs > 0) feed.setJitterMargin(n, options->linkOf(n).marginMs);
    feed.setSignal([&signal](int64_t frame) { return signal(frame); });
    if (!feed.start(&error)) {
      std::fprintf(stderr, "side by side: %s\n", error.c_str());
      return 1;
    }
    // With keep_logs set, each round trip the host's fit took, from the stream's start, as the fit
    // holds it (its host time, node-minus-host offset and round trip), with the line it gave after it
    // and that line's error against the node's true clock there: what a test can replay.
    const bool logRoundTrips = std::getenv("keep_logs") != nullptr;
    double loggedUpToUs[2] = {0, 0};
    auto logNewRoundTrips = [&]() {
      for (int n = 0; n < 2; ++n) {
        const auto fit = feed.sender(n).fitSnapshot();
        if (!fit) continue;
        for (const NodeClockFit::Sample& s : fit->samples()) {
          if (s.hostUs <= loggedUpToUs[n]) continue;
          loggedUpToUs[n] = s.hostUs;
          const auto predicted = fit->predictOffset(s.hostUs);
          const uint64_t atNs = uint64_t(s.hostUs * 1000.0);
          const double trueOffsetUs = trueClock[n].fromHostNs(atNs) - double(atNs) / 1000.0;
          std::fprintf(stderr, "%s round trip node %d: at %.3f s mac %.3f offset %.3f rtt %.3f floor %.3f; line "
                       "%.3f us at it (error %+.2f us), rate %+.4f ppm, %zu samples\n",
                       phase.name.c_str(), n + 1, (s.hostUs - double(feed.startHostNs()) / 1000.0) * 1e-6, s.hostUs,
                       s.offsetUs, s.rttUs, fit->rttFloorUs(), predicted.value_or(NAN),
                       predicted.value_or(NAN) - trueOffsetUs,
                       fit->coeffs() ? fit->coeffs()->b * 1e6 : NAN, fit->samples().size());
        }
      }
    };
    // The measurement starts on a state: once both streams are timed (a stream with a jitter
    // margin sends nothing until its fit can time it, so before that a node has nothing to play
    // and nothing to count), and no sooner than --settle after the start, so the fits have
    // refined their lines beyond their first samples.
    const auto startedAt = std::chrono::steady_clock::now();
    auto settleUntil =
        startedAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options->settleS));
    bool timed[2] = {false, false};
    while (!(timed[0] && timed[1]) && std::chrono::steady_clock::now() < startedAt + kTimedWithin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (logRoundTrips) logNewRoundTrips();
      for (int n = 0; n < 2; ++n) {
        if (timed[n] || !feed.sender(n).clockLocked()) continue;
        timed[n] = true;
        const auto fit = feed.sender(n).fitSnapshot();
        const double afterS = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        std::printf("%-7s ours node %d: its stream timed %.1f s after its start, the fit holding %zu round trips and "
                    "having turned %lld away\n",
                    phase.name.c_str(), n + 1, afterS, fit ? fit->samples().size() : 0,
                    (long long)(fit ? fit->rejected() : 0));
        settleUntil = std::max(settleUntil, std::chrono::steady_clock::now() + kAfterTimed);
      }
    }
    for (int n = 0; n < 2; ++n)
      if (!timed[n])
        std::printf("%-7s ours node %d: its stream not timed within %.0f s of its start\n", phase.name.c_str(), n + 1,
                    std::chrono::duration<double>(kTimedWithin).count());
    while (logRoundTrips && std::chrono::steady_clock::now() < settleUntil) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      logNewRoundTrips();
    }
    std::this_thread::sleep_until(settleUntil);

    const pid_t pids[5] = {options->snapClients[0], options->snapClients[1], nodeA.pid(), nodeB.pid(),
                           options->pulseServer};
    std::optional<double> before[5], after[5];
    for (int i = 0; i < 5; ++i) before[i] = pids[i] > 0 ? cpuSeconds(pids[i]) : std::nullopt;
    const auto wallFrom = std::chrono::steady_clock::now();
    const std::size_t buffersFrom = recorder.buffersSeen();
    recorder.arm(options->measureS + 2);
    // Each second of the recording: each sender's fitted offset and rate against its node's true
    // clock (the options the node was started with), and each node's own playout error (derr_us), so
    // a window that missed can be put down to the host's fit or to the node's playout.
    std::vector<double> fitGapsUs;  // node 2's fit error minus node 1's, per second
    double fitErrorMaxUs[2] = {0, 0};
    for (int n = 0; n < 2; ++n) {
      lp.holesBefore[n] = lp.holesSeen[n] = feed.probe(n).telemetry().deliveryHoles;
      lp.replySeq[n] = feed.probe(n).replySeq();
    }
    lp.recordFromNs = HostClock::now();
    for (int second = 1; second <= int(options->measureS); ++second) {
      // Every 20 ms: the pollers' new replies (their times fold the recording's silences) and,
      // with keep_logs, the fits' new round trips.
      while (std::chrono::steady_clock::now() + std::chrono::milliseconds(20) < wallFrom + std::chrono::seconds(second)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (logRoundTrips) logNewRoundTrips();
        for (int n = 0; n < 2 && options->link; ++n) lp.takeReply(n, feed, phase.name);
      }
      std::this_thread::sleep_until(wallFrom + std::chrono::seconds(second));
      if (options->link) lp.learnMargin(feed);
      const uint64_t hostNs = HostClock::now();
      const double hostUs = double(hostNs) / 1000.0;
      double errUs[2] = {NAN, NAN}, rateErrPpm[2] = {NAN, NAN};
      long long derrUs[2] = {0, 0};
      for (int n = 0; n < 2; ++n) {
        const auto fit = feed.sender(n).fitSnapshot();
        if (auto line = fit ? fit->coeffs() : std::nullopt) {
          errUs[n] = line->a + line->b * (hostUs - line->x0) - (trueClock[n].fromHostNs(hostNs) - hostUs);
          rateErrPpm[n] = (line->b - (trueClock[n].scale() - 1)) * 1e6;
          fitErrorMaxUs[n] = std::max(fitErrorMaxUs[n], std::fabs(errUs[n]));
          lp.fitErrorsUs[n].push_back(std::fabs(errUs[n]));
        }
        if (auto status = queryStatus(*(n == 0 ? nodeA : nodeB).audioAddress()))
          derrUs[n] = statusValue(*status, "derr_us").value_or(0);
      }
      if (!std::isnan(errUs[0]) && !std::isnan(errUs[1])) fitGapsUs.push_back(errUs[1] - errUs[0]);
      std::fprintf(stderr, "%s second %d: fit error node 1 %+.2f us, node 2 %+.2f us (2 minus 1 %+.2f us); rate error %+.3f, "
                   "%+.3f ppm; derr_us %lld, %lld\n",
                   phase.name.c_str(), second, errUs[0], errUs[1], errUs[1] - errUs[0], rateErrPpm[0], rateErrPpm[1],
                   derrUs[0], derrUs[1]);
    }
    std::this_thread::sleep_until(wallFrom + std::chrono::duration<double>(options->measureS));
    recorder.disarm();
    lp.recordToNs = HostClock::now();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallFrom).count();
    for (int i = 0; i < 5; ++i) after[i] = pids[i] > 0 ? cpuSeconds(pids[i]) : std::nullopt;
    const std::string load = loadAverage();
    for (int n = 0; n < 2; ++n)
      if (auto line = queryStatus(*ourNodes[n]->audioAddress())) {
        lp.statusLines[n] = *line;
        std::fprintf(stderr, "%s: node status: %s\n", phase.name.c_str(), line->c_str());
      }
    for (int n = 0; n < 2; ++n) {
      const NetNodeSender& s = feed.sender(n);
      std::fprintf(stderr, "%s: sender %d: clock %s, %s, margin %d ms\n", phase.name.c_str(), n,
                   s.clockLocked() ? "locked" : "not locked", s.stats().rt.label().c_str(),
                   s.jitterMarginMs() + s.zoneLagMs());
    }
    const uint64_t feedStart = feed.startHostNs();
    feed.stop();
    nodeA.stop();
    nodeB.stop();
    for (auto& relay : lp.relays)
      if (relay) relay->stop();

    const std::size_t frames = recorder.frames();
    const double expected = wall * kRate;
    if (double(frames) < 0.9 * expected) {
      std::fprintf(stderr, "%s: the recording holds %zu frames of %.0f (%zu graph cycles seen)\n",
                   phase.name.c_str(), frames, expected, recorder.buffersSeen() - buffersFrom);
      ++failures;
    }
    const PairResult snap = measurePair("snapcast", recorder, 0, 1, signal, pipe.startHostNs());
    const PairResult ours = measurePair("ours", recorder, 2, 3, signal, feedStart);
    std::optional<double> cpu[5];
    for (int i = 0; i < 5; ++i) cpu[i] = cpuShare(before[i], after[i], wall);
    printRow(phase.name, "snapcast", "A-B", snap, cpu[0], cpu[1]);
    printRow(phase.name, phase.ppm != 0 ? "ours+ppm" : "ours", "C-D", ours, cpu[2], cpu[3]);
    std::printf("%-7s ours: the host's fitted offsets against the true clocks, node 2 minus node 1 per second: signed "
                "median %+.1f us, p99 %.1f us, max %.1f us; each node's worst %.1f and %.1f us\n",
                phase.name.c_str(), quantile(fitGapsUs, 0.5), quantile(sizesOf(fitGapsUs), 0.99),
                quantile(sizesOf(fitGapsUs), 1.0), fitErrorMaxUs[0], fitErrorMaxUs[1]);
    std::printf("%-7s load average %s; %.1f s recorded\n", phase.name.c_str(), load.c_str(), double(frames) / kRate);
    if (options->link)
      reportLink(phase.name, recorder, signal, feedStart, ours, lp, options->measureS, feed);
    // Through a Wi-Fi link the pair may take twice the room it takes over loopback. Through a link
    // whose every datagram waits on each leg, one round trip tells a node's offset only to
    // hundreds of µs: the pair's p99 may take 300 µs (500 with a skewed clock) and its signed
    // median 100 µs; with only one node on such a link (the other clean or quick), whose fit
    // nothing on the other side cancels, the median 200 µs.
    const bool anyWaits = options->legsWait(0) || options->legsWait(1);
    const bool bothWait = options->legsWait(0) && options->legsWait(1);
    const bool straight = !options->link || (options->linkOf(0).passesStraight() && options->linkOf(1).passesStraight());
    const double p99Goal = anyWaits ? (phase.ppm != 0 ? 500 : 300) : (phase.ppm != 0 ? 10 : 5) * (straight ? 1 : 2);
    const double medianGoal = anyWaits ? (bothWait ? 100 : 200) : 2;
    const double ourP99 = quantile(sizesOf(ours.offsetsUs), 0.99), signedMedian = quantile(ours.offsetsUs, 0.5);
    // The other system's clients play through the pulse server, which mixes and writes their
    // audio into the graph every cycle in its own process; each of our nodes does that work in
    // its own. A client's share is its process plus half the pulse server (it serves the two).
    const double pulseShare = cpu[4] ? *cpu[4] / 2 : 0;
    const double theirCpu = std::max(cpu[0].value_or(NAN), cpu[1].value_or(NAN)) + pulseShare;
    const double ourCpu = std::max(cpu[2].value_or(NAN), cpu[3].value_or(NAN));
    if (cpu[4])
      std::printf("%-7s snapcast's pulse server %.1f%% (%.1f%% a client); a client with its share %.1f%%\n",
                  phase.name.c_str(), *cpu[4], pulseShare, theirCpu);
    const bool met = ourP99 <= p99Goal && std::fabs(signedMedian) <= medianGoal && ourCpu <= theirCpu;
    std::printf("%-7s goal (ours p99 %.1f <= %.0f us over every window, signed median %+.1f within +-%.0f us, node "
                "CPU %.1f%% <= snapcast client's with its pulse share %.1f%%): %s\n",
                phase.name.c_str(), ourP99, p99Goal, signedMedian, medianGoal, ourCpu, theirCpu, met ? "met" : "not met");
    if (!met) ++failures;
    if (phase.ppm != 0)
      std::printf("%-7s ours: the second node's clock %+.0f ppm against the host's (--clock-ppm; --device-ppm only "
                  "moves the simulated output, and every sink of one graph runs on the graph's clock); snapcast: no "
                  "option skews a client's clock (--latency only shifts it by a fixed time), so its pair runs as "
                  "before\n",
                  phase.name.c_str(), phase.ppm);
    if (ours.offsetsUs.empty() || snap.offsetsUs.empty()) ++failures;
  }
  pipe.stop();
  return failures == 0 ? 0 : 1;
}
