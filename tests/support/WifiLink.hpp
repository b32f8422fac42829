#pragma once
// WifiLink: a seeded model of one direction of a home Wi-Fi link between the host and a node,
// and the named profiles it is run with. Each datagram offered at a time gets its fate: lost, or
// delivered once (twice when duplicated) at later times. The same model drives the loopback
// relay of the benches (LinkRelay) and the injected-clock tests, so a seed repeats a run.
//
// What a datagram meets, in order:
//   - loss in bursts: a two-state link (Gilbert) that stays good and bad for exponential times;
//     every datagram offered while it is bad is lost. The mean loss and the mean length of a bad
//     spell (in time, so that a sparse flow and a dense one see the same link) set the two;
//   - a busy medium: spells, timed in µs like the losses, in which the medium carries others'
//     frames or this station's retries; a datagram offered in one waits until it ends, and so
//     does every datagram queued behind it. Contention spells (exponential, contentionMeanUs on
//     average) cover contentionShare of the time; rarer long spells (a capped Pareto: rate
//     fall-back, a neighbour's burst) cover tailShare of it. A datagram offered at a random
//     moment therefore waits with the profile's odds and lengths however many others the link
//     carries: the medium is busy for its own reasons, not once per frame this flow sends, and
//     a probe's delays read the same beside a stream as on a quiet link;
//   - a one-way base delay and a channel-access wait (uniform up to backoffUs: the random
//     backoff every frame waits), and on the "queued-wifi" profile an exponential wait of
//     jitterMeanUs on average drawn for every datagram (each leg queues: retries, rate changes,
//     the access point's own queue);
//   - first in, first out within a queue: a frame never overtakes the one before it in its
//     access category (a Wi-Fi station sends a queue's frames in order, retrying each until it
//     goes), unless it is one of the reordered share, which is held reorderUs longer beside the
//     queue so that later ones pass it. Two queues: the voice category (a datagram marked EF or
//     above) and the rest; a voice datagram does not wait behind the audio's waits;
//   - air time: where a profile gives one (airUs), a datagram leaves its queue no sooner than
//     that after the one before it (its bytes on the air), so a burst of the stream's audio holds
//     whatever is queued behind it for the burst's whole length;
//   - a second hop (a mesh backhaul, a repeater, a switch) where a profile gives one: one queue
//     for every datagram whatever its mark, each leaving it secondHopDelayUs after it came and
//     no sooner than secondHopAirUs after the one before it. A request that passed the audio on
//     the first hop, in the voice queue, still waits behind the audio that reached the second
//     hop before it;
//   - stalls: every stallEveryUs from firstStallUs on, the link holds everything for stallUs (a
//     scan off the channel, a power-save doze) and then delivers what it held in order;
//   - a duplicated share, delivered a second time duplicateUs after the first.
// A plain value; one per direction; one thread at a time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dsp/XorShift.hpp"

struct WifiLinkProfile {
  std::string name;
  double baseDelayUs = 0;       // one way
  double backoffUs = 0;         // every datagram: uniform 0 … backoffUs
  double jitterMeanUs = 0;      // every datagram: exponential, this mean
  double contentionShare = 0;   // share of the time the medium is busy in short spells …
  double contentionMeanUs = 0;  // … exponentially long, this mean (also what a datagram waits)
  double tailShare = 0;         // share of the time the medium is held in long spells; a datagram
  double tailScaleUs = 0;       // offered in one waits a Pareto time, scale × (u^(-1/shape) − 1),
                                // at most tailCapUs
  double tailShape = 1.5;
  double tailCapUs = 0;
  double lossMean = 0;          // share of the time the link loses everything …
  double lossBurstUs = 1000;    // … in bad spells of this mean length
  double stallUs = 0;           // the link holds everything this long …
  double stallEveryUs = 0;      // … this often (0: never)
  double reorderShare = 0;
  double reorderUs = 2000;
  double duplicateShare = 0;
  double duplicateUs = 1000;
  // The path ignores the voice mark: every datagram waits in the one queue.
  bool ignoresMark = false;
  // A datagram's air time: it leaves its queue no sooner than this after the one before it.
  double airUs = 0;
  // A second hop that queues every datagram in one queue, marks or not (0 air time and delay:
  // none).
  double secondHopDelayUs = 0;
  double secondHopAirUs = 0;
  // The path steps: from stepAtUs after the link's first datagram, for stepForUs, every
  // datagram takes stepUs longer (a route change, a roam), then the path is as before.
  double stepUs = 0;
  double stepAtUs = 0;
  double stepForUs = 0;
  int marginMs = 0;             // the jitter margin the host gives a node on this link

