// The now-playing reader, the store's transport commands and the sounding-apps reader against a
// real media player: Debian's VLC (cvlc with its D-Bus control interface, no window) playing two
// generated WAV files into the private PipeWire daemon of the pipewire fixture, through a
// PulseAudio-protocol server of the test's own on that daemon, on a session bus of the test's
// own. VLC refuses to run as root, so a root test runs it as the user nobody.
//
// A missing program fails the test and names its Debian package.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "OwnBus.hpp"
#include "model/MockAudioEngine.hpp"
#include "platform/players/MprisPlayers.hpp"
#include "platform/players/SoundingApps.hpp"
#include "RealReader.hpp"
#include "store/StoreFixture.hpp"

namespace {

bool within(double seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The PipeWire daemon of the pipewire fixture.
std::string pipewireRuntime() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  return dir ? dir : "";
}

}  // namespace

class RealPlayer : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
             {"/usr/bin/cvlc", "vlc-bin"},
             {"/usr/lib/x86_64-linux-gnu/vlc/plugins/control/libdbus_plugin.so", "vlc-plugin-base"},
             {"/usr/bin/pipewire-pulse", "pipewire-pulse"},
             {"/usr/bin/ffmpeg", "ffmpeg"}}) {
      if (!std::filesystem::exists(program))
        FAIL() << program << " is missing: install the Debian package " << package << " (scripts/deps.sh)";
    }
    ASSERT_FALSE(pipewireRuntime().empty()) << "PIPEWIRE_RUNTIME_DIR names no daemon (run under the pipewire fixture)";
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.output();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  }
  void TearDown() override {
    vlc.reset();
    pulse.reset();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    StoreFixture::TearDown();
  }

  // A PulseAudio-protocol server on the fixture's daemon, its socket in the shared folder.
  void startPulseServer() {
    const auto conf = dir / "pulse-conf";
    std::filesystem::create_directories(conf / "pipewire-pulse.conf.d");
    std::filesystem::copy_file("/usr/share/pipewire/pipewire-pulse.conf", conf / "pipewire-pulse.conf");
    std::ofstream(conf / "pipewire-pulse.conf.d" / "test.conf")
        << "pulse.properties = { server.address = [ \"unix:" << pulseSocket().string() << "\" ] }\n";
    pulse = std::make_unique<TestProgram>(std::vector<std::string>{
        "env", "PIPEWIRE_CONFIG_DIR=" + conf.string(), "PIPEWIRE_RUNTIME_DIR=" + pipewireRuntime(),
        "XDG_RUNTIME_DIR=" + pipewireRuntime(), "pipewire-pulse"});
    ASSERT_TRUE(within(20, [&] { return std::filesystem::exists(pulseSocket()); })) << pulse->output();
    ::chmod(pulseSocket().c_str(), 0777);
  }

  // Two 20 s tones with their titles, readable by the player's user.
  void writeMedia() {
    for (const auto& [file, title, hz] : std::vector<std::tuple<std::string, std::string, int>>{
             {"one.wav", "First Light", 440}, {"two.wav", "Second Wind", 660}}) {
      const std::string command = "ffmpeg -loglevel error -y -f lavfi -i sine=f=" + std::to_string(hz) +
                                  ":d=20 -ar 48000 -metadata title='" + title + "' -metadata artist='Test Band' '" +
                                  (shared() / file).string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      ::chmod((shared() / file).c_str(), 0644);
    }
  }

  void startVlc() {
    std::vector<std::string> argv;
    const auto home = shared() / "home";
    std::filesystem::create_directories(home);
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr) << "VLC refuses to run as root, and there is no user nobody to run it as";
      ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      argv = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
              "--clear-groups"};
    }
    for (const std::string& a :
         {std::string("env"), std::string("-i"), "HOME=" + home.string(), std::string("PATH=/usr/bin:/bin"),
          "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "PULSE_SERVER=unix:" + pulseSocket().string(),
          std::string("cvlc"), std::string("--control"), std::string("dbus"), std::string("--no-video"),
          std::string("--aout"), std::string("pulse"), (shared() / "one.wav").string(),
          (shared() / "two.wav").string()})
      argv.push_back(a);
    vlc = std::make_unique<TestProgram>(argv);
    ASSERT_TRUE(vlc->started());
  }

  // VLC's reading as MPRIS reports it.
  PlayerState vlcState() {
    auto reply = players.read(kBusName);
    return reply.isOk() ? reply.value : PlayerState{};
  }
  bool vlcSounds() {
    for (const auto& s : apps.streams())
      if (s.binary == "vlc" && s.processId == vlc->pid()) return true;
    return false;
  }

  const std::filesystem::path& shared() const { return bus.dir().path(); }
  std::filesystem::path pulseSocket() const { return shared() / "pulse"; }

  static constexpr const char* kBusName = "org.mpris.MediaPlayer2.vlc";
  OwnBus bus{OwnBus::Type::session};
  TempDir dir;
  std::unique_ptr<TestProgram> pulse;
  std::unique_ptr<TestProgram> vlc;
  MprisPlayers players;
  PipeWireSoundingApps apps;
};

