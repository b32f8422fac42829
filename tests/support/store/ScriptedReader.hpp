#pragma once
// A scripted now-playing reader for the store tests: it answers each reading on the main loop
// with the scripted track and artwork (or holds the answer back until released), counts its
// readings and records its commands. Kept apart from the store's header (see NowPlayingBridge).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/Image.hpp"
#include "store/NowPlayingBridge.hpp"

class NowPlaying;

class ScriptedReader {
 public:
  ScriptedReader();
  ~ScriptedReader();

  // The reader to hand the store (AppStore::Options::nowPlaying).
  std::shared_ptr<NowPlaying> reader() const;
  // A reader that never answers and sends nothing anywhere: the store tests' default, so no
  // test reads the machine's players.
  static std::shared_ptr<NowPlaying> silent();
  // The real reader over the session bus's MPRIS players, with the process pid of the app
  // appId as the one sounding stream (as the audio server would report it).
  static std::shared_ptr<NowPlaying> mpris(const std::string& appId, int pid);

  // The next answers: this track (none: nothing plays), artwork and art flag.
  void script(std::optional<NowPlayingBridge::Track> track, std::shared_ptr<const Image> art = nullptr,
              bool artFlag = false);
  // While holding, answers wait until release() posts them.
  void hold(bool on);
  void release();
  void setControllable(bool on);
  void setDispatched(bool on);

  int fetches() const;
  std::vector<std::string> commands() const;

  struct State;  // shared with the reader itself

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<NowPlaying> reader_;
};
