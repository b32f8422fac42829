/*
 * A second thread puts a time limit on a test: it sleeps on a condition variable until the
 * destructor sets the shared flag or the stretched bound passes. On a timeout it gathers a report
 * from shell tools and the test graph, prints it and aborts the process. The object must live as
 * long as the code it watches.
 */
#include "HangWatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ArrayPipeWireFixture.hpp"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerScale = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerScale = 3;
#else
constexpr int kSanitizerScale = 1;
#endif

// Where the test stands: its threads, the processes it started and the test graph.
std::string hangReport(const std::string& test, std::chrono::seconds ran) {
  using PipeWireTools::runBounded;
  const std::string pid = std::to_string(getpid());
  std::string out = test + " has run " + std::to_string(ran.count()) +
                    " s without ending: where each of its threads, the processes it started and the test "
                    "graph stand\n-- its threads (id, name, where the kernel holds it):\n";
  out += runBounded("for t in /proc/" + pid +
                        "/task/*; do echo \"${t##*/} $(cat $t/comm) $(cat $t/wchan 2>/dev/null)\"; done",
                    5)
             .output;
  out += "-- the processes it started:\n" + runBounded("ps -o pid,stat,etime,wchan:24,args --ppid " + pid, 5).output;
  out += runBounded("command -v gdb >/dev/null || { echo '-- (no gdb here: no stacks)'; exit 0; }; echo \"-- its "
                    "threads' stacks (the test's own thread first):\"; gdb -p " +
                        pid + " -batch -nx -ex 'thread apply all -ascending bt 24' 2>/dev/null | grep -E '^(Thread|#)'",
                    60)
             .output;
  out += "-- the test graph:\n" + ArrayPipeWireTest::graphNow({});
  return out;
}

}  // namespace

HangWatch::HangWatch(std::chrono::seconds bound) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "the test";
  // With a scale of 3, a bound of 60 s becomes 180 s, which is also the time the report states.
  bound *= kSanitizerScale;
  thread_ = std::thread([this, bound, test] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a flag set before this wait began, and spurious wakeups.
    if (ended_.wait_for(lock, bound, [this] { return done_; })) return;
    // Lets the destructor take the mutex during the report; it then blocks in join, so a test
    // ending this late is still aborted.
    lock.unlock();
    const std::string said = hangReport(test, bound);
    std::fputs(said.c_str(), stdout);
    // abort need not flush stdio buffers, so the report could be lost without this.
    std::fflush(stdout);
    std::abort();
  });
}

HangWatch::~HangWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  ended_.notify_all();
  thread_.join();
}
