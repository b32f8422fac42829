// Two quillary-node processes on loopback, fed wide packets with healing by the host's node
// sender (listed nodes, their status polled, a pacer staging a ramp every 512 frames); one
// node's clock runs 100 ppm fast and has a 3 ms pipeline after its output; both lose the first
// copy of every 100th packet. After convergence both must play the same frame at the same host
// time within 300 µs, without a gap or a repeat, and their status lines must tell the truth
// about what they did.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "support/AllocationProbeGuard.hpp"
#include "nodeprog/NodeClock.hpp"
#include "nodeprog/support/CaptureAnalysis.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/HostClock.hpp"
#include "support/TempDir.hpp"

namespace {

// Well above the 30 ms of the healing duplicates, and above the scheduling stalls a shared,
// loaded test machine shows (we have seen 170 ms).
constexpr int kPlayoutMs = 250;

std::vector<std::string> nodeArgs(const std::string& capture, double ppm, double pipelineMs) {
  return {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--channels", "1", "--playout-ms",
          std::to_string(kPlayoutMs), "--capture", capture, "--drop-every", "100", "--clock-ppm",
          std::to_string(ppm), "--clock-offset-us", ppm != 0 ? "123456789" : "0", "--pipeline-ms",
          std::to_string(pipelineMs)};
}

}  // namespace

