// The check table of the harness self-test: one row per check in report order (H16 after H19,
// H24 after H26, H50 before H49, ...). A row names its check's function; each group of checks
// lives in its own HarnessChecks*.cpp.
#include "diagnostics/harness/nodes/HarnessChecksArrivalCeiling.hpp"
#include "diagnostics/harness/app/HarnessChecksCompanion.hpp"
#include "diagnostics/harness/audio/HarnessChecksDelegated.hpp"
#include "diagnostics/harness/nodes/HarnessChecksDeliveryHoles.hpp"
#include "diagnostics/harness/audio/HarnessChecksDemo.hpp"
#include "diagnostics/harness/app/HarnessChecksEventLog.hpp"
#include "diagnostics/harness/app/HarnessChecksFace.hpp"
#include "diagnostics/harness/nodes/HarnessChecksGrades.hpp"
#include "diagnostics/harness/app/HarnessChecksHousehold.hpp"
#include "diagnostics/harness/nodes/HarnessChecksJitterMargin.hpp"
#include "diagnostics/harness/audio/HarnessChecksLayoutLaw.hpp"
#include "diagnostics/harness/app/HarnessChecksLifecycle.hpp"
#include "diagnostics/harness/nodes/HarnessChecksLinkAdmission.hpp"
#include "diagnostics/harness/audio/HarnessChecksLoudness.hpp"
#include "diagnostics/harness/nodes/HarnessChecksNodeClock.hpp"
#include "diagnostics/harness/nodes/HarnessChecksNodeHello.hpp"
#include "diagnostics/harness/nodes/HarnessChecksNodeList.hpp"
#include "diagnostics/harness/app/HarnessChecksPermissions.hpp"
#include "diagnostics/harness/app/HarnessChecksPhoneCal.hpp"
#include "diagnostics/harness/nodes/HarnessChecksRoomHealth.hpp"
#include "diagnostics/harness/nodes/HarnessChecksSender.hpp"
#include "diagnostics/harness/audio/HarnessChecksSeparation.hpp"
#include "diagnostics/harness/app/HarnessChecksSetup.hpp"
#include "diagnostics/harness/nodes/HarnessChecksSigning.hpp"
#include "diagnostics/harness/nodes/HarnessChecksSlotMap.hpp"
#include "diagnostics/harness/app/HarnessChecksTapInstaller.hpp"
#include "diagnostics/harness/audio/HarnessChecksTapLayout.hpp"
#include "diagnostics/harness/nodes/HarnessChecksZoneEntry.hpp"
#include "diagnostics/harness/nodes/HarnessChecksZoneLaws.hpp"
#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessSelfTest {

