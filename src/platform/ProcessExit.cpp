#include "platform/ProcessExit.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex& flusherMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::function<void()>>& flushers() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

}  // namespace

void addExitFlusher(std::function<void()> flusher) {
  std::lock_guard<std::mutex> lock(flusherMutex());
  flushers().push_back(std::move(flusher));
}

void exitNow(int status) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(flusherMutex());
    run = flushers();
  }
  for (auto& flush : run) flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform
