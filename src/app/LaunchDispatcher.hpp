#pragma once
// The launch-mode dispatcher: when one of the launch-mode environment variables counts, its
// headless mode runs, prints its report to standard output and the process ends with the
// mode's status. The table is tested in a fixed order and the first variable that counts wins.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LaunchDispatcher {

using Environment = std::map<std::string, std::string>;

struct Mode {
  std::string variable;
  // Whether the mode runs for this environment (presence, unless the mode says otherwise).
  std::function<bool(const Environment&)> counts;
  // Runs the mode and returns the exit status.
  std::function<int(const Environment&)> run;
};

// The table, in test order. A mode that is not built yet is not in it.
const std::vector<Mode>& modes();

// The mode that runs for env, or none (the normal start follows).
const Mode* select(const Environment& env);

// The process environment as a text-to-text dictionary.
Environment processEnvironment();

// Prints text followed by one line break, as the modes' reports are printed.
void printLine(const std::string& text);

}  // namespace LaunchDispatcher
