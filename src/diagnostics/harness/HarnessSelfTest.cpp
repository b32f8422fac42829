/*
 * Runs a table of checks in order and folds their outcomes into one text. The loop in run()
 * catches whatever a row throws, turns the outcome into a line through checkLine and counts it.
 * Only that loop writes the Handover; rows get it by const reference.
 */
#include "diagnostics/harness/HarnessSelfTest.hpp"

#include <cstdint>
#include <exception>

#include "diagnostics/rendercore/RealEngineSelfTest.hpp"

namespace HarnessSelfTest {

Check::Check(int number_, std::string title_, std::function<Outcome(const Handover&)> run_)
    : number(number_), title(std::move(title_)), run(std::move(run_)) {}

// Wraps a check that needs no handover, so the loop can call both kinds through one signature.
Check::Check(int number_, std::string title_, std::function<Outcome()> run_)
    : number(number_), title(std::move(title_)), run([f = std::move(run_)](const Handover&) { return f(); }) {}

Outcome notBuilt() { return {false, "not built", {}}; }

std::string checkLine(int number, std::string_view title, bool pass, std::string_view detail) {
  std::string line = "[H" + std::to_string(number) + "] ";
  line += RealEngineSelfTest::fitTitle(title, kTitleWidth);
  line += pass ? " PASS" : " FAIL";
  line += "  (";
  line += detail;
  line += ")";
  return line;
}

std::string run() { return run(checks()); }

std::string run(const std::vector<Check>& table) {
  std::vector<std::string> lines;
  int64_t total = 0;
  int64_t passed = 0;
  Handover handover;
  for (const Check& c : table) {
    Outcome o;
    try {
      o = c.run(handover);
    } catch (const std::exception& e) {
      o = {false, std::string("threw: ") + e.what(), {}};
    } catch (...) {
      o = {false, "threw: an exception of unknown type", {}};
    }
    ++total;
    if (o.pass) ++passed;
    // Set only after the row has run, so a row that reads these flags must stand after H17 and H18
    // in the table; placed earlier, it sees false.
    if (c.number == 17) handover.h17Passed = o.pass;
    if (c.number == 18) handover.h18Passed = o.pass;
    lines.push_back(checkLine(c.number, c.title, o.pass, o.detail));
    for (auto& t : o.table) lines.push_back(std::move(t));
  }
  lines.push_back(RealEngineSelfTest::resultLine(int(passed), int(total)));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace HarnessSelfTest
