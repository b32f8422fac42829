#pragma once
// ClockKF: a speaker's two-state Kalman filter of clock phase (ms still to correct) and
// frequency (ms of drift per second), with a gate that refuses a single wild reading and follows
// a step once a second reading confirms it. A value type; its owner's thread.

struct ClockKF {
  double phase = 0;          // ms
  double freq = 0;           // ms per second
  double pPP = 25;           // covariance of phase
  double pPF = 0;            // covariance of phase and frequency
  double pFF = 0.01;         // covariance of frequency
  double bigInnovation = 0;  // the last gated innovation, ms
  int bigCount = 0;          // gated readings in a row

  // Advances dt seconds; appliedMs is the correction applied to the speaker meanwhile.
  void predict(double dt, double appliedMs);
  // A phase reading z (ms) of variance r; false when the gate refused it.
  bool updatePhase(double z, double r);
  // A frequency reading z (ms/s) of variance r.
  void updateFreq(double z, double r);
};
