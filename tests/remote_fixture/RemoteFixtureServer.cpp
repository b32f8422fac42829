// remote_fixture_server: a real web remote server over a FixtureStore, for the page tests and
// manual checks. It binds loopback on a free port with a temporary settings and support folder,
// prints "port token" as its first line and the phone's link as "link <url>" (as the program
// prints it, on 127.0.0.1) after it, then one line per command the store receives and per
// lifecycle note, and takes JSON lines on standard input:
//   {"cmd":"state","state":{...}}           replace the state document
//   {"cmd":"set","key":"title","value":..}   change one state member
//   {"cmd":"face","input":{...},"art":64}    set the face input (title, artist, album, source,
//                                            format, line, sync, live, playing, timeline, pos,
//                                            dur, speakers, lyrics, lossless) and art of the
//                                            test image at that side (0: none); "cut" and "mark"
//                                            add those images as PNG of that side
//                                            ("key" makes a new picture of the same side)
//   {"cmd":"broadcast","force":true}         broadcastIfChanged
//   {"cmd":"meters","v":0.1,"l":0.2,"r":0.3,"g":-1,"m":0.8}
//   {"cmd":"stop"} {"cmd":"start"} {"cmd":"token"} (a new token, printed as "port token")
//   {"cmd":"quit"}
// Flags: --advertise publishes the DNS-SD service; --bind ADDRESS listens there instead of
// 127.0.0.1 (e.g. ::ffff:127.0.0.1).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "model/AppIdentity.hpp"
#include "model/LifecycleNote.hpp"
#include "platform/Paths.hpp"
#include "platform/RunLoop.hpp"
#include "remote/RemoteServer.hpp"
#include "remote_fixture/FixtureStore.hpp"

namespace {

std::mutex gOut;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOut);
  std::cout << line << std::endl;
}

FaceInput faceInputFrom(const nlohmann::json& j) {
  FaceInput in;
  in.title = j.value("title", "");
  in.artist = j.value("artist", "");
  in.album = j.value("album", "");
  in.source = j.value("source", "");
  in.format = j.value("format", "");
  in.line = j.value("line", "");
  in.sync = j.value("sync", "");
  in.live = j.value("live", false);
  in.playing = j.value("playing", false);
  in.timeline = j.value("timeline", true);
  in.pos = j.value("pos", 0.0);
  in.dur = j.value("dur", 0.0);
  in.posAt = std::chrono::system_clock::now();
  if (j.contains("speakers") && j["speakers"].is_array())
    for (const auto& name : j["speakers"])
      if (name.is_string()) in.speakers.push_back(name);
  if (j.contains("lyrics") && j["lyrics"].is_string()) in.lyrics = j["lyrics"].get<std::string>();
  in.lossless = j.value("lossless", false);
  return in;
}

void handle(const nlohmann::json& line, RunLoop& loop, FixtureStore& store, const std::shared_ptr<RemoteServer>& server) {
  const std::string cmd = line.value("cmd", "");
  if (cmd == "state" && line.contains("state")) {
    store.setState(line["state"]);
  } else if (cmd == "set" && line.contains("key") && line["key"].is_string()) {
    store.setStateValue(line["key"], line.value("value", nlohmann::json()));
  } else if (cmd == "face") {
    FaceMedia media;
    const int side = line.value("art", 0);
    if (side > 0) {
      if (auto image = FaceTestImage::make(side)) {
        media.artSource = std::make_shared<const Image>(std::move(*image));
        media.artIdentity = "fixture-art-" + std::to_string(side);
      }
    }
    // The cut-out and the mark: the test image as PNG at that side, keyed by side and "key".
    auto png = [&](const char* name) -> std::optional<FacePNG> {
      const int pngSide = line.value(name, 0);
      if (pngSide <= 0) return std::nullopt;
      auto image = FaceTestImage::make(pngSide);
      auto bytes = image ? ImageEncode::png(*image) : std::nullopt;
      if (!bytes) return std::nullopt;
      return FacePNG{std::string(name) + "-" + std::to_string(pngSide) + "-" + line.value("key", std::string()),
                     std::make_shared<const std::vector<uint8_t>>(std::move(*bytes))};
    };
    media.cut = png("cut");
    media.mark = png("mark");
    store.setFace(faceInputFrom(line.value("input", nlohmann::json::object())), std::move(media));
    store.setArt(side);
  } else if (cmd == "broadcast") {
    server->broadcastIfChanged(line.value("force", false));
  } else if (cmd == "meters") {
    server->pushFaceMeters(line.value("v", 0.0), line.value("l", 0.0), line.value("r", 0.0), line.value("g", 0.0),
                           line.value("m", 0.0));
  } else if (cmd == "stop") {
    server->stop();
  } else if (cmd == "start") {
    server->start();
  } else if (cmd == "token") {
    server->regenerateToken();
    say(std::to_string(server->port()) + " " + server->token());
    say("link " + RemoteServer::pairingLink("127.0.0.1", server->port(), server->token()));
  } else if (cmd == "quit") {
    loop.stop();
  } else {
    say("unknown " + line.dump());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool advertise = false;
  std::string bind = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--advertise") {
      advertise = true;
    } else if (arg == "--bind" && i + 1 < argc) {
      bind = argv[++i];
    } else {
      std::cerr << "usage: remote_fixture_server [--advertise] [--bind ADDRESS]\n";
      return 2;
    }
  }
  // A private settings domain and support folder: the fixture never touches a user's files.
  const auto scratch = Paths::makeTempDir("quillary-remote-fixture");
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  // The lifecycle notes go to that private folder even when started from a test run, so the
  // face-client lines below reach standard output.
  AppIdentity::setTestProcessOverride(false);

  RunLoop loop;
  MainLoop::setMain(&loop);
  auto store = std::make_shared<FixtureStore>();
  store->setCommandListener([](const FixtureStore::Command& c) { say("command " + c.object.dump()); });
  RemoteServer::Options options;
  options.bindAddress = bind;
  options.advertise = advertise;
  auto server = RemoteServer::make(store, 0, options);
  server->start();
  if (server->port() == 0) {
    std::cerr << "remote_fixture_server: cannot listen\n";
    return 1;
  }
  say(std::to_string(server->port()) + " " + server->token());
  say("link " + RemoteServer::pairingLink("127.0.0.1", server->port(), server->token()));

  // The lifecycle notes (face-client lines and the like), one printed line each.
  std::atomic<bool> running{true};
  std::thread notes([&] {
    std::streamoff seen = 0;
    while (running) {
      std::ifstream in(LifecycleNote::fileURL());
      if (in) {
        in.seekg(seen);
        std::string text;
        while (std::getline(in, text)) {
          if (in.eof()) break;  // a line still being written
          seen = in.tellg();
          say(text);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread input([&] {
    std::string text;
    while (std::getline(std::cin, text)) {
      auto line = nlohmann::json::parse(text, nullptr, false);
      if (line.is_discarded() || !line.is_object()) {
        say("unreadable " + text);
        continue;
      }
      loop.post([&, line] { handle(line, loop, *store, server); });
    }
    loop.post([&] { loop.stop(); });  // standard input closed: quit
  });

  loop.run();
  running = false;
  server->stop();
  server.reset();
  notes.join();
  input.detach();  // may still wait on standard input
  MainLoop::setMain(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  std::fflush(stdout);
  _exit(0);
}
