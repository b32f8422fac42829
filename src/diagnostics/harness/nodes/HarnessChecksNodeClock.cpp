/*
 * Feeds scripted time exchanges to a NodeClockFit and compares its lock state and predicted offset
 * with the offset the script used. The first checks build the four stamps of an exchange by hand,
 * one exchange a second from host time 1e9 µs, and judge the fit at the end. The abuse check runs
 * seven histories through a Sim, whose clock also drifts, and gathers broken bounds and measured
 * figures in an Abuse. The host times are made up rather than read from a clock, so exchanges must
 * be fed in order and each query time must suit the last one fed.
 */
#include "diagnostics/harness/nodes/HarnessChecksNodeClock.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/clock/ClockFit.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/XorShift.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using ReportText::format;

namespace {

// Times are in µs. The playout value is handed to ingest and plays no part in the stamps; the
// turnaround lies between the node's receive and send stamps and cancels out of the round trip;
// the offset is the 5 s lead the fit has to find.
constexpr double kPlayoutUs = 120000;
constexpr double kTurnaroundUs = 50;
constexpr double kOffsetUs = 5'000'000;

// Exchange i of a scripted series: the request leaves at t0 = 1e9 + i s, takes up µs to the
// node, whose clock leads by offset; the node answers 50 µs later and the reply takes down µs.
double exchangeT0(int i) { return 1'000'000'000.0 + double(i) * 1'000'000.0; }

// The receive and send stamps carry the offset, as they come from the node's clock. The symmetric
// estimate ((recv - t0) + (send - t3)) / 2 gives offset + (up - down) / 2: right when the legs are
// equal, off by half their difference when not.
void exchange(NodeClockFit& fit, int i, double up, double down, double offset) {
  const double t0 = exchangeT0(i);
  const double recv = t0 + up + offset;
  fit.ingest(t0, t0 + up + kTurnaroundUs + down, recv, recv + kTurnaroundUs, kPlayoutUs);
}

// Both ends count: 0 to 9 is ten exchanges. A following call goes on from the next index, or host
// time would run backwards.
void steady(NodeClockFit& fit, int from, int to, double up, double down, double offset) {
  for (int i = from; i <= to; ++i) exchange(fit, i, up, down, offset);
}

// The prediction at a host time, 0 when the fit predicts nothing.
double pred(const NodeClockFit& fit, double atHostUs) { return fit.predictOffset(atHostUs).value_or(0.0); }

}  // namespace

// The exchanges leave at 0 to 9 s; the lock is asked for 1 s after the last and the offset 3 s
// after it. A fit without a prediction gives 0 through pred and so misses by the whole 5 s.
Outcome clockConstantOffset() {
  NodeClockFit fit;
  steady(fit, 0, 9, 2000, 2000, kOffsetUs);
  const double err = pred(fit, 1'012'000'000) - kOffsetUs;
  const bool lock = fit.locked(1'010'000'000);
  return {lock && std::fabs(err) < 100,
          format("err %.1f µs (<100), locked %d", err, fit.locked(1'010'000'000) ? 1 : 0), {}};
}

// The lead grows by 30 µs a second, so after 90 s it is 5 000 000 + 2 700 µs. The last exchange
// leaves at 59 s, so the fit must carry the slope 31 s ahead; holding the last value would be 930
// µs off.
Outcome clockDrift() {
  NodeClockFit fit;
  for (int i = 0; i <= 59; ++i) {
    exchange(fit, i, 2000, 2000, kOffsetUs + 0.00003 * (exchangeT0(i) - 1'000'000'000.0));
  }
  const double err = pred(fit, 1'090'000'000) - 5'002'700;
  return {std::fabs(err) < 100, format("extrapolated err %.1f µs (<100)", err), {}};
}

// The three functions share ownership of one fit, which lives as long as one of them does; copies
// of the port therefore still speak to the same fit.
ClockFitPort freshClockFit() {
  const auto fit = std::make_shared<NodeClockFit>();
  return {[fit](double t0, double t3, double recv, double send, double playout) {
            return fit->ingest(t0, t3, recv, send, playout);
          },
          [fit](double at) { return fit->predictOffset(at); }, [fit] { return fit->rejected(); }};
}

Outcome clockOutlierGate() { return clockOutlierGateWith(freshClockFit()); }

// The rejections are compared with exactly 3, so the fit must come without earlier ones, and none
// of the eight steady exchanges may be rejected either. Those come first to show the fit a 4 000
// µs round trip before the long ones arrive.
Outcome clockOutlierGateWith(const ClockFitPort& fit) {
  for (int i = 0; i <= 7; ++i) {
    const double t0 = exchangeT0(i);
    const double recv = t0 + 2000 + kOffsetUs;
    fit.ingest(t0, t0 + 2000 + kTurnaroundUs + 2000, recv, recv + kTurnaroundUs, kPlayoutUs);
  }
  // Round trips of 50 000 µs whose symmetric estimate would read 5 043 000.
  for (int i = 8; i <= 10; ++i) {
    const double t0 = exchangeT0(i);
    // The stamps give (5 068 000 + 5 018 000) / 2 = 5 043 000, which is 43 000 µs too high, far
    // past the bound of 100 µs if such samples were let in.
    const double recv = t0 + 5'068'000;
    fit.ingest(t0, t0 + 50'050, recv, recv + kTurnaroundUs, kPlayoutUs);
  }
  const std::optional<double> p = fit.predictOffset(1'012'000'000);
  const int64_t rej = fit.rejected();
  const double err = p.value_or(0.0) - kOffsetUs;
  return {rej == 3 && p && std::fabs(err) < 100, format("rejected %d (=3), err %.1f µs", rej, err), {}};
}

// The two series differ in the offset alone. A line drawn through both would miss the new value by
// far more than 100 µs, so a pass needs the first ten samples to have lost their say within ten
// exchanges.
Outcome clockRebootHeals() {
  NodeClockFit fit;
  steady(fit, 0, 9, 2000, 2000, kOffsetUs);
  steady(fit, 10, 19, 2000, 2000, 9'000'000);  // the node clock jumps by 4 s
  const double err = pred(fit, 1'022'000'000) - 9'000'000;
  const bool lock = fit.locked(1'020'000'000);
  return {lock && std::fabs(err) < 100, format("post-jump err %.1f µs (<100)", err), {}};
}

// The legs stay equal, so the offset estimate holds throughout and the lock is the real test: at 1
// 040 s the last short exchange, sent at 1 009 s, is 31 s old, past the age at which the fit
// unlocks. The lock thus shows that the longer round trips were taken in.
Outcome clockRouteChangeHeals() {
  NodeClockFit fit;
  steady(fit, 0, 9, 2000, 2000, kOffsetUs);
  steady(fit, 10, 39, 4500, 4500, kOffsetUs);  // a 9 000 µs round trip, beyond the old window
  const double err = pred(fit, 1'042'000'000) - kOffsetUs;
  const bool lock = fit.locked(1'040'000'000);
  return {lock && std::fabs(err) < 200,
          format("post-roam err %.1f µs (<200), floor %.0f µs", err, fit.rttFloorUs()), {}};
}

// Six samples must give no coefficients yet, thirty must. The line a + b × (at - x0), worked out
// here as a receiver of the coefficients would, has to agree with predictOffset to 1 µs, 16 s past
// the last exchange.
Outcome clockWarmCoeffs() {
  NodeClockFit fit;
  steady(fit, 0, 5, 2000, 2000, kOffsetUs);
  const bool c1Absent = !fit.coeffs().has_value();
  for (int i = 6; i <= 29; ++i) {
    exchange(fit, i, 2000, 2000, kOffsetUs + 0.00002 * (exchangeT0(i) - 1'000'000'000.0));
  }
  bool roundTrip = false;
  if (const auto c2 = fit.coeffs()) {
    constexpr double at = 1'045'000'000;
    const double v = c2->a + c2->b * (at - c2->x0);
    // A missing prediction becomes NaN, and a comparison with NaN is false, so the check fails
    // instead of comparing with a made-up number.
    roundTrip = std::fabs(v - fit.predictOffset(at).value_or(std::nan(""))) < 1.0;
  }
  return {c1Absent && roundTrip,
          format("nil below 8: %@, round-trip %@", c1Absent ? "yes" : "NO", roundTrip ? "exact" : "MISMATCH"), {}};
}

// Legs of 5 000 and 1 000 µs put the estimate (5 000 - 1 000) / 2 = 2 000 µs too high, which the
// four stamps cannot reveal. The check wants that very bias, not a corrected offset.
Outcome clockAsymmetryBound() {
  NodeClockFit fit;
  steady(fit, 0, 9, 5000, 1000, kOffsetUs);
  const double p = pred(fit, 1'012'000'000);
  return {std::fabs(p - 5'002'000) < 100,
          format("bias %.1f µs (= (up\u2212down)/2 = 2000)", p - kOffsetUs), {}};
}

namespace {

// A node whose clock leads the host's by offset0 + ppm × t, answering time requests over a path
// of floorUs each way; a request may be held on its way out (jitter) or never answered.
struct Sim {
  NodeClockFit fit;
  XorShift rng;
  double floorUs = 2000;
  double offset0 = 5'000'000;
  double ppm = 2e-05;

  // The fixed seed repeats the same draws on every run, so a broken bound shows again. Each
  // scenario makes its own Sim and starts from this seed.
  Sim() { rng.s = 0x5EEDBADF1FEull; }

  // A uniform draw in [0, 1).
  double draw() { return double(rng.step() >> 11) * 0x1.0p-53; }

  // No hold value means no answer: time goes on and nothing is fed. A hold q delays the outbound
  // leg alone, so the stamps read q / 2 too high: 15 000 µs of hold gives 7 500 µs of error and a
  // round trip of 19 000 µs on the 2 000 µs floor.
  void step(double t, std::optional<double> holdQ) {
    if (!holdQ) return;
    const double q = *holdQ;
    const double recv = t + floorUs + q;
    const double nodeRecv = recv + offset0 + ppm * recv;
    fit.ingest(t, t + 2 * floorUs + q + kTurnaroundUs, nodeRecv, nodeRecv + kTurnaroundUs, kPlayoutUs);
  }

  // Compares with the true lead at the same host time, drift included. Without a prediction there
  // is no bias to give, and raiseMax then leaves its maximum as it was.
  std::optional<double> bias(double t) const {
    const auto p = fit.predictOffset(t);
    if (!p) return std::nullopt;
    return std::fabs(*p - (offset0 + ppm * t));
  }
};

// The simulated histories start at host time 0. The lock is read 1 µs after request i leaves, the
// bias halfway to the next request.
double hostTime(int i) { return double(i) * 1'000'000.0; }
bool lockedAfter(const Sim& sim, int i) { return sim.fit.locked(hostTime(i) + 1); }
std::optional<double> biasAfter(const Sim& sim, int i) { return sim.bias(hostTime(i) + 500'000); }
void raiseMax(double& maximum, std::optional<double> value) {
  if (value && *value > maximum) maximum = *value;
}
// Both ends belong to the range. The scenarios use -1 for something that did not happen, which
// lies below the lower ends used here and so fails.
bool within(int value, int lo, int hi) { return value >= lo && value <= hi; }

struct Abuse {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  void fail(std::string label) { failures.push_back(std::move(label)); }
};

// Drift without holds or losses. The first lock must come by exchange 8, the ninth fed; the bias
// counts from 15 s on.
void clean(Abuse& out) {
  Sim sim;
  int firstLocked = -1;
  double maxBias = 0;
  for (int i = 0; i < 120; ++i) {
    sim.step(hostTime(i), 0.0);
    if (firstLocked < 0 && lockedAfter(sim, i)) firstLocked = i;
    if (i >= 15) raiseMax(maxBias, biasAfter(sim, i));
  }
  if (!within(firstLocked, 0, 8)) out.fail("clean: locked at " + std::to_string(firstLocked) + " s");
  if (maxBias >= 100) out.fail(format("clean: bias %.0f µs", maxBias));
  out.notes.push_back(format("clean lock %d s bias %.0f µs", firstLocked, maxBias));
}

// A hold of 15 ms puts one estimate 7 500 µs out, and averaging all of them would leave about 3
// 750 µs. The bound of 3 000 µs therefore needs a fit that favours the short round trips, and it
// must do so without losing its lock from 60 s on.
void jitter15(Abuse& out) {
  Sim sim;
  int accepted = 0, unlocked = 0;
  double maxBias = 0;
  for (int i = 0; i < 600; ++i) {
    const std::size_t before = sim.fit.samples().size();
    sim.step(hostTime(i), sim.draw() * 15000);
    if (sim.fit.samples().size() > before) ++accepted;
    if (i >= 60) {
      if (!lockedAfter(sim, i)) ++unlocked;
      raiseMax(maxBias, biasAfter(sim, i));
    }
  }
  if (unlocked >= 1) out.fail("jitter 15 ms: unlocked " + std::to_string(unlocked) + " s of 540");
  if (maxBias >= 3000) out.fail(format("jitter 15 ms: bias %.0f µs", maxBias));
  out.notes.push_back(format("jitter15 accepted %d/600 unlocked %d s bias %.0f µs", accepted, unlocked, maxBias));
}

// Here losing the lock is the right answer. For 300 s the holds reach 120 ms, up to 60 000 µs of
// error, so the fit must be unlocked for at least 150 s and stay under 15 000 µs while it reports
// a lock.
void jitter120(Abuse& out) {
  Sim sim;
  int unlocked = 0, relock = -1;
  double lockedBias = 0;
  for (int i = 0; i < 420; ++i) {
    const bool jittery = i >= 60 && i <= 359;
    sim.step(hostTime(i), jittery ? sim.draw() * 120000 : 0.0);
    const bool lock = lockedAfter(sim, i);
    if (jittery) {
      if (!lock) ++unlocked;
      else raiseMax(lockedBias, biasAfter(sim, i));
    }
    if (i >= 360 && relock < 0 && lock) relock = i - 360;
  }
  if (unlocked <= 149) {
    out.fail("jitter 120 ms: unlocked only " + std::to_string(unlocked) + " of 300 s (a fiction of lock)");
  }
  if (lockedBias >= 15000) out.fail(format("jitter 120 ms: locked with %.0f µs of bias", lockedBias));
  if (!within(relock, 0, 30)) out.fail("jitter 120 ms: re-locked at " + std::to_string(relock) + " s");
  out.notes.push_back(
      format("jitter120 unlocked %d/300 s, locked-bias %.0f µs, relock %d s", unlocked, lockedBias, relock));
}

// Every tenth request, the very first included, is held for 400 ms, which taken at face value
// reads 200 000 µs too high. The nine prompt ones in between have to keep the fit locked and
// within 100 µs.
void stall(Abuse& out) {
  Sim sim;
  int unlocked = 0;
  double maxBias = 0;
  for (int i = 0; i < 300; ++i) {
    sim.step(hostTime(i), i % 10 == 0 ? 400000.0 : 0.0);
    if (i >= 30) {
      if (!lockedAfter(sim, i)) ++unlocked;
      raiseMax(maxBias, biasAfter(sim, i));
    }
  }
  if (unlocked >= 1) out.fail("stall: unlocked " + std::to_string(unlocked) + " s");
  if (maxBias >= 100) out.fail(format("stall: bias %.0f µs", maxBias));
  out.notes.push_back(
      format("stall unlocked %d s bias %.0f µs rejected %d", unlocked, maxBias, sim.fit.rejected()));
}

// Requests 60 to 129 get no answer, so the newest sample left at 59 s. It is 30 s old at 89 s, or
// 29 counted from the start of the silence, which the accepted range surrounds.
void deaf(Abuse& out) {
  Sim sim;
  int firstUnlock = -1, relock = -1;
  double maxBias = 0;
  for (int i = 0; i < 200; ++i) {
    const bool silent = i >= 60 && i <= 129;
    sim.step(hostTime(i), silent ? std::nullopt : std::optional<double>(0.0));
    const bool lock = lockedAfter(sim, i);
    if (silent && firstUnlock < 0 && !lock) firstUnlock = i - 60;
    if (i >= 130 && relock < 0 && lock) relock = i - 130;
    if (i >= 131) raiseMax(maxBias, biasAfter(sim, i));
  }
  // Of the 200 requests 130 are answered, and at least 64 of their samples must still be held at
  // the end.
  const int window = int(sim.fit.samples().size());
  // The fit counts as unlocked once its last sample is 30 s old; the first unlock may come a
  // little early, never late.
  if (!within(firstUnlock, 28, 30)) {
    out.fail("deaf: unlocked at " + std::to_string(firstUnlock) + " s (want 28…30)");
  }
  if (!within(relock, 0, 4)) out.fail("deaf: re-locked at " + std::to_string(relock) + " s (want ≤ 4)");
  if (maxBias >= 100) out.fail(format("deaf: bias after %.0f µs", maxBias));
  if (window <= 63) out.fail("deaf: window dropped to " + std::to_string(window));
  out.notes.push_back(
      format("deaf unlock %d s relock %d s bias %.0f µs window %d", firstUnlock, relock, maxBias, window));
}

// The round trip grows from 4 000 to 14 000 µs with equal legs, so the estimate stays right while
// the fit adapts. biasedUntil keeps the last second with 100 µs of bias or more, -1 if there was
// none, hence the + 1 in the note.
void roam(Abuse& out) {
  Sim sim;
  int unlocked = 0, biasedUntil = -1;
  for (int i = 0; i < 200; ++i) {
    if (i == 60) sim.floorUs = 7000;  // each leg 5 ms longer
    sim.step(hostTime(i), 0.0);
    if (i >= 60) {
      if (!lockedAfter(sim, i)) ++unlocked;
      if (const auto b = biasAfter(sim, i); b && *b >= 100) biasedUntil = i - 60;
    }
  }
  if (unlocked >= 1) out.fail("roam: unlocked " + std::to_string(unlocked) + " s");
  if (biasedUntil >= 21) out.fail("roam: biased until " + std::to_string(biasedUntil) + " s after");
  out.notes.push_back(format("roam unlocked %d s, unbiased after %d s, floor %.0f", unlocked, biasedUntil + 1,
                             sim.fit.rttFloorUs()));
}

void jitteryRoam(Abuse& out) {
  Sim sim;
  int relock = -1, unlocked = 0;
  double maxBias = 0;
  for (int i = 0; i < 300; ++i) {
    const double hold = sim.draw() * 15000;
    if (i == 60) sim.floorUs = 7000;
    sim.step(hostTime(i), hold);
    const bool lock = lockedAfter(sim, i);
    // relock counts from the move at 60 s, so relock + 60 is the exchange that locked, and judging
    // starts with the next. A lock counts once the floor reads 12 000 µs, far above the old path's
    // 4 000 and near the new 14 000; before that it may still rest on the old path.
    if (relock >= 0 && i > relock + 60) {
      if (!lock) ++unlocked;
      raiseMax(maxBias, biasAfter(sim, i));
    } else if (i >= 60 && relock < 0 && lock && sim.fit.rttFloorUs() >= 12000) {
      relock = i - 60;
    }
  }
  if (!within(relock, 0, 90)) {
    out.fail("jittery roam: re-locked on the new floor at " + std::to_string(relock) + " s");
  }
  if (unlocked >= 1) out.fail("jittery roam: unlocked " + std::to_string(unlocked) + " s after");
  if (maxBias >= 3000) out.fail(format("jittery roam: bias %.0f µs after", maxBias));
  out.notes.push_back(
      format("jittery roam relock %d s, unlocked after %d s, bias %.0f µs", relock, unlocked, maxBias));
}

}  // namespace

// The scenarios run on after a failure, so one report names every broken bound. A pass reports the
// measured figures instead.
Outcome clockFitAbuse() {
  Abuse out;
  clean(out);
  jitter15(out);
  jitter120(out);
  stall(out);
  deaf(out);
  roam(out);
  jitteryRoam(out);
  const bool pass = out.failures.empty();
  return {pass, HarnessText::failures(pass ? out.notes : out.failures), {}};
}

}  // namespace HarnessChecks