  bool passesStraight() const {
    return baseDelayUs == 0 && backoffUs == 0 && jitterMeanUs == 0 && contentionShare == 0 && tailShare == 0 && lossMean == 0 &&
           stallEveryUs == 0 && reorderShare == 0 && duplicateShare == 0 && stepUs == 0 && airUs == 0 &&
           secondHopDelayUs == 0 && secondHopAirUs == 0;
  }
};

// The named profiles (--link of bench/sync/side_by_side.sh). Where the numbers come from:
//   - one-way base delay 1.5 ms (3 ms round trip): a station's ping to its access point on a
//     quiet home network is 1-5 ms;
//   - channel access up to 20 µs: a frame that finds the medium idle goes at once, one that
//     finds it busy draws a backoff of up to 15 slots of 9 µs, and a busy medium is the
//     contention wait below; what is left is a slot or two (the clock fit's error grows with
//     this draw: its Wi-Fi tests);
//   - contention and the tail: home ping plots sit at a few ms with a tail of tens of ms (a
//     24-hour home measurement put the worst 1 % of round trips near 90 ms with a mesh system and
//     beyond 500 ms with one access point); "home-wifi" has a quarter of its datagrams wait
//     1.5 ms on average and 1 % a Pareto tail from 4 ms, cut at 80 ms; "busy-wifi" (neighbours,
//     a video call, a weak signal) has most of them wait 8 ms on average and 3 % a tail from
//     15 ms, cut at 250 ms: tens of ms of jitter. Those are what a probe (a ping, a time
//     request) meets, so they are shares of time, not of datagrams: a ping sees the medium's
//     busy spells, and the frames queued with it during one all leave when it ends. A wait
//     drawn afresh for each of the stream's 3,200 datagrams a second, each holding the ones
//     behind it, would leave a probe beside the stream almost never unqueued;
//   - loss: the MAC retries each frame several times, so what reaches the IP layer is rare and
//     comes in bursts while interference lasts: about 1 % in bursts of 2 ms (3 datagrams of the
//     stream's 1,600 a second), and a few % in bursts of 12 ms (20 datagrams) when busy;
//   - stalls: an access point's neighbour scan goes off the channel for about 100 ms, a
//     station's background scan or power-save doze holds traffic for 100-200 ms and more:
//     150 ms every 30 s at home, 300 ms every 20 s when busy;
//   - reordering and duplicates are rare on Wi-Fi (frames of one flow go in order, a lost
//     acknowledgement can repeat a frame): 0.1 % and 0.5 %;
//   - margin: the host's Wi-Fi default of 75 ms, "clean" too: it differs from the others only
//     by what the link does.
inline std::vector<WifiLinkProfile> wifiLinkProfiles() {
  WifiLinkProfile clean;
  clean.name = "clean";
  clean.marginMs = 75;

  WifiLinkProfile home;
  home.name = "home-wifi";
  home.baseDelayUs = 1500;
  home.backoffUs = 20;
  home.contentionShare = 0.25;
  home.contentionMeanUs = 1500;
  home.tailShare = 0.01;
  home.tailScaleUs = 4000;
  home.tailCapUs = 80'000;
  home.lossMean = 0.01;
  home.lossBurstUs = 2000;
  home.stallUs = 150'000;
  home.stallEveryUs = 30'000'000;
  home.reorderShare = 0.001;
  home.duplicateShare = 0.001;
  home.marginMs = 75;

  WifiLinkProfile busy;
  busy.name = "busy-wifi";
  busy.baseDelayUs = 3000;
  busy.backoffUs = 20;
  busy.contentionShare = 0.6;
  busy.contentionMeanUs = 8000;
  busy.tailShare = 0.03;
  busy.tailScaleUs = 15'000;
  busy.tailCapUs = 250'000;
  busy.lossMean = 0.03;
  busy.lossBurstUs = 12'000;
  busy.stallUs = 300'000;
  busy.stallEveryUs = 20'000'000;
  busy.reorderShare = 0.005;
  busy.duplicateShare = 0.005;
  busy.marginMs = 75;

  // "queued-wifi", every leg waits: on many homes' links a ping from a station to its access
  // point does not sit at a floor with a few late ones; every packet waits some milliseconds,
  // each direction on its own. The Wi-Fi hop's latency as measured in the wild: C. Pei et al.,
  // "WiFi Can Be the Weakest Link of Round Trip Network Latency in the Wild" (IEEE INFOCOM 2016),
  // and K. Sui et al., "Characterizing and Improving WiFi Latency in Large-Scale Operational
  // Networks" (ACM MobiSys 2016): the hop alone takes milliseconds on typical packets and tens
  // of ms in its tail. Here: 2 ms one way and an exponential wait of 1 ms on average on every
  // datagram of each leg, the home profile's contention, tail and stalls beside it, and losses
  // of 1 % in bursts of 3 ms.
  WifiLinkProfile queued = home;
  queued.name = "queued-wifi";
  queued.baseDelayUs = 2000;
  queued.jitterMeanUs = 1000;
  queued.lossMean = 0.01;
  queued.lossBurstUs = 3000;
  // Held-out-style paths. "stalling-wifi": the home link with a 200 ms stall every 15 s, longer
  // than the automatic margin. "unmarked-wifi": the queued link on a path that ignores the voice
  // mark, so time requests wait behind the audio. "powersave-wifi": a station in power save, its
  // traffic held until the next beacon (up to 100 ms, every 102.4 ms) and then sent in order.
  // "step-wifi": the home link on a 2 ms path that goes to 7 ms one way for 40 s from 20 s on.
  // "twohop-wifi": the home link whose access point honours the voice mark, and behind it a
  // second hop that does not (a mesh backhaul or a repeater on a weak link): 0.5 ms on, each
  // datagram 500 µs of air time (a 1 KB datagram at about 16 Mbit/s), so a block's burst of the
  // stream's audio (8 to 17 datagrams) holds the hop for 4-8.5 ms of every 10.7 and a request
  // that came after it waits as long.
  WifiLinkProfile stalling = home;
  stalling.name = "stalling-wifi";
  stalling.stallUs = 200'000;
  stalling.stallEveryUs = 15'000'000;
  WifiLinkProfile unmarked = queued;
  unmarked.name = "unmarked-wifi";
  unmarked.ignoresMark = true;
  WifiLinkProfile powersave;
  powersave.name = "powersave-wifi";
  powersave.baseDelayUs = 1500;
  powersave.backoffUs = 20;
  powersave.stallUs = 100'000;
  powersave.stallEveryUs = 102'400;
  powersave.marginMs = 75;
  WifiLinkProfile step = home;
  step.name = "step-wifi";
  step.baseDelayUs = 2000;
  step.stepUs = 5000;
  step.stepAtUs = 20'000'000;
  step.stepForUs = 40'000'000;
  WifiLinkProfile twohop = home;
  twohop.name = "twohop-wifi";
  twohop.secondHopDelayUs = 500;
  twohop.secondHopAirUs = 500;
  return {clean, home, busy, queued, stalling, unmarked, powersave, step, twohop};
}

