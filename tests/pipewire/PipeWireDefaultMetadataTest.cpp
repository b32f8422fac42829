// The default output set through a daemon that has stopped telling the "default" metadata's
// changes. The daemon holds back every change from the clients bound to that metadata while a
// newly bound client waits for the session manager's answer (the properties it is sent first),
// and a client that goes away before that answer came leaves the daemon waiting for it for good:
// from then on no bound client hears of any change, its own writes included, until the daemon
// restarts. Any program can cause it (a tool killed at the wrong moment on a busy computer). The
// program reads the metadata afresh while what it waits for is not there.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/audio/PipeWireAudioSystem.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace PipeWireTools;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The test graph's session manager, stopped while it lives and let go on at its end.
struct StoppedSessionManager {
  pid_t pid = 0;
  StoppedSessionManager() {
    const std::string found =
        commandOutput("pgrep -g \"$(cat " QUILLARY_PW_TEST_DIR "/pgid)\" -x wireplumber 2>/dev/null | head -n 1");
    pid = pid_t(std::atoi(found.c_str()));
    if (pid > 0) kill(pid, SIGSTOP);
  }
  void goOn() {
    if (pid > 0) kill(pid, SIGCONT);
    pid = 0;
  }
  ~StoppedSessionManager() { goOn(); }
};

// A monitor of the "default" metadata (pw-metadata -m): what it has printed so far.
struct Monitor {
  std::filesystem::path file;
  Child child;
  explicit Monitor(const std::filesystem::path& path)
      : file(path), child({"sh", "-c", "exec stdbuf -oL pw-metadata -n default -m >'" + path.string() + "' 2>&1"}) {}
  std::string seen() const { return fileText(file); }
};

// Leaves the daemon in the state above: a client binds the "default" metadata while the session
// manager is stopped, so it waits for the manager's answer, and goes before it comes. Answers
// whether a monitor bound afterwards then misses a change that a fresh read shows (the daemon
// tells no change any more); the leaving client may be gone before the daemon read its bind.
bool leaveTheDaemonTellingNoChange(const std::filesystem::path& dir, int attempt) {
  {
    StoppedSessionManager stopped;
    if (stopped.pid <= 0) return false;
    const auto out = dir / ("leaving" + std::to_string(attempt) + ".txt");
    Child leaving({"sh", "-c", "exec stdbuf -oL pw-metadata -n default >'" + out.string() + "' 2>&1"});
    // It has bound the metadata once it says so; the daemon holds its next round trip.
    if (!pollUntil([&] { return fileText(out).find("Found \"default\" metadata") != std::string::npos; }, 10)) {
      return false;
    }
    leaving.stop();
  }
  Monitor monitor(dir / ("monitor" + std::to_string(attempt) + ".txt"));
  if (!pollUntil([&] { return monitor.seen().find("default.audio.sink") != std::string::npos; }, 10)) return false;
  const std::string mark = "marker-" + std::to_string(attempt);
  graphTool("pw-metadata -n default 0 quillary.test.marker '" + mark + "' >/dev/null 2>&1");
  // A fresh read comes after the session manager took the write; a monitor told of changes has
  // been sent it by then.
  const auto stored = [&] {
    return commandOutput("pw-metadata -n default 0 quillary.test.marker").find(mark) != std::string::npos;
  };
  if (!pollUntil(stored, 10)) return false;
  return !pollUntil([&] { return monitor.seen().find(mark) != std::string::npos; }, 2);
}

}  // namespace

TEST(PipeWireDefaultMetadata, TheDefaultOutputIsSetThroughADaemonThatTellsNoChange) {
  setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  TempDir dir;
  // The state outlives every client: the graph is started afresh for the tests after this one.
  struct FreshGraphAfter {
    ~FreshGraphAfter() {
      std::system((std::string(QUILLARY_PW_SCRIPT) + " restart " QUILLARY_PW_TEST_DIR " >/dev/null").c_str());
    }
  } freshGraphAfter;
  std::string error;
  auto sys = PipeWireAudioSystem::connect(&error);
  ASSERT_TRUE(sys) << error;
  bool silent = false;
  for (int attempt = 1; attempt <= 5 && !silent; ++attempt) silent = leaveTheDaemonTellingNoChange(dir.path(), attempt);
  ASSERT_TRUE(silent) << "the daemon could not be brought to tell no change";
  const auto a = sys->deviceForUID("test-sink-a");
  const auto b = sys->deviceForUID("test-sink-b");
  const auto tap = sys->deviceForUID("QuillaryTap_UID");
  ASSERT_TRUE(a && b && tap);
  for (AudioDeviceId device : {*b, *tap, *a}) {
    EXPECT_EQ(sys->setDefaultOutputDevice(device), AudioError::ok) << *sys->deviceUID(device);
    EXPECT_EQ(sys->defaultOutputDevice(), std::optional<AudioDeviceId>(device)) << *sys->deviceUID(device);
  }
  // The tap's published latency is kept in the same metadata: written, then taken out (a fresh
  // binding is not told of a value that is gone, only sent those that are there).
  EXPECT_EQ(sys->setPublishedLatencyFrames(*tap, 1536), AudioError::ok);
  EXPECT_EQ(sys->deviceInfo(*tap)->outputLatencyFrames, 1536u);
  EXPECT_EQ(sys->setPublishedLatencyFrames(*tap, 0), AudioError::ok);
  sys.reset();
}
