#pragma once
// diagnostics/arrange: ARRANGE_TEST, the self-test of the store's arrangement logic.
//
// ArrangeSelfTest: the offline self-test of the store's arrangement logic: proposals and their
// application, role coverage and its warning, manual role toggles and the stage placement those
// toggles trigger. Twelve groups of fixture speakers, each on its own sample store over a new
// mock engine and a new null discovery; 26 cases in a fixed order, one report line each.
//
// The stores save their per-device records into a private in-memory settings domain that the
// run installs as the standard one and replaces by the previous domain when it ends, so fixture
// devices never reach the user's settings.
//
// Threads: the main thread, with the process's main loop installed (the stores post to it; the
// run never turns it: every value a case reads is set synchronously by the call before it).
#include <string>
#include <vector>

#include "model/SpeakerDevice.hpp"

class AppStore;

namespace ArrangeSelfTest {

// One case's outcome: its name, whether it passed and the figures it printed.
struct CaseResult {
  std::string name;
  bool passed = false;
  std::string detail;
};

// The report: "ArrangeSelfTest", one line per case, the result line; lines joined by "\n",
// no line feed after the last.
std::string run();
// The 26 cases, run in order on their groups' stores.
std::vector<CaseResult> runCases();
// The report text of these outcomes.
std::string report(const std::vector<CaseResult>& cases);

// A fixture speaker: id and name the identifier, y 0.5, 5 ms, 48 kHz, the movie preset, the
// default processing and channels 1 … chans (at least one) without roles at 0 dB trim.
SpeakerDevice dev(const std::string& id, DeviceKind kind, const std::string& conn, double x, int chans);
// The role texts of the first listed device with that id, in channel order: "-" for a channel
// without roles, else its codes in role order joined by "+" ("C+SUB"); empty for an unknown id.
std::vector<std::string> roles(const AppStore& store, const std::string& id);

}  // namespace ArrangeSelfTest
