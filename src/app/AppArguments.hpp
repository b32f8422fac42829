#pragma once
// AppArguments: the command line of quillary. The program takes no arguments of its own but
// "--help" (or "-h"), which prints the usage and ends with status 0 before anything starts; the
// window toolkit's own arguments (-platform offscreen, -style=fusion, ...) pass through to it;
// any other argument prints the usage on standard error and ends with status 2. Read first
// thing in main, before a thread, a port, a lock or a file exists. Pure.
#include <string>
#include <vector>

namespace AppArguments {

struct Reading {
  enum class Action { start, help, bad };
  Action action = Action::start;
  std::string unknown;  // bad: the first argument not understood
};

// args without the program name.
Reading read(const std::vector<std::string>& args);

// The usage: how to start, the variables a user sets, the launch modes.
std::string usage();

}  // namespace AppArguments
