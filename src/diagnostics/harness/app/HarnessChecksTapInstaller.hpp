#pragma once
// The harness check of the system-audio tap installer (H55): the Setup sheet's plan for every
// situation of the tap, the tap names, uids and paths, dotted version comparison, the own- and
// current-tap rules, reading a bundle's version from a fixture bundle in a "qy-h55-" folder of
// its own, the root install and removal scripts (quoting and order), and the administrator
// wrappers, which are parsed back but never run. Main thread (the harness run); nothing
// privileged runs and only the fixture folder is written, removed when the check ends.
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H55 "one-click tap install".
HarnessSelfTest::Outcome tapInstall();

// The index of the first line that begins with prefix; none when no line does.
std::optional<std::size_t> lineStartingWith(const std::string& prefix, const std::vector<std::string>& lines);
// A script's lines: its text split at every line feed.
std::vector<std::string> scriptLines(const std::string& script);

}  // namespace HarnessChecks
