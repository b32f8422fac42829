#pragma once
// Waiting on real threads in tests: poll a condition with a generous limit, and count the
// process's threads by name (as /proc shows them, cut to 15 bytes). Header-only.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Polls pred every 5 ms until it holds or `seconds` pass; answers its last value.
template <class Pred>
bool waitFor(Pred pred, double seconds = 10.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// How many threads of this process carry the name.
inline int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}
