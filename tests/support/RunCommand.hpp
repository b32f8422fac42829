#pragma once
// Runs a fixed command line through the shell (the tests' own ip and tc steps); true when it
// exited with 0. Its standard output and error, together, go into output when given.
#include <string>

bool runCommand(const std::string& command, std::string* output = nullptr);