inline std::optional<WifiLinkProfile> wifiLinkProfile(std::string_view name) {
  for (auto& p : wifiLinkProfiles())
    if (p.name == name) return p;
  return std::nullopt;
}

class WifiLink {
 public:
  struct Fate {
    int copies = 0;  // 0: lost
    double deliverUs[2] = {0, 0};
  };

  // firstStallUs: when the first stall begins (on the caller's timeline).
  WifiLink(WifiLinkProfile profile, uint64_t seed, double firstStallUs)
      : profile_(std::move(profile)), noise_(mixed(seed)), firstStallUs_(firstStallUs) {
    const double bad = std::clamp(profile_.lossMean, 0.0, 0.5);
    badMeanUs_ = std::max(1.0, profile_.lossBurstUs);
    goodMeanUs_ = bad > 0 ? badMeanUs_ * (1 - bad) / bad : 0;
    contention_.share = profile_.contentionMeanUs > 0 ? profile_.contentionShare : 0;
    tail_.share = profile_.tailScaleUs > 0 && profile_.tailCapUs > 0 ? profile_.tailShare : 0;
  }

  const WifiLinkProfile& profile() const { return profile_; }

  // The queues a datagram may wait in: the voice access category and the rest.
  static constexpr int kVoice = 1;
  // The queue of a datagram with this type-of-service byte (−1: unknown, the rest): EF (DSCP 46)
  // and the classes above it go in the voice category.
  static int queueOfTos(int tos) { return tos >= 0 && (tos >> 2) >= 46 ? kVoice : 0; }

