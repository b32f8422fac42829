/*
 * Gives the checks one common signature, so that a caller can pair each of them with a number and
 * a title and run them one after another. Nothing comes back as a return value: the verdict and
 * the measured figures reach the caller through the Report passed by reference. The number is the
 * caller's argument, so the order of the declarations here fixes no numbering. A definition whose
 * parameters drift from its declaration becomes a separate overload, and the caller then fails to
 * link.
 */
#pragma once
// The render-core self-test's checks, one function each: every function builds its fixture,
// renders or drives its kernel, and appends exactly one line to the report through
// Report::check with the number and title it is given.
//
// Threads: the self-test's caller.
#include <string>

#include "diagnostics/rendercore/RealEngineFixtures.hpp"

namespace RealEngineChecks {

using Report = RealEngineFixtures::Report;

void roleMath(Report& r, int number, const std::string& title);
void delayLineImpulse(Report& r, int number, const std::string& title);
void trimMinus6(Report& r, int number, const std::string& title);
// Passes on exactly zero output over the whole run, so a fade-out or a faint residue in the first
// block already fails it.
void audibleGate(Report& r, int number, const std::string& title);
void channelMap(Report& r, int number, const std::string& title);
void roomEQ(Report& r, int number, const std::string& title);
void volumeMakeup(Report& r, int number, const std::string& title);
void compOffUnity(Report& r, int number, const std::string& title);
// Reads the fields of a freshly built plan and renders nothing.
void separationPlumbing(Report& r, int number, const std::string& title);

void crossoverSum(Report& r, int number, const std::string& title);
void exciterContract(Report& r, int number, const std::string& title);
void centreSubFullSeparation(Report& r, int number, const std::string& title);
// Compares an L speaker beside a SUB device with the same speaker alone: the first must give up
// its 40 Hz, the second must keep it.
void arrayBassManagement(Report& r, int number, const std::string& title);
void truePeakLimiter(Report& r, int number, const std::string& title);
void glitchFreeDelay(Report& r, int number, const std::string& title);
void capabilityProtection(Report& r, int number, const std::string& title);
void heightCue(Report& r, int number, const std::string& title);
void excursionHighPass(Report& r, int number, const std::string& title);

void adaptiveDRC(Report& r, int number, const std::string& title);
void equalLoudness(Report& r, int number, const std::string& title);
void levelerDynamics(Report& r, int number, const std::string& title);
void levelerWindow(Report& r, int number, const std::string& title);
void intentLift(Report& r, int number, const std::string& title);
void knobGlide(Report& r, int number, const std::string& title);
void chorusAndBlast(Report& r, int number, const std::string& title);
void intentCeilings(Report& r, int number, const std::string& title);
void wideNarrow(Report& r, int number, const std::string& title);
void surroundsCounted(Report& r, int number, const std::string& title);
void lfeIgnored(Report& r, int number, const std::string& title);

// Renders a real centre with presence on and off, then a second fixture whose centre device is
// failed over to the fronts.
void centrePresenceAndPhantom(Report& r, int number, const std::string& title);
void dialogueRebalance(Report& r, int number, const std::string& title);
void ambienceBed(Report& r, int number, const std::string& title);

void discreteMapping(Report& r, int number, const std::string& title);
void silentWideTap(Report& r, int number, const std::string& title);
void discreteCrossfade(Report& r, int number, const std::string& title);
void discreteFoldDown(Report& r, int number, const std::string& title);
void rearHeightFold(Report& r, int number, const std::string& title);
void nanRecovery(Report& r, int number, const std::string& title);
void heightLanesCarryTops(Report& r, int number, const std::string& title);
void heightLaneAdditive(Report& r, int number, const std::string& title);
void asymmetricHeights(Report& r, int number, const std::string& title);
void map916(Report& r, int number, const std::string& title);

// Drives the bus by hand with hops of 256 zero samples instead of rendering. A written switch
// becomes the live value at the next hop, so each write is read back once before and once after a
// hop.
void b31SwitchReachesBus(Report& r, int number, const std::string& title);
void badgeLatch(Report& r, int number, const std::string& title);
void wideWithoutSurround(Report& r, int number, const std::string& title);
void silentMiddleRow(Report& r, int number, const std::string& title);
void renderTruth(Report& r, int number, const std::string& title);
void seatAudition(Report& r, int number, const std::string& title);

// Pilot and node checks.
void pilotGating(Report& r, int number, const std::string& title);
void pilotRidesDelay(Report& r, int number, const std::string& title);
void pilotSlots(Report& r, int number, const std::string& title);
void nodeFullMember(Report& r, int number, const std::string& title);
void twoNodes(Report& r, int number, const std::string& title);
void leaveJoinAdditive(Report& r, int number, const std::string& title);
void zoneJoins(Report& r, int number, const std::string& title);

}  // namespace RealEngineChecks
