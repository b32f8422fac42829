#include "platform/ProcessExit.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check AddressSanitizer runs at a normal exit: run it here, so a program
  // that ends through this call is checked as well (a leak ends it with the checker's status).
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace platform
