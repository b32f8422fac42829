// A program that plays the array as the program does (the store over the real engine and the
// device list, its settings in a file) on the private PipeWire test daemon, for the test that
// kills it inside the array's own restart and launches it again.
//   pipewire_array_restart <settings file> <left uid> <right uid> <ready file> hold|resume
// hold: plays the left speaker alone (L and R), then routes the right one R: the array restarts to
// take it in, and while that start is in flight the program writes the ready file and waits to be
// killed, running nothing more.
// resume: a launch after such an end: the store asks to resume the array; status 0 once it plays
// again, 1 when it has not within a minute.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "platform/ProcessWork.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "store/AppStore.hpp"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "pipewire_array_restart: %s\n", what.c_str());
  return 1;
}

bool listed(const AppStore& store, const std::string& uid) {
  for (const auto& speaker : store.speakers.get()) {
    if (speaker.id == uid && speaker.status != DeviceStatus::lost) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: pipewire_array_restart <settings file> <left> <right> <ready file> hold|resume\n");
    return 2;
  }
  const std::filesystem::path settingsFile = argv[1];
  const std::string left = argv[2], right = argv[3], mode = argv[5];
  const std::filesystem::path home = settingsFile.parent_path();
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("QUILLARY_SUPPORT_DIR", (home / "support").c_str(), 1);

  RunLoop loop;
  MainLoop::setMain(&loop);
  Settings::setStandard(Settings::openFile(settingsFile));
  auto choice = makeAudioSystem("pipewire");
  if (!choice.system) return fail(choice.error);
  setSharedAudioSystem(choice.system);
  auto engine = RealAudioEngine::make();
  auto discovery = std::make_shared<AudioSystemDiscovery>(choice.system);
  discovery->installDeviceListListener();
  AppStore::Options options;
  options.remotePort = options.returnPort = options.mirrorPort = options.beaconPort = options.meterPort = 0;
  auto store = AppStore::make(engine, discovery, false, options);
  ProcessWork::Owner work;  // the background work ends before the store and the loop go

  if (mode == "resume") {
    store->autoResumeIfWasLive();
    const bool playing = loop.runUntil([&] { return store->live.get() && !store->starting.get(); }, 60);
    if (!playing) return fail("the array did not resume; start help: " + store->startBlockedReason());
    std::printf("resumed\n");
    store->stopEngine(false);
    return 0;
  }
  if (mode != "hold") return fail("unknown mode " + mode);
  if (!loop.runUntil([&] { return listed(*store, left) && listed(*store, right); }, 30)) {
    return fail("the speakers were not listed");
  }
  store->toggleRole(left, 1, Role::L);
  store->toggleRole(left, 2, Role::R);
  store->startStop();
  if (!loop.runUntil([&] { return store->live.get() && !store->starting.get(); }, 60)) {
    return fail("the array did not start: " + store->startBlockedReason());
  }
  // A second speaker joins: the array restarts to take it in.
  store->toggleRole(right, 1, Role::R);
  const bool restarting = loop.runUntil([&] { return !store->live.get() && store->starting.get(); }, 60);
  if (!restarting) return fail("the array's restart for the new speaker was not seen");
  std::ofstream(argv[4]) << "restarting\n";
  for (;;) ::pause();
}