  // The fate of a datagram offered at offeredUs (offers in rising time) into a queue.
  Fate offer(double offeredUs, int queue = 0) {
    Fate fate;
    if (profile_.passesStraight()) {
      fate.copies = 1;
      fate.deliverUs[0] = offeredUs;
      return fate;
    }
    if (goodMeanUs_ > 0) {
      if (switchUs_ < 0) switchUs_ = offeredUs + spell(goodMeanUs_);
      while (offeredUs >= switchUs_) {
        bad_ = !bad_;
        switchUs_ += spell(bad_ ? badMeanUs_ : goodMeanUs_);
      }
      if (bad_) return fate;
    }
    if (firstOfferUs_ < 0) firstOfferUs_ = offeredUs;
    double at = mediumFreeAt(offeredUs) + profile_.baseDelayUs + profile_.backoffUs * uniform();
    if (profile_.jitterMeanUs > 0) at += spell(profile_.jitterMeanUs);
    const double sinceFirst = offeredUs - firstOfferUs_;
    if (profile_.stepUs > 0 && sinceFirst >= profile_.stepAtUs && sinceFirst < profile_.stepAtUs + profile_.stepForUs)
      at += profile_.stepUs;
    double& last = lastUs_[queue == kVoice && !profile_.ignoresMark ? 1 : 0];
    const double queueFreeUs = last > 0 ? last + profile_.airUs : 0;
    if (uniform() < profile_.reorderShare) {
      at = held(std::max(at, queueFreeUs)) + profile_.reorderUs;  // beside the queue: later ones pass it
    } else {
      at = held(std::max(at, queueFreeUs));
      last = at;
    }
    at = secondHop(at);
    fate.copies = 1;
    fate.deliverUs[0] = at;
    if (uniform() < profile_.duplicateShare) {
      fate.copies = 2;
      fate.deliverUs[1] = at + profile_.duplicateUs;
    }
    return fate;
  }

  // The stalls begin at firstStallUs from now on (then every stallEveryUs).
  void setFirstStall(double firstStallUs) { firstStallUs_ = firstStallUs; }

  // The stall that holds a time, as [begin, end); none outside stalls.
  std::optional<std::pair<double, double>> stallAt(double us) const {
    if (profile_.stallEveryUs <= 0 || us < firstStallUs_) return std::nullopt;
    const double k = std::floor((us - firstStallUs_) / profile_.stallEveryUs);
    const double begin = firstStallUs_ + k * profile_.stallEveryUs;
    if (us >= begin + profile_.stallUs) return std::nullopt;
    return std::pair{begin, begin + profile_.stallUs};
  }

