// The benches' seeded Wi-Fi link model (WifiLink): what a probe (a ping, a time request) meets
// on it, alone and beside the stream's datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/WifiLink.hpp"

namespace {

struct ProbeDelays {
  std::vector<double> waitsUs;  // each probe's one-way delay beyond the base delay, sorted
  double quantile(double q) const { return waitsUs[std::size_t(q * double(waitsUs.size() - 1))]; }
  // The share of probes that waited more than the channel access.
  double queuedShare(double backoffUs) const {
    return double(std::count_if(waitsUs.begin(), waitsUs.end(), [&](double w) { return w > backoffUs; })) /
           double(waitsUs.size());
  }
};

// A probe every 50 ms for 200 s through one direction of a profile's link without stalls; with
// streamEveryUs above 0, the stream's datagrams are offered in between at that spacing.
ProbeDelays probe(WifiLinkProfile p, uint64_t seed, double streamEveryUs, int probeQueue = 0) {
  p.stallEveryUs = 0;
  p.reorderShare = 0;
  WifiLink link(p, seed, 0);
  ProbeDelays out;
  double streamUs = 0;
  for (double t = 1e6; t < 201e6; t += 50'000) {
    for (; streamEveryUs > 0 && streamUs + streamEveryUs < t; streamUs += streamEveryUs) link.offer(streamUs + streamEveryUs);
    const WifiLink::Fate fate = link.offer(t, probeQueue);
    if (fate.copies > 0) out.waitsUs.push_back(fate.deliverUs[0] - t - p.baseDelayUs);
  }
  std::sort(out.waitsUs.begin(), out.waitsUs.end());
  return out;
}

}  // namespace

// The profiles' delays are what a probe meets: the share of probes that queue is the share of
// time the medium is busy, and a stream of 3,200 datagrams a second on the same link (the audio
// and its healing copies) neither makes them queue more often nor longer: the medium is busy for
// its own reasons, and what queued behind a busy spell leaves when it ends.
TEST(wifi_link, AProbeMeetsTheSameDelaysBesideAStream) {
  for (const char* name : {"home-wifi", "busy-wifi"}) {
    const WifiLinkProfile profile = *wifiLinkProfile(name);
    const ProbeDelays alone = probe(profile, 3, 0), beside = probe(profile, 3, 312.5);
    const double busyShare = profile.contentionShare + profile.tailShare;
    std::printf("%s: probes queued %.3f alone, %.3f beside the stream (busy %.3f); wait p50 %.0f / %.0f us, p90 "
                "%.0f / %.0f us, p99 %.0f / %.0f us\n",
                name, alone.queuedShare(profile.backoffUs), beside.queuedShare(profile.backoffUs), busyShare,
                alone.quantile(0.5), beside.quantile(0.5), alone.quantile(0.9), beside.quantile(0.9),
                alone.quantile(0.99), beside.quantile(0.99));
    EXPECT_NEAR(alone.queuedShare(profile.backoffUs), busyShare, 0.04) << name;
    EXPECT_NEAR(beside.queuedShare(profile.backoffUs), busyShare, 0.04) << name;
    for (double q : {0.5, 0.75, 0.9}) {
      EXPECT_NEAR(beside.quantile(q), alone.quantile(q), 0.25 * alone.quantile(q) + 100) << name << ", quantile " << q;
    }
  }
}

// On the link whose every packet waits, each of the stream's datagrams waits its own draw, and a
// probe in the stream's queue waits behind the ones queued before it: marked for the voice queue
// (as the time requests and replies are), it meets only its own wait, as a probe alone does.
TEST(wifi_link, AVoiceProbeDoesNotWaitBehindTheStream) {
  const WifiLinkProfile profile = *wifiLinkProfile("queued-wifi");
  const ProbeDelays alone = probe(profile, 3, 0), behind = probe(profile, 3, 312.5),
                    voice = probe(profile, 3, 312.5, WifiLink::kVoice);
  std::printf("queued-wifi: probe wait p50 %.0f alone, %.0f in the stream's queue, %.0f in the voice queue; p90 %.0f / "
              "%.0f / %.0f us\n",
              alone.quantile(0.5), behind.quantile(0.5), voice.quantile(0.5), alone.quantile(0.9), behind.quantile(0.9),
              voice.quantile(0.9));
  for (double q : {0.1, 0.5, 0.9}) {
    EXPECT_NEAR(voice.quantile(q), alone.quantile(q), 0.15 * alone.quantile(q) + 20) << q;
    EXPECT_GT(behind.quantile(q), voice.quantile(q) + 500) << q;  // measured 1.1-1.6 ms more
  }
}
