#pragma once
// One run of the adversary: a fresh world, the moves applied at their times, the invariants
// checked throughout; and the shrinking of a finding to the fewest moves that still break its
// rule (whole chunks dropped first, then moves one by one, each try a run of its own).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adversary/Checks.hpp"
#include "adversary/Moves.hpp"

namespace adv {

struct RunOptions {
  Programs programs;
  int nodes = 2;
  double seconds = 60;            // the schedule's length; the run checks a settle time beyond it
  std::filesystem::path dir;       // the run's folder (removed after unless keep)
  bool keep = false;
  bool verbose = true;             // the time line on standard output as it happens
  CheckOptions checks;
  std::optional<std::string> stopOnRule;  // end the run once this rule is broken
};

struct RunResult {
  bool started = false;
  std::string error;
  std::vector<Violation> violations;
  std::map<std::string, int> tried;
  std::vector<std::string> timeline;
};

RunResult runMoves(const std::vector<Move>& moves, const RunOptions& options, uint64_t seed);

// The moves (of those before the finding) that still break its rule, and how many runs it took;
// gives up and answers what it has when the budget (seconds) runs out.
struct Shrunk {
  std::vector<Move> moves;
  int runs = 0;
  bool reproduced = false;
  bool complete = false;
};
Shrunk shrink(const std::vector<Move>& moves, const Violation& found, const RunOptions& options, uint64_t seed,
              double budgetS);

std::string movesText(const std::vector<Move>& moves);
std::optional<std::vector<Move>> parseMoves(const std::string& text);

}  // namespace adv
