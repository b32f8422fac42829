#pragma once
// diagnostics/harness/nodes: the harness checks of the network nodes: clock fit, node list and
// hello, slots, signing, grades, link admission, zones, jitter margin, the senders and their
// hub, delivery holes, room health and the arrival ceiling.
//
// The harness checks of the node-clock fit: scripted time-sync round trips fed to a fresh
// NodeClockFit per check, exactly as a sender feeds its time replies, against known answers
// (H20 constant offset, H21 30 ppm drift, H22 outlier round trips, H23 an offset jump after a
// reboot, H25 a longer path, H26 the hand-over coefficients, H24 the bias of an asymmetric
// path), and the abuse check (H47): seven simulated histories of jitter, stalls, silence and
// path changes that bound how fast the fit locks, how far it strays and how fast it locks
// again. Main thread (the harness run); each check owns its fits and touches nothing shared.
#include <cstdint>
#include <functional>
#include <optional>

#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H20 "node clock: constant offset".
HarnessSelfTest::Outcome clockConstantOffset();
// H21 "node clock: 30 ppm drift".
HarnessSelfTest::Outcome clockDrift();
// H22 "node clock: outlier rtt gate": clockOutlierGateWith(freshClockFit()).
HarnessSelfTest::Outcome clockOutlierGate();
// The fit H22 feeds, as NodeClockFit's ingest, predictOffset and rejected.
struct ClockFitPort {
  std::function<bool(double t0Us, double t3Us, double recvUs, double sendUs, double playoutUs)> ingest;
  std::function<std::optional<double>(double atHostUs)> predictOffset;
  std::function<int64_t()> rejected;
};
// A port onto a fresh NodeClockFit that the port keeps.
ClockFitPort freshClockFit();
// H22 over a given fresh fit: eight steady round trips of 4 000 µs, then three of 50 000 µs; the
// three must be rejected and the offset still predicted within 100 µs.
HarnessSelfTest::Outcome clockOutlierGateWith(const ClockFitPort& fit);
// H23 "node clock: reboot heals".
HarnessSelfTest::Outcome clockRebootHeals();
// H25 "node clock: route change heals".
HarnessSelfTest::Outcome clockRouteChangeHeals();
// H26 "node clock: warm coeffs".
HarnessSelfTest::Outcome clockWarmCoeffs();
// H24 "node clock: asymmetry bound".
HarnessSelfTest::Outcome clockAsymmetryBound();
// H47 "phase6: clock fit abuse".
HarnessSelfTest::Outcome clockFitAbuse();

}  // namespace HarnessChecks
