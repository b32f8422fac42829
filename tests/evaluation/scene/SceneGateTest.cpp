/*
 * Plants known faults in hand-made snapshots and checks that the audit, the range checks and the
 * JSON checks report exactly those faults, then runs the complete harness case and compares its
 * verdict text. The audit and range checks write into accumulators owned by the caller, so results
 * from successive calls add up unless they are cleared.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/scene/SceneEval.hpp"

namespace {

// Sets the hop alone; the other fields keep their defaults, so each test plants the values it
// needs.
SceneSnapshot hopSnap(int hop) {
  SceneSnapshot s;
  s.hop = hop;
  return s;
}

TEST(SceneEval, AuditReportsCountAndFirstHopBreak) {
  std::vector<std::string> failures;
  int64_t nonFinite = 0;
  SceneEval::Snapshots hardLeft;
  for (int k = 1; k <= 561; ++k) hardLeft.push_back(hopSnap(k));
  // 144000 samples make 562 hops, so the single missing snapshot is the fault to be found.
  SceneEval::audit(hardLeft, "hard-left", 144000, failures, nonFinite);
  EXPECT_EQ(failures, std::vector<std::string>{"hard-left: 561 snapshots for 562 hops"});

  failures.clear();
  SceneEval::Snapshots broken{hopSnap(1), hopSnap(3), hopSnap(7), hopSnap(4)};
  broken[2].thetaMean = NAN;
  broken[3].pi[5] = INFINITY;
  // 4 * 256 samples keep the snapshot count right, which isolates the hop check. Call 3 is out of
  // step too, but just the first break is reported, while non-finite values are still counted in
  // the snapshots after it.
  SceneEval::audit(broken, "x", 4 * 256, failures, nonFinite);
  EXPECT_EQ(failures, std::vector<std::string>{"x: hop counter 3 at call 2"});
  EXPECT_EQ(nonFinite, 2);
}

TEST(SceneEval, FloorsCountAndSortViolations) {
  SceneEval::Snapshots snaps{hopSnap(1), hopSnap(2)};
  snaps[0].energy[0] = -1;
  snaps[0].energy[1] = -2;
  snaps[1].energy[4] = -3;
  snaps[1].pi[2] = 1.5f;  // also breaks the gate rule: diffuseGated must then be +0 (it is)
  snaps[1].icMean = NAN;
  SceneEval::Floors fl;
  SceneEval::floors(snaps, fl);
  EXPECT_EQ(fl.snapshots, 2);
  // 76 is 2 snapshots times 38 bands. The three negative energies span both snapshots yet share
  // one entry, and they do not count as band hops with energy.
  EXPECT_EQ(fl.bandHops, 76);
  EXPECT_EQ(fl.energyHops, 0);
  EXPECT_EQ(SceneEval::floorEntries(fl),
            (std::vector<std::string>{"energy < 0 in 3", "icMean outside [0, 1] in 1", "|PI| > 1 in 1"}));
}

TEST(SceneGate, HarnessCasePasses) {
  const auto [pass, detail] = SceneEval::harnessCase();
  EXPECT_TRUE(pass) << detail;
  const std::string head = std::string("38 bands; read-only fingerprint check: 12/12 lanes equal the ") +
                           SceneEval::goldenLabel +
                           " fingerprints with statistics on (last snapshot hop 562) and 12/12 off; constants-free: "
                           "lanes with statistics on, off and toggled (8 toggles) bit-identical; withdraw / hold: nil "
                           "on 60/60 off hops and the first 38 hops after resume, a fresh snapshot again from hop 199; ";
  // The head and one later phrase are compared; other text in the detail can vary without failing
  // the test.
  EXPECT_EQ(detail.substr(0, head.size()), head) << detail;
  EXPECT_NE(detail.find("/state.scene serialises (live, silent with null summaries, hand-built NaN)"),
            std::string::npos);
  RecordProperty("detail", detail);
}

}  // namespace

TEST(SceneEval, StateSceneChecks) {
  // A playing snapshot with energy and summaries; a silent one.
  SceneSnapshot live = hopSnap(562);
  live.energy.fill(0.5f);
  live.ic.fill(0.8f);
  live.thetaMean = -12.5f;
  live.thetaBands = 20;
  live.icMean = 0.8f;
  // A snapshot left at its defaults must already read as silence, with null summaries and no valid
  // band.
  const SceneSnapshot silent = hopSnap(562);
  EXPECT_TRUE(SceneEval::stateSceneFailures({live}, {silent}).empty());
  EXPECT_TRUE(SceneEval::stateSceneFailures({}, {}).empty());

  // A "silent" snapshot that still carries energy and summaries.
  EXPECT_EQ(SceneEval::stateSceneFailures({}, {live}),
            std::vector<std::string>{"/state.scene: a silent snapshot must read thetaMean/icMean null and no band valid"});
  // An infinite centre frequency is a value JSON cannot hold; it reads as null, not as a number.
  SceneSnapshot odd = live;
  odd.centreHz[3] = INFINITY;
  EXPECT_TRUE(SceneEval::stateSceneFailures({odd}, {silent}).empty());
  EXPECT_TRUE(stateObject(odd)["bands"]["centreHz"][3].is_null());
}
