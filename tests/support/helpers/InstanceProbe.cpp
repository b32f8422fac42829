// A small program for the single-instance tests: takes the release identity from
// PROBE_IDENTITY (when set), asks to hand over to a running copy, then prints "running <pid>"
// and runs its main loop until killed, printing "activated" whenever it is asked to come
// forward. With the argument "spawn" it first starts a long-running child ("child <pid>").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "appservices/HouseholdMonitor.hpp"
#include "model/BundleInfo.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SignalHub.hpp"
#include "platform/Spawn.hpp"

int main(int argc, char** argv) {
  platform::SignalHub::blockTerminationSignals();
  RunLoop loop;
  MainLoop::setMain(&loop);
  if (const char* identity = std::getenv("PROBE_IDENTITY")) {
    BundleInfo::overrideForTesting(BundleInfo::Map{{BundleInfo::kIdentifier, identity}});
  }
  HouseholdMonitor::setActivationHook([] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  HouseholdMonitor::setActivationAnswer([] { return Household::ActivationAnswer{true, {}}; });
  HouseholdMonitor::yieldToRunningInstance();
  std::printf("running %d\n", int(::getpid()));
  if (argc > 1 && std::string(argv[1]) == "spawn") {
    std::printf("child %d\n", int(platform::spawnProcess({"sleep", "60"})));
  }
  std::fflush(stdout);
  loop.run();
  return 0;
}
