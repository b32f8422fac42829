/*
 * Drains the pipe to end of file before pclose waits for the child, so long output cannot block
 * its exit.
 */
#include "support/RunCommand.hpp"

#include <cstdio>

bool runCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return status == 0;
}
