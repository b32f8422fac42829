#pragma once
// diagnostics/harness: HARNESS_TEST. This folder holds the check contract and the report frame
// (HarnessSelfTest), which the check families include, and the check table above them all; the
// checks live in app/ (the application's services), nodes/ (network nodes) and audio/ (render,
// separation and delegated cases).
//
// HarnessSelfTest: the consolidated offline self-test. run() drives the checks of the check
// table one after another on the calling thread, in the table's order (the report order, which
// is not numeric order), and returns the report: one line per check, the table lines some
// delegated checks add right under their own line, and the RESULT line; lines joined by line
// feeds, no header, no trailing line feed. A failed or throwing check never ends the run and
// never changes the report's shape. The run itself prints nothing.
//
// Main thread (the launch dispatcher, before any window exists); the checks replace
// process-wide test seams only through the guards of HarnessSupport.hpp.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace HarnessSelfTest {

constexpr int kTitleWidth = 26;

// What one check reports: its pass flag, its detail, and (for a few delegated checks) table
// lines that go right under its line and count nowhere.
struct Outcome {
  bool pass = false;
  std::string detail;
  std::vector<std::string> table;
};

// The state the run hands from check to check: the pass flags of H17 and H18 (for H67).
struct Handover {
  bool h17Passed = false;
  bool h18Passed = false;
};

// One row of the check table.
struct Check {
  int number = 0;
  std::string title;
  std::function<Outcome(const Handover&)> run;

  Check(int number, std::string title, std::function<Outcome(const Handover&)> run);
  Check(int number, std::string title, std::function<Outcome()> run);
};

// The 76 checks in report order.
const std::vector<Check>& checks();
// A row whose check is not built yet: FAIL "not built".
Outcome notBuilt();

// run(checks()).
std::string run();
// The frame over any table (tests run it over stub tables).
std::string run(const std::vector<Check>& table);

// "[H" + number + "] " + the title brought to 26 UTF-16 units + " " + PASS|FAIL + "  (" +
// detail + ")".
std::string checkLine(int number, std::string_view title, bool pass, std::string_view detail);

}  // namespace HarnessSelfTest
