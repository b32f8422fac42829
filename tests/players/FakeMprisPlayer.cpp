// fake_mpris_player: a small MPRIS player on the session bus for the media-player tests. It
// owns the name given (default "org.mpris.MediaPlayer2.vlc"), serves scripted metadata and
// status, prints one line per call it receives ("call PlayPause", "set Shuffle true") and
// "ready" once its name is on the bus. With --silent it takes its name and never answers.
//
//   fake_mpris_player [--name N] [--desktop-entry E] [--identity I] [--status S] [--title T]
//                     [--artist A]... [--album A] [--length US] [--position US] [--loop L]
//                     [--shuffle 0|1] [--url U] [--art-url U] [--silent]
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--name", "org.mpris.MediaPlayer2.vlc"},
                                         {"--desktop-entry", "vlc"},
                                         {"--identity", "Fake player"},
                                         {"--status", "Playing"},
                                         {"--title", "Song"},
                                         {"--album", ""},
                                         {"--length", "0"},
                                         {"--position", "0"},
                                         {"--loop", "None"},
                                         {"--shuffle", "0"},
                                         {"--url", ""},
                                         {"--art-url", ""}};
  std::vector<std::string> artists;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--silent") {
      silent = true;
    } else if (i + 1 < argc && a == "--artist") {
      artists.push_back(argv[++i]);
    } else if (i + 1 < argc && opt.count(a)) {
      opt[a] = argv[++i];
    } else {
      std::fprintf(stderr, "fake_mpris_player: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  try {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto connection = address && *address ? sdbus::createSessionBusConnectionWithAddress(address)
                                          : sdbus::createSessionBusConnection();
    if (silent) {
      connection->requestName(opt["--name"]);
      say("ready");
      // Calls queue up on the socket and are never read.
      for (;;) ::pause();
    }

    bool shuffle = opt["--shuffle"] == "1";
    std::string loop = opt["--loop"];
    std::string status = opt["--status"];
    auto object = sdbus::createObject(*connection, "/org/mpris/MediaPlayer2");
    object->registerProperty("Identity").onInterface(kRoot).withGetter([&] { return opt["--identity"]; });
    object->registerProperty("DesktopEntry").onInterface(kRoot).withGetter([&] { return opt["--desktop-entry"]; });
    for (const char* method : {"PlayPause", "Next", "Previous", "Play", "Pause", "Stop"}) {
      std::string name = method;
      object->registerMethod(name).onInterface(kPlayer).implementedAs([name] { say("call " + name); });
    }
    for (const char* can : {"CanControl", "CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"}) {
      object->registerProperty(can).onInterface(kPlayer).withGetter([] { return true; });
    }
    object->registerProperty("PlaybackStatus").onInterface(kPlayer).withGetter([&] { return status; });
    object->registerProperty("Position").onInterface(kPlayer).withGetter([&] {
      return int64_t(std::atoll(opt["--position"].c_str()));
    });
    object->registerProperty("Shuffle")
        .onInterface(kPlayer)
        .withGetter([&] { return shuffle; })
        .withSetter([&](const bool& on) {
          shuffle = on;
          say(std::string("set Shuffle ") + (on ? "true" : "false"));
        });
    object->registerProperty("LoopStatus")
        .onInterface(kPlayer)
        .withGetter([&] { return loop; })
        .withSetter([&](const std::string& value) {
          loop = value;
          say("set LoopStatus " + value);
        });
    object->registerProperty("Metadata").onInterface(kPlayer).withGetter([&] {
      std::map<std::string, sdbus::Variant> m;
      m["mpris:trackid"] = sdbus::Variant(sdbus::ObjectPath("/org/mpris/MediaPlayer2/Track/1"));
      m["xesam:title"] = sdbus::Variant(opt["--title"]);
      m["xesam:artist"] = sdbus::Variant(artists);
      m["xesam:album"] = sdbus::Variant(opt["--album"]);
      m["mpris:length"] = sdbus::Variant(int64_t(std::atoll(opt["--length"].c_str())));
      if (!opt["--url"].empty()) m["xesam:url"] = sdbus::Variant(opt["--url"]);
      if (!opt["--art-url"].empty()) m["mpris:artUrl"] = sdbus::Variant(opt["--art-url"]);
      return m;
    });
    object->finishRegistration();
    connection->requestName(opt["--name"]);
    say("ready");
    connection->enterEventLoop();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "fake_mpris_player: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
    return 1;
  }
  return 0;
}
