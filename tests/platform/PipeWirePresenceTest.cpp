// Whether a PipeWire daemon that does not answer is to be waited for, and the backend choice
// that follows: built in a temporary folder laid out as a runtime folder and unit folders.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/audio/AudioSystem.hpp"
#include "platform/audio/PipeWirePresence.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

struct Layout {
  TempDir dir;
  PipeWirePresence::Places places() const {
    PipeWirePresence::Places p;
    p.socket = dir / "runtime" / "pipewire-0";
    p.userManager = dir / "runtime" / "systemd";
    p.userUnits = dir / "config" / "systemd" / "user";
    p.systemUnits = {dir / "etc" / "systemd" / "user"};
    fs::create_directories(dir / "runtime");
    return p;
  }
  void touch(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  void link(const fs::path& path, const fs::path& target) const {
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
  }
};

}  // namespace

// Each way of having a PipeWire to wait for, each beside the same layout without it.
TEST(PipeWirePresence, ASocketOrAnEnabledServiceWithAManagerIsWaitedFor) {
  struct Case {
    const char* what;
    std::function<void(const Layout&, const PipeWirePresence::Places&)> make;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing at all", [](const Layout&, const PipeWirePresence::Places&) {}, false},
      {"a socket (a daemon that crashed or is starting)",
       [](const Layout& l, const PipeWirePresence::Places& p) { l.touch(p.socket); }, true},
      {"a socket of another name", [](const Layout& l, const PipeWirePresence::Places& p) {
         l.touch(p.socket.parent_path() / "pipewire-1");
       }, false},
      {"the machine enables the socket unit, a user manager runs",
       [](const Layout& l, const PipeWirePresence::Places& p) {
         fs::create_directories(p.userManager);
         l.link(p.systemUnits[0] / "sockets.target.wants" / "pipewire.socket", "/usr/lib/systemd/user/pipewire.socket");
       },
       true},
      {"the machine enables it, but no user manager runs (a container)",
       [](const Layout& l, const PipeWirePresence::Places& p) {
         l.link(p.systemUnits[0] / "sockets.target.wants" / "pipewire.socket", "/usr/lib/systemd/user/pipewire.socket");
         l.link(p.systemUnits[0] / "default.target.wants" / "pipewire.service", "/usr/lib/systemd/user/pipewire.service");
       },
       false},
      {"the user enables the service", [](const Layout& l, const PipeWirePresence::Places& p) {
         fs::create_directories(p.userManager);
         l.link(p.userUnits / "default.target.wants" / "pipewire.service", "/usr/lib/systemd/user/pipewire.service");
       }, true},
      {"the machine enables both, the user masks both",
       [](const Layout& l, const PipeWirePresence::Places& p) {
         fs::create_directories(p.userManager);
         l.link(p.systemUnits[0] / "sockets.target.wants" / "pipewire.socket", "/usr/lib/systemd/user/pipewire.socket");
         l.link(p.systemUnits[0] / "default.target.wants" / "pipewire.service", "/usr/lib/systemd/user/pipewire.service");
         l.link(p.userUnits / "pipewire.socket", "/dev/null");
         l.link(p.userUnits / "pipewire.service", "/dev/null");
       },
       false},
      {"a user manager runs, only another unit is enabled",
       [](const Layout& l, const PipeWirePresence::Places& p) {
         fs::create_directories(p.userManager);
         l.link(p.systemUnits[0] / "default.target.wants" / "pipewire-pulse.service", "/x/pipewire-pulse.service");
       },
       false},
  };
  for (const auto& c : cases) {
    Layout layout;
    const auto places = layout.places();
    c.make(layout, places);
    const auto found = PipeWirePresence::look(places);
    EXPECT_EQ(PipeWirePresence::expected(found), c.expected) << c.what;
    const std::string said = PipeWirePresence::describe(places, found);
    EXPECT_EQ(said.find("no PipeWire daemon answered"), 0u) << said;
  }
}

TEST(PipeWirePresence, PlacesFollowTheEnvironment) {
  ScopedEnv remote("PIPEWIRE_REMOTE", "");
  ScopedEnv pwRuntime("PIPEWIRE_RUNTIME_DIR", "");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
  ScopedEnv config("XDG_CONFIG_HOME", "/home/u/.cfg");
  auto p = PipeWirePresence::Places::fromEnvironment();
  EXPECT_EQ(p.socket, fs::path("/run/user/1234/pipewire-0"));
  EXPECT_EQ(p.userManager, fs::path("/run/user/1234/systemd"));
  EXPECT_EQ(p.userUnits, fs::path("/home/u/.cfg/systemd/user"));
  {
    ScopedEnv named("PIPEWIRE_REMOTE", "pipewire-7");
    ScopedEnv pw("PIPEWIRE_RUNTIME_DIR", "/tmp/pw");
    EXPECT_EQ(PipeWirePresence::Places::fromEnvironment().socket, fs::path("/tmp/pw/pipewire-7"));
  }
  {
    ScopedEnv path("PIPEWIRE_REMOTE", "/srv/pw/socket");
    EXPECT_EQ(PipeWirePresence::Places::fromEnvironment().socket, fs::path("/srv/pw/socket"));
  }
  {
    // No runtime folder at all (a container's root shell): no socket to look for, no manager.
    ScopedEnv none("XDG_RUNTIME_DIR", "");
    auto bare = PipeWirePresence::Places::fromEnvironment();
    EXPECT_TRUE(bare.socket.empty());
    EXPECT_TRUE(bare.userManager.empty());
    EXPECT_FALSE(PipeWirePresence::expected(PipeWirePresence::look(bare)));
  }
}

// With no daemon anywhere: no setting and nothing to wait for gives the simulation with the
// reason; a socket left in the runtime folder, or QUILLARY_AUDIO=pipewire, gives PipeWire
// waiting for its daemon, never the simulation.
TEST(PipeWirePresence, TheChoiceWaitsForAPipeWireThisUserHas) {
  TempDir dir;
  fs::create_directories(dir / "runtime");
  ScopedEnv remote("PIPEWIRE_REMOTE", "");
  ScopedEnv pwRuntime("PIPEWIRE_RUNTIME_DIR", "");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  {
    ScopedEnv unset("QUILLARY_AUDIO", "");
    auto choice = makeAudioSystem("");
    ASSERT_TRUE(choice.system);
    EXPECT_EQ(choice.system->name(), "sim");
    EXPECT_FALSE(choice.waiting);
    EXPECT_NE(choice.note.find("no PipeWire socket at"), std::string::npos) << choice.note;
  }
  {
    ScopedEnv asked("QUILLARY_AUDIO", "pipewire");
    auto choice = makeAudioSystem("");
    ASSERT_TRUE(choice.system) << choice.error;
    EXPECT_EQ(choice.system->name(), "pipewire");
    EXPECT_TRUE(choice.waiting);
    EXPECT_FALSE(choice.system->serviceRunning());
    EXPECT_TRUE(choice.system->deviceIDs().empty());
    EXPECT_EQ(choice.system->defaultOutputDevice(), std::nullopt);
  }
  {
    ScopedEnv unset("QUILLARY_AUDIO", "");
    std::ofstream(dir / "runtime" / "pipewire-0") << "";
    auto choice = makeAudioSystem("");
    ASSERT_TRUE(choice.system) << choice.error;
    EXPECT_EQ(choice.system->name(), "pipewire");
    EXPECT_TRUE(choice.waiting);
    EXPECT_NE(choice.note.find("waiting for the audio system"), std::string::npos) << choice.note;
  }
}
