#pragma once
// The render-core self-test's checks, one function each: every function builds its fixture,
// renders or drives its kernel, and appends exactly one line to the report through
// Report::check with the number and title it is given.
//
// Threads: the self-test's caller.
#include <string>

#include "diagnostics/RealEngineFixtures.hpp"

namespace RealEngineChecks {

using Report = RealEngineFixtures::Report;

void roleMath(Report& r, int number, const std::string& title);
void delayLineImpulse(Report& r, int number, const std::string& title);
void trimMinus6(Report& r, int number, const std::string& title);
void audibleGate(Report& r, int number, const std::string& title);
void channelMap(Report& r, int number, const std::string& title);
void roomEQ(Report& r, int number, const std::string& title);
void volumeMakeup(Report& r, int number, const std::string& title);
void compOffUnity(Report& r, int number, const std::string& title);
void separationPlumbing(Report& r, int number, const std::string& title);

void crossoverSum(Report& r, int number, const std::string& title);
void exciterContract(Report& r, int number, const std::string& title);
void centreSubFullSeparation(Report& r, int number, const std::string& title);
void arrayBassManagement(Report& r, int number, const std::string& title);
void truePeakLimiter(Report& r, int number, const std::string& title);
void glitchFreeDelay(Report& r, int number, const std::string& title);
void capabilityProtection(Report& r, int number, const std::string& title);
void heightCue(Report& r, int number, const std::string& title);
void excursionHighPass(Report& r, int number, const std::string& title);

}  // namespace RealEngineChecks