// Gives the harness its checks as data: a row holds a number, a label and the function to call.
// Calling this runs no check; it only hands out the functions. The position in the list decides
// the order and the number is just a name, so the two must not be mixed up: index 15 holds check
// 17 and index 64 holds check 70. To find a check by number, search the rows. The numbers run from
// 1 to 77 without 69, which makes 76 rows, so the highest number is not the row count either.
const std::vector<Check>& checks() {
  // Built once, on the first call, and shared by all later ones; the language makes that first
  // construction thread-safe. Being local, it does not depend on the order in which other files
  // set up their globals. A new check needs its header included above and a row at the place where
  // it should be reported, with a number no other row uses, since nothing here detects a
  // duplicate. Words in labels such as "armed", "printed" or "off by default" are plain text: a
  // row has no field that switches a check on or off.
  static const std::vector<Check> table = {
      {1, "BS.1770 sine anchor", HarnessChecks::sineAnchor},
      {2, "loudness gating", HarnessChecks::loudnessGating},
      {3, "loudness-match gate", HarnessChecks::loudnessMatch},
      {4, "corpus determinism", HarnessChecks::corpusDeterminism},
      {5, "simulator identity", HarnessChecks::simulatorIdentity},
      {6, "Δkurt_PI monotone", HarnessChecks::kurtosisMonotone},
      {7, "DLD image collapse", HarnessChecks::imageCollapse},
      {8, "extraction selectivity", HarnessChecks::extractionSelectivity},
      {9, "golden render bands", HarnessChecks::goldenRenderBands},
      {10, "separation selectivity", HarnessChecks::separationSelectivity},
      {11, "ABX power table", HarnessChecks::abxPowerTable},
      {12, "conservation & pressure equivalence", HarnessChecks::conservation},
      {13, "Gerzon vectors (B23)", HarnessChecks::gerzonPans},
      {14, "cue/nonlin/colouration (B23)", HarnessChecks::cueMetrics},
      {15, "diffusion ring bound (B23)", HarnessChecks::diffusionRing},
      {17, "additive law (no lane changes on add)", HarnessChecks::additiveLaw},
      {18, "no-centre array keeps the voice (B31)", HarnessChecks::noCentreVoice},
      {19, "morph continuity on odd topologies (additive)", HarnessChecks::morphContinuity},
      {16, "BNNS inference spike (B29)", HarnessChecks::inferenceSpike},
      {20, "node clock: constant offset", HarnessChecks::clockConstantOffset},
      {21, "node clock: 30 ppm drift", HarnessChecks::clockDrift},
      {22, "node clock: outlier rtt gate", HarnessChecks::clockOutlierGate},
      {23, "node clock: reboot heals", HarnessChecks::clockRebootHeals},
      {25, "node clock: route change heals", HarnessChecks::clockRouteChangeHeals},
      {26, "node clock: warm coeffs", HarnessChecks::clockWarmCoeffs},
      {24, "node clock: asymmetry bound", HarnessChecks::clockAsymmetryBound},
      {27, "plural plumbing: node list", HarnessChecks::nodeList},
      {28, "phase 1a: port/negotiation", HarnessChecks::portNegotiation},
      {29, "phase 1a: link admission", HarnessChecks::linkAdmission},
      {30, "phase 1b: slot map, node keys, stage", HarnessChecks::slotMapKeysStage},
      {31, "phase 1b: signing", HarnessChecks::signing},
      {32, "phase 1b: grades", HarnessChecks::grades},
      {33, "phase 1b: hello/forget", HarnessChecks::nodeHelloForget},
      {34, "phase3: sender pacing", HarnessChecks::senderPacing},
      {35, "phase3: mid-film rule", HarnessChecks::midFilmRule},
      {36, "phase3: sleep vs lost", HarnessChecks::sleepVersusLost},
      {37, "phase3: lock hysteresis", HarnessChecks::lockHysteresis},
      {38, "phase3: events log", HarnessChecks::eventsLog},
      {39, "phase4: face snapshot", HarnessChecks::faceSnapshot},
      {40, "phase4: art cap", HarnessChecks::faceArtCap},
      {41, "phase4: beacon + assets", HarnessChecks::faceBeaconAssets},
      {42, "phase5: zone entry + bound", HarnessChecks::zoneEntryBound},
      {43, "phase5: zone grade + laws", HarnessChecks::zoneGradeLaws},
      {44, "phase5: alignment identity", HarnessChecks::alignmentIdentity},
      {45, "phase3: sender hub slots", HarnessChecks::senderHubSlots},
      {46, "phase3: jitter margin", HarnessChecks::jitterMargin},
      {47, "phase6: clock fit abuse", HarnessChecks::clockFitAbuse},
      {48, "delivery holes + reconnect gate", HarnessChecks::deliveryHoles},
      {50, "household: sleep/wake, audio restart, orphan, single instance", HarnessChecks::householdRules},
      {49, "room health 30-min model", HarnessChecks::roomHealthModel},
      {51, "companion update channel manifest", HarnessChecks::companionManifest},
      {52, "wave timeline art accent", HarnessChecks::artAccent},
      {53, "busy-host margin watch", HarnessChecks::busyWatch},
      {54, "phone-mic calibration: offset law + buffer analysis", HarnessChecks::phoneCalibration},
      {58, "mac app updater", HarnessChecks::appUpdater},
      {59, "crash reports (pure)", HarnessChecks::crashReports},
      {56, "permission choreography", HarnessChecks::permissionChoreography},
      {57, "install wizard demo programme", HarnessChecks::demoProgramme},
      {55, "one-click tap install", HarnessChecks::tapInstall},
      {61, "tap layout: map, tags, badge, choice", HarnessChecks::tapLayout},
      {60, "node-arrival ceiling follows the chirp margin", HarnessChecks::nodeArrivalCeiling},
      {62, "separation metric set (step 1)", HarnessChecks::separationMetricSet},
      {63, "scene bus (read-only, step 1)", HarnessChecks::sceneBus},
      {64, "B31 A/B (expander outside the loop)", HarnessChecks::expanderOutsideLoop},
      {70, "sector lanes (part 1, off by default)", HarnessChecks::sectorLanes},
      {65, "G-REG goldens (armed)", HarnessChecks::goldenLanes},
      {66, "G-ID plan fingerprint (armed)", HarnessChecks::planFingerprint},
      {67, "H-add baseline (printed)", HarnessChecks::additivityBaseline},
      {68, "G-POS/G-DIR baseline (printed)", HarnessChecks::pointingBaseline},
      {71, "layout renderer (part 2, off by default)", HarnessChecks::layoutRenderer},
      {72, "layout renderer step 5 (decorrelator, floor, pair)", HarnessChecks::diffuseStage},
      {73, "engage/disengage crossfade", HarnessChecks::engageCrossfade},
      {74, "rebrand migration (once)", HarnessChecks::settingsMigration},
      {75, "exact-name finders", HarnessChecks::exactNameFinders},
      {76, "audio restart resets the AirPlay registrations", HarnessChecks::audioRestartResetsAirPlay},
      {77, "Setup is three steps and nothing else", HarnessChecks::setupThreeSteps},
  };
  // Returned by reference, without a copy. The table lives until the program ends and is const, so
  // callers may keep references to its rows.
  return table;
}

}  // namespace HarnessSelfTest