 private:
  // Small seeds (1, 2, …) spread over the whole state (splitmix64's finaliser): a generator
  // seeded with 1 draws a few tiny numbers first, and a link's first datagrams would be lost.
  static uint64_t mixed(uint64_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return 0.5 * (noise_.bipolarDouble() + 1.0); }
  double spell(double meanUs) { return -meanUs * std::log(1.0 - uniform()); }
  // One kind of busy spell: alternating idle and busy times, drawn as time goes on; the
  // spells that may still hold a datagram are kept.
  struct Spells {
    double share = 0;
    std::vector<std::pair<double, double>> busy;  // [begin, end), rising
    double drawnToUs = -1;                          // the timeline is drawn up to here
  };
  // When a datagram offered at offeredUs finds the medium free: the end of every spell of
  // either kind that holds it (a spell may end inside another).
  double mediumFreeAt(double offeredUs) {
    double at = offeredUs;
    for (bool moved = true; moved;) {
      moved = false;
      for (Spells* spells : {&contention_, &tail_}) {
        if (spells->share <= 0) continue;
        drawSpells(*spells, at, spells == &tail_);
        auto& busy = spells->busy;
        while (!busy.empty() && busy.front().second <= offeredUs) busy.erase(busy.begin());
        for (const auto& [begin, end] : busy) {
          if (begin <= at && at < end) {
            at = end;
            moved = true;
          }
        }
      }
    }
    return at;
  }
  // Draws the spells' timeline past untilUs. Contention spells are exponential: what a datagram
  // offered in one waits is exponential with the same mean. Long spells are Pareto with a shape
  // one higher than the profile's: what a datagram offered in one waits (the rest of a spell
  // met at a random moment) then has the profile's shape and scale.
  void drawSpells(Spells& s, double untilUs, bool pareto) {
    const double share = std::clamp(s.share, 0.0, 0.95);
    const double meanUs = pareto ? tailSpellMeanUs() : std::max(1.0, profile_.contentionMeanUs);
    if (s.drawnToUs < 0) s.drawnToUs = untilUs;
    while (s.drawnToUs <= untilUs) {
      const double idle = spell(meanUs * (1 - share) / share);
      const double busy =
          pareto ? std::min(profile_.tailCapUs,
                            profile_.tailScaleUs * (std::pow(1.0 - uniform(), -1.0 / (profile_.tailShape + 1)) - 1.0))
                 : spell(meanUs);
      const double begin = s.drawnToUs + idle;
      s.busy.emplace_back(begin, begin + busy);
      s.drawnToUs = begin + busy;
    }
  }
  // The mean length of a long spell (the capped Pareto of drawSpells), by its integral.
  double tailSpellMeanUs() const {
    const double a = profile_.tailShape + 1, sc = std::max(1.0, profile_.tailScaleUs);
    const double cap = std::max(profile_.tailCapUs, 1.0);
    // E[min(cap, sc·((1−u)^(−1/a) − 1))] = ∫₀^cap P(X > x) dx, P(X > x) = (1 + x/sc)^(−a).
    return sc / (a - 1) * (1 - std::pow(1 + cap / sc, 1 - a));
  }
  // A datagram that left the first hop at firstUs through the second: behind every datagram that
  // came to it sooner (the recent ones, in the order they came, not the order they were offered).
  double secondHop(double firstUs) {
    if (profile_.secondHopDelayUs <= 0 && profile_.secondHopAirUs <= 0) return firstUs;
    double at = firstUs + profile_.secondHopDelayUs;
    for (const auto& [came, left] : hop_)
      if (came <= firstUs) at = std::max(at, left + profile_.secondHopAirUs);
    hop_[hopNext_] = {firstUs, at};
    hopNext_ = (hopNext_ + 1) % hop_.size();
    return at;
  }
  // A delivery time moved past the stall that holds it.
  double held(double us) const {
    const auto stall = stallAt(us);
    return stall ? stall->second : us;
  }

  WifiLinkProfile profile_;
  XorShift noise_;
  double firstStallUs_ = 0;
  double goodMeanUs_ = 0, badMeanUs_ = 1;
  bool bad_ = false;
  double switchUs_ = -1;  // when the link turns bad (or good) next
  double lastUs_[2] = {0, 0};  // the last delivery of each queue
  double firstOfferUs_ = -1;  // when the first datagram was offered (the step's origin)
  Spells contention_, tail_;
  // The second hop's recent datagrams: when each came to it and when it left.
  std::array<std::pair<double, double>, 64> hop_{};
  std::size_t hopNext_ = 0;
};
