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
// second from the stream's start as the engine runs it (the stall memory each node's holes teach; the pair takes the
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
#include "LinkPhase.hpp"
#include "PairMeasure.hpp"
#include "PipeWriter.hpp"
#include "SideBySideOptions.hpp"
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

constexpr int kRecordChannels = 4;
// The skewed node's clock offset (--clock-offset-us) beside its --clock-ppm.
constexpr double kSkewOffsetUs = 123456789;
// How long a phase waits for both of our streams to be timed, and how long after that at least
// before it measures (the first timed packets reach the speakers a margin later).
constexpr auto kTimedWithin = std::chrono::seconds(120);
constexpr auto kAfterTimed = std::chrono::seconds(2);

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
    // The host's margin check runs each second from the stream's start, as the engine's does.
    auto nextLearn = startedAt + std::chrono::seconds(1);
    const auto learnWhenDue = [&] {
      if (!options->link || std::chrono::steady_clock::now() < nextLearn) return;
      nextLearn += std::chrono::seconds(1);
      lp.learnMargin(feed);
    };
    auto settleUntil =
        startedAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options->settleS));
    bool timed[2] = {false, false};
    while (!(timed[0] && timed[1]) && std::chrono::steady_clock::now() < startedAt + kTimedWithin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (logRoundTrips) logNewRoundTrips();
      learnWhenDue();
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
    while (std::chrono::steady_clock::now() < settleUntil) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                              settleUntil - std::chrono::steady_clock::now()));
      if (logRoundTrips) logNewRoundTrips();
      learnWhenDue();
    }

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
    std::vector<double> fitErrorsUs[2], rateErrorsPpm[2];  // each node's, per second (signed)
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
          fitErrorsUs[n].push_back(errUs[n]);
          rateErrorsPpm[n].push_back(rateErrPpm[n]);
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
    for (int n = 0; n < 2; ++n)
      std::printf("%-7s ours: node %d's fit against its true clock, per second: offset signed median %+.1f us, p99 %.1f "
                  "us; rate signed median %+.2f ppm, p99 %.2f ppm, max %.2f ppm\n",
                  phase.name.c_str(), n + 1, quantile(fitErrorsUs[n], 0.5), quantile(sizesOf(fitErrorsUs[n]), 0.99),
                  quantile(rateErrorsPpm[n], 0.5), quantile(sizesOf(rateErrorsPpm[n]), 0.99),
                  quantile(sizesOf(rateErrorsPpm[n]), 1.0));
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
