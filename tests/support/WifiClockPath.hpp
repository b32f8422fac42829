#pragma once
// The time exchange of clock_sim over the benches' Wi-Fi link model: round trips through two
// links of one profile (seeded from the run's noise), each leg 20 µs more for the hosts' network
// stacks; the node answers 30-60 µs after it took the request. withStalls false: the same links,
// every draw the same, but a round trip a stall held is lost rather than late (it comes out of
// the stall at the stall's end). withAudio: the stream's 1,600 datagrams a second share the link
// towards the node with the requests, as they do on a real link, in the audio's queue; the
// requests and replies wait in requestQueue (WifiLink::kVoice: as the stream marks them; 0: in
// the audio's queue, behind the audio queued before them).
// bursts (withAudio) sends the audio as the stream does, a render block's datagrams at once (17
// every 10.67 ms); requestLeads then says whether a request goes just before the next block's
// burst (the sender holds a due request for the pass that sends audio) or wherever it falls
// between bursts, behind the last one.
#include <optional>

#include "support/ClockFitSim.hpp"
#include "support/WifiLink.hpp"

namespace clock_sim {

struct AudioBursts {
  bool on = false;
  bool requestLeads = false;
  static constexpr double kBlockUs = 512 * 1e6 / 48000;
  static constexpr int kDatagrams = 17;
};

inline Path wifiPath(const WifiLinkProfile& profile, double firstStallUs, bool withStalls, bool withAudio,
                     int requestQueue = 0, AudioBursts bursts = {}) {
  return [p = profile, firstStallUs, withStalls, withAudio, requestQueue, bursts, audioUs = 0.0,
          up = std::optional<WifiLink>(), down = std::optional<WifiLink>()](
             double, double t0, const TrueClock& clock, XorShift& noise) mutable -> std::optional<RoundTrip> {
    if (!up) {
      up.emplace(p, noise.step(), firstStallUs);
      down.emplace(p, noise.step(), firstStallUs);
      audioUs = t0 - kSecond;
    }
    const auto burst = [&](double atUs) {
      for (int i = 0; i < AudioBursts::kDatagrams; ++i) up->offer(atUs);
    };
    // Bursts on their block's grid. A request that leads its block's burst is held for the next
    // one: it leaves then, and the round trip is told as if it had left at t0 (the link's state
    // is the one at its real departure; its times and the node's stamps move back by the hold).
    double sentUs = t0;
    if (withAudio && bursts.on) {
      for (; audioUs < t0; audioUs += AudioBursts::kBlockUs) burst(audioUs);
      if (bursts.requestLeads) sentUs = audioUs;
    } else {
      for (; withAudio && audioUs + 625 < t0; audioUs += 625) up->offer(audioUs + 625);
    }
    const double heldUs = sentUs - t0;
    const WifiLink::Fate there = up->offer(sentUs, requestQueue);
    if (withAudio && bursts.on && bursts.requestLeads) {
      burst(audioUs);  // the block's burst right behind the request
      audioUs += AudioBursts::kBlockUs;
    }
    const double turnaround = 30 + 30 * 0.5 * (noise.bipolarDouble() + 1.0);
    if (there.copies == 0) return std::nullopt;
    const double tookUs = there.deliverUs[0] + 20;
    const WifiLink::Fate back = down->offer(tookUs + turnaround, requestQueue);
    if (back.copies == 0) return std::nullopt;
    if (!withStalls && (up->stallAt(there.deliverUs[0] - 1e-3) || down->stallAt(back.deliverUs[0] - 1e-3)))
      return std::nullopt;
    return RoundTrip{back.deliverUs[0] + 20 - heldUs, clock.node(tookUs - heldUs),
                     clock.node(tookUs - heldUs + turnaround)};
  };
}

}  // namespace clock_sim
