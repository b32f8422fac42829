/*
 * Tracks a clock's phase and drift: predict carries both forward and widens their covariance, and
 * the two updates pull them towards a reading by its weight against that covariance.
 */
#include "measure/ClockKF.hpp"

#include <cmath>

void ClockKF::predict(double dt, double appliedMs) {
  phase += freq * dt - appliedMs;
  // The order matters: each line needs the covariances below it as they were before this step.
  pPP += 0.0025 * dt + 2.0 * dt * pPF + dt * dt * pFF;
  pPF += dt * pFF;
  pFF += 9e-6 * dt;
}

bool ClockKF::updatePhase(double z, double r) {
  const double s = pPP + r;
  const double d = z - phase;
  // The gate is five standard deviations: with pPP 25 and r 11, s is 36 and a reading over 30 ms
  // off is held back.
  if (d * d > 25.0 * s) {
    if (bigCount > 0 && std::fabs(d - bigInnovation) < 5.0 * std::sqrt(s)) {
      // A second outlier close to the first is a real step: phase jumps there and its covariance
      // restarts, while freq is kept.
      phase = z;
      pPP = 25;
      pPF = 0;
      bigCount = 0;
      return true;
    }
    bigInnovation = d;
    bigCount = 1;
    return false;
  }
  const double kP = pPP / s, kF = pPF / s;
  phase += kP * d;
  freq += kF * d;
  // Computed aside first, because the later lines still need the old pPF.
  const double npp = (1.0 - kP) * pPP;
  const double npf = (1.0 - kP) * pPF;
  const double nff = pFF - kF * pPF;
  pPP = npp;
  pPF = npf;
  pFF = nff;
  bigCount = 0;
  return true;
}

void ClockKF::updateFreq(double z, double r) {
  const double s = pFF + r;
  if (!(s > 0)) return;
  const double d = z - freq;
  const double kP = pPF / s, kF = pFF / s;
  phase += kP * d;
  freq += kF * d;
  const double npp = pPP - kP * pPF;
  const double npf = (1.0 - kF) * pPF;
  const double nff = (1.0 - kF) * pFF;
  pPP = npp;
  pPF = npf;
  pFF = nff;
}
