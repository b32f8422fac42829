// fuzz-links: quillary_nodes
// Node status replies ("STAT") as the host's poller reads them: each datagram becomes a line
// through NetNodeStatus::replyLine (cut to 512 bytes, UTF-8 only) and is folded into the
// previous telemetry by NetNodeStatus::fold; the tier offer (negotiate), the signing facts
// (parseAuth) and the zone rules over the reported pipeline delay read the same line.
// Properties: lanes 1 to 6; a nonce is 8 bytes and scheme 2 never stands without one; every
// "recent" figure is at least 0; hole and nonce-era counts never fall; the zone lag and jitter
// margin in force stay inside the 650 ms budget.
//
// Input: records, each a time step byte (seconds), a 16-bit length and the datagram.
#include <chrono>

#include "FuzzSupport.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/link/ProbeStatus.hpp"
#include "nodes/link/Zone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  NetNodeTelemetry telemetry;
  NetNodeStatus::Counters counters;
  NetNodeDate now{std::chrono::seconds(1'800'000'000)};

  while (!in.empty()) {
    now += std::chrono::seconds(in.byte());
    const auto datagram = in.record(2048);
    const auto line = NetNodeStatus::replyLine(datagram);
    if (!line) continue;
    FUZZ_CHECK(line->size() <= NetNodeStatus::kMaxReplyBytes && NetNodeStatus::isValidUTF8(*line));

    const auto offer = NetNodeStatus::negotiate(*line);
    FUZZ_CHECK(offer.lanes >= 1 && offer.lanes <= 6);
    const auto auth = NetNodeStatus::parseAuth(*line);
    FUZZ_CHECK(!auth.nonce || auth.nonce->size() == 8);
    FUZZ_CHECK(!(auth.sig && *auth.sig == 2 && !auth.nonce));

    const NetNodeTelemetry previous = telemetry;
    telemetry = NetNodeStatus::fold(previous, counters, *line, now);
    FUZZ_CHECK(telemetry.mode == 1 || telemetry.mode == 2);
    FUZZ_CHECK(telemetry.recentHealedFrames >= 0 && telemetry.recentUnhealedFrames >= 0);
    FUZZ_CHECK(telemetry.recentSlams >= 0 && telemetry.recentServoSkips >= 0 && telemetry.recentUnderruns >= 0);
    FUZZ_CHECK(telemetry.deliveryHoles >= previous.deliveryHoles && telemetry.nonceEra >= previous.nonceEra);
    FUZZ_CHECK(telemetry.lastHoleUnderruns >= 0);
    FUZZ_CHECK(telemetry.nonce == auth.nonce && telemetry.sig == auth.sig);

    const int pipeMs = NetNode::pipeMsFromReading(counters.pipeMs);
    const int lag = NetNode::effectiveZoneLagMs(400, pipeMs);
    FUZZ_CHECK(lag >= 0 && lag <= NetNode::kPlayoutBudgetMs);
    const int jitter = NetNode::effectiveJitterMs(40, lag, pipeMs);
    FUZZ_CHECK(jitter >= 0);
    if (pipeMs <= NetNode::kPlayoutBudgetMs) FUZZ_CHECK(lag + jitter + std::max(pipeMs, 0) <= NetNode::kPlayoutBudgetMs);
  }
  return 0;
}
