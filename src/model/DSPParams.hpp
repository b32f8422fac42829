#pragma once
// DSPParams: a speaker's voicing values, set and read as a whole. `loud` and `bass` are linear
// gains, `exciter` and `bleed` fractions, `xover` in Hz, `delay` the device's alignment delay in
// ms (signed as stored), `center` the voice-lane amount. Field order is part of the contract
// (plan fingerprints hash fields in order). The defaults are a newly found speaker's voicing.
// Pure value; any thread.
struct DSPParams {
  double loud = 1.0;
  double bass = 0.7;
  double exciter = 0.5;
  double bleed = 0.0;
  double xover = 120.0;
  double delay = 8.0;
  double center = 1.0;

  bool operator==(const DSPParams&) const = default;
};
