#pragma once
// The launch-mode dispatcher: when one of the launch-mode environment variables counts, its
// headless mode runs, prints its report to standard output and the process ends with the
// mode's status. The table is tested in a fixed order and the first variable that counts wins.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AppStore;

namespace LaunchDispatcher {

using Environment = std::map<std::string, std::string>;

// What a mode runs with: the environment read once at start-up and, when the application has
// built one, its store.
struct Context {
  Environment env;
  std::shared_ptr<AppStore> store;
};

struct Mode {
  std::string variable;
  // Whether the mode runs for this environment (presence, unless the mode says otherwise).
  std::function<bool(const Environment&)> counts;
  // Runs the mode and returns the exit status.
  std::function<int(const Context&)> run;
};

// The table, in test order: one row per launch-mode variable.
const std::vector<Mode>& modes();

// The mode that runs for env, or none (the normal start follows).
const Mode* select(const Environment& env);

// FACE_SMOKE's duration: its whole value read as a floating-point number (C locale, no
// surrounding blanks) when that is greater than 0; none otherwise, and the variable does not
// count.
std::optional<double> faceSmokeSeconds(const Environment& env);

// The process environment as a text-to-text dictionary.
Environment processEnvironment();

// Prints text followed by one line break, as the modes' reports are printed.
void printLine(const std::string& text);

}  // namespace LaunchDispatcher