TEST_F(RealPlayer, VlcIsReadCommandedAndHeard) {
  startPulseServer();
  writeMedia();
  startVlc();
  ASSERT_TRUE(within(30, [&] { return vlcState().playbackStatus == "Playing"; }))
      << "VLC did not come up on the bus: " << vlc->output();
  // VLC owns its plain name and an instance name; both are the one process.
  const auto listed = players.players();
  ASSERT_FALSE(listed.empty());
  for (const auto& p : listed) {
    std::printf("player: %s (%s), pid %d\n", p.identity.c_str(), p.busName.c_str(), p.processId);
    EXPECT_EQ(p.processId, vlc->pid()) << p.busName;
    EXPECT_EQ(PlayerAppId::ofPlayer(p), "vlc") << p.busName;
  }
  ASSERT_TRUE(within(20, [&] { return vlcSounds(); })) << "VLC's stream never sounded: " << pulse->output();

  // The store over the real reader: the first tick names VLC with the file's title and length.
  AppStore::Options o = options();
  o.nowPlaying = realNowPlaying();
  auto store = AppStore::make(std::make_shared<MockAudioEngine>(), discovery, false, o);
  store->live.set(true);
  auto reading = [&](const std::function<bool()>& done) {
    return within(30, [&] {
      loop.advance(1.0);
      loop.drain();
      return done();
    });
  };
  ASSERT_TRUE(reading([&] { return store->nowTitle.get() == "First Light"; })) << store->nowTitle.get();
  std::printf("now playing: %s — %s, %.0f s, source %s\n", store->nowTitle.get().c_str(),
              store->nowArtist.get().c_str(), store->nowDuration.get(), store->nowSource.get().c_str());
  EXPECT_EQ(store->nowSource.get(), "VLC");
  EXPECT_EQ(store->nowArtist.get(), "Test Band");
  EXPECT_EQ(store->nowDuration.get(), 20);
  EXPECT_TRUE(store->nowPlaying.get());
  EXPECT_TRUE(store->nowControllable.get());

  // The store's commands, as VLC reports their effect.
  store->playerCommand("playpause");
  EXPECT_TRUE(within(20, [&] { return vlcState().playbackStatus == "Paused"; })) << vlcState().playbackStatus;
  EXPECT_TRUE(within(20, [&] { return !vlcSounds(); })) << "a paused VLC is still listed as sounding";
  ASSERT_TRUE(reading([&] { return !store->nowPlaying.get(); }));
  store->playerCommand("playpause");
  EXPECT_TRUE(within(20, [&] { return vlcState().playbackStatus == "Playing"; })) << vlcState().playbackStatus;
  EXPECT_TRUE(within(20, [&] { return vlcSounds(); })) << "VLC playing again is not listed";
  store->playerCommand("next");
  EXPECT_TRUE(within(20, [&] { return vlcState().title == "Second Wind"; })) << vlcState().title;
  EXPECT_TRUE(reading([&] { return store->nowTitle.get() == "Second Wind"; })) << store->nowTitle.get();
  store->playerCommand("prev");
  EXPECT_TRUE(within(20, [&] { return vlcState().title == "First Light"; })) << vlcState().title;
}
