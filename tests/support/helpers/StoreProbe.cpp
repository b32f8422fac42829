// A program the store tests start when a test needs a process of its own. Usage:
//   store_probe <folder> signals   builds a store over a recording engine, prints "ready" and
//                                  runs the main loop until a termination signal ends it; the
//                                  engine's recorded calls are printed on the way out
//   store_probe <folder> smoke     as a face-smoke run (FACE_SMOKE set): builds two stores and
//                                  prints the node list's override after each
// Settings and support files go under <folder>.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nodes/list/NodeList.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/ProcessWork.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SignalHub.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"
#include "support/store/ScriptedDiscovery.hpp"

namespace {

void printOverride() {
  auto entries = NetNode::hostsOverride();
  std::printf("override %zu\n", entries ? entries->size() : std::size_t(0));
  if (!entries) return;
  for (const auto& e : *entries) {
    std::printf("entry %s %s %s %u zone=%d lag=%d full=%d jitter=%s\n", e.uid.c_str(), e.hostOrIP.c_str(),
                e.name.c_str(), unsigned(e.port), int(e.zone), e.zoneLagMs, int(e.zoneFull),
                e.jitterMs ? std::to_string(*e.jitterMs).c_str() : "none");
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::SignalHub::blockTerminationSignals();
  if (argc < 3) {
    std::fprintf(stderr, "usage: store_probe <folder> signals|smoke\n");
    return 2;
  }
  std::string folder = argv[1];
  std::string mode = argv[2];
  setenv("QUILLARY_CONFIG_DIR", (folder + "/config").c_str(), 1);
  setenv("QUILLARY_SUPPORT_DIR", (folder + "/data/Quillary").c_str(), 1);
  if (mode == "smoke") setenv("FACE_SMOKE", "1", 1);

  RunLoop loop;
  MainLoop::setMain(&loop);
  ProcessWork::Owner work;  // the background work ends before the loop goes
  AppStore::Options options;
  options.remotePort = options.returnPort = options.mirrorPort = options.beaconPort = options.meterPort = 0;

  if (mode == "smoke") {
    auto first = AppStore::make(std::make_shared<RecordingEngine>(), std::make_shared<ScriptedDiscovery>(), true, options);
    printOverride();
    auto second = AppStore::make(std::make_shared<RecordingEngine>(), std::make_shared<ScriptedDiscovery>(), true, options);
    printOverride();
    std::fflush(stdout);
    return 0;
  }

  auto engine = std::make_shared<RecordingEngine>();
  platform::addExitFlusher([engine] {
    std::string names;
    for (const auto& name : engine->callNames()) names += " " + name;
    std::printf("engine calls:%s\n", names.c_str());
  });
  auto store = AppStore::make(engine, std::make_shared<ScriptedDiscovery>(), false, options);
  std::printf("ready\n");
  std::fflush(stdout);
  loop.run();
  return 1;
}