TEST(node_program_Acceptance, TwoNodesPlayTheSameSampleAtTheSameTime) {
  TempDir dir("node-acceptance");
  const std::string capA = (dir / "a.cap").string(), capB = (dir / "b.cap").string();
  NodeProcess a(nodeArgs(capA, 0, 0));
  NodeProcess b(nodeArgs(capB, 100, 3));
  ASSERT_TRUE(a.started() && b.started()) << a.startLine() << " / " << b.startLine();
  auto addrA = a.audioAddress(), addrB = b.audioAddress();
  ASSERT_TRUE(addrA && addrB);
  const NodeClock clockA, clockB(123456789, 100);

  SenderFeed feeder({{*addrA, std::nullopt}, {*addrB, std::nullopt}});
  std::string feedError;
  ASSERT_TRUE(feeder.start(&feedError)) << feedError;

  // A node's status line, with the packets its sender had taken just before and just after the
  // query: on a loaded machine this thread can wait hundreds of ms between them.
  struct Reading {
    std::optional<std::string> line;
    int64_t sentBefore = 0, sentAfter = 0;
  };
  auto reading = [&](int node) {
    Reading r;
    r.sentBefore = feeder.framesTaken(node) / NetNodeSender::kPacketFrames;
    r.line = queryStatus(node == 0 ? *addrA : *addrB);
    r.sentAfter = feeder.framesTaken(node) / NetNodeSender::kPacketFrames;
    return r;
  };

  // The sender's fit locks after 8 replies a second apart and takes the drift from 10 s of
  // samples on; give the nodes a few seconds more to settle, then measure from 14 s to 20 s.
  std::this_thread::sleep_for(std::chrono::seconds(14));
  // The gaps and the heals are counted from the window's start (below).
  const Reading first[2] = {reading(0), reading(1)};
  ASSERT_TRUE(first[0].line && first[1].line);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  for (int node = 0; node < 2; ++node)
    EXPECT_TRUE(feeder.sender(node).clockLocked()) << "the sender's clock fit for node " << node << " is not locked";
  // What the sender adds to the node's playout delay (0 on loopback unless set).
  const int marginMs[2] = {feeder.sender(0).jitterMarginMs() + feeder.sender(0).zoneLagMs(),
                           feeder.sender(1).jitterMarginMs() + feeder.sender(1).zoneLagMs()};
  const Reading last[2] = {reading(0), reading(1)};
  const auto& statA = last[0].line;
  const auto& statB = last[1].line;
  const double statHostUs = double(HostClock::now()) / 1000.0;
  // How late the sender's thread woke at worst: a stall of the path longer than the healing
  // copies' slack (the playout delay less their 30 ms) makes a copy late, and the output
  // conceals its packet.
  const double senderLateMs[2] = {feeder.sender(0).stats().lateMaxEverMs, feeder.sender(1).stats().lateMaxEverMs};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  feeder.stop();
  REQUIRE_ALLOCATION_PROBE();
  EXPECT_EQ(feeder.sender(0).realTimeAllocations(), 0u);
  EXPECT_EQ(feeder.sender(1).realTimeAllocations(), 0u);
  EXPECT_EQ(feeder.stageAllocations(), 0u);
  ASSERT_TRUE(statA && statB);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);

  std::string error;
  auto trackA = CaptureTrack::load(capA, &error);
  auto trackB = CaptureTrack::load(capB, &error);
  ASSERT_TRUE(trackA && trackB) << error;

  const double start = double(feeder.startHostNs()) / 1000.0;
  const double from = start + 14e6, to = start + 20e6;
  auto offsets = outputOffsetsUs(*trackA, *trackB, from, to, 1000);
  ASSERT_GT(offsets.size(), 4000u);
  const double p50 = absQuantile(offsets, 0.5), p99 = absQuantile(offsets, 0.99), worst = absQuantile(offsets, 1.0);
  std::printf("offset between the nodes: median %.1f µs, p99 %.1f µs, max %.1f µs\n", p50, p99, worst);
  EXPECT_LT(worst, 300.0);
  EXPECT_EQ(trackA->jumps(from, to), 0);
  EXPECT_EQ(trackB->jumps(from, to), 0);

  // Status lines.
  for (int node = 0; node < 2; ++node) {
    const std::string& line = node == 0 ? *statA : *statB;
    const std::string& line0 = *first[node].line;
    SCOPED_TRACE("at the window's start: " + line0);
    SCOPED_TRACE("the sender's thread woke at most " + std::to_string(senderLateMs[node]) + " ms late");
    const auto& track = node == 0 ? *trackA : *trackB;
    const NodeClock& clock = node == 0 ? clockA : clockB;
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 512u);
    EXPECT_EQ(statusValue(line, "mode"), 2);
    EXPECT_EQ(statusValue(line, "wide"), 1);
    EXPECT_EQ(statusValue(line, "dup"), 1);
    EXPECT_EQ(statusValue(line, "auth"), 0);
    EXPECT_EQ(statusValue(line, "rej_auth"), 0);  // refused audio only; refused requests count in rej_req
    EXPECT_EQ(statusValue(line, "pipe_ms"), kPlayoutMs);
    EXPECT_EQ(statusValue(line, "resets"), 1);
    // Every 100th original was lost and healed by its duplicate; nothing was left to conceal.
    // The gaps and the heals are counted over the measured window, between its two lines, not
    // from the stream's start. There the sender's stream is untimed until its clock fit answers:
    // a node plays it so, then steps once to the timed position (a slam), and a healed packet in
    // the frames it steps over is never played, so never counted as healed (the step counts those
    // frames in drops). And the sender counts every frame it took off its ring, the node only the
    // gaps after the first packet it read: on a loaded machine the first second can differ by
    // hundreds of packets (a stream with a jitter margin skips its untimed frames without a
    // number). A packet counts as healed when the output plays it: at each line up to 2 gaps are
    // counted but not yet played (the fill is under 200 packets).
    const auto sent = last[node].sentBefore;
    const auto gaps = *statusValue(line, "gaps"), gapsInWindow = gaps - *statusValue(line0, "gaps");
    EXPECT_GE(double(gapsInWindow), double(last[node].sentBefore - first[node].sentAfter) / 100.0 - 3.0);
    EXPECT_LE(double(gapsInWindow), double(last[node].sentAfter - first[node].sentBefore) / 100.0 + 3.0);
    const auto healed = *statusValue(line, "healed"), concealed = *statusValue(line, "concealed");
    EXPECT_EQ(concealed, healed);
    EXPECT_GE(healed - *statusValue(line0, "healed"), 60 * (gapsInWindow - 2));
    EXPECT_GT(*statusValue(line, "dups"), sent / 2);
    EXPECT_EQ(statusValue(line, "underruns"), 0);
    // The fill reaches about the playout delay less the time packets spend in flight.
    const auto fill = *statusValue(line, "fill_ms");
    EXPECT_GT(fill, 20);
    EXPECT_LE(fill, kPlayoutMs + 5);
    // derr_us is what the output really did, not a constant: measured here from the capture
    // against the ideal deadlines (the sender's differ from them only by its clock fit's error).
    auto truth = deadlineErrorUs(track, feeder.startHostNs(), clock, statHostUs, (kPlayoutMs + marginMs[node]) * 1000.0);
    ASSERT_TRUE(truth);
    EXPECT_NEAR(double(*statusValue(line, "derr_us")), *truth, 100.0);
    EXPECT_LT(std::fabs(*truth), 300.0);
  }
}
