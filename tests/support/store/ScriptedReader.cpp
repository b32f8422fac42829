#include "support/store/ScriptedReader.hpp"

#include <mutex>

#include "platform/MainLoop.hpp"
#include "platform/players/MprisPlayers.hpp"
#include "remote/NowPlaying.hpp"

struct ScriptedReader::State {
  std::mutex mutex;
  std::optional<NowPlaying::Track> track;
  std::shared_ptr<const Image> art;
  bool artFlag = false;
  bool holding = false;
  bool controllable = true;
  bool dispatched = true;
  int fetches = 0;
  std::vector<std::string> commands;
  std::vector<std::function<void()>> held;
};

namespace {

class Scripted final : public NowPlaying {
 public:
  explicit Scripted(std::shared_ptr<ScriptedReader::State> state)
      : NowPlaying(nullptr, nullptr, [](std::string_view) {}), state_(std::move(state)) {}

  void fetch(Completion completion) override {
    std::lock_guard<std::mutex> l(state_->mutex);
    ++state_->fetches;
    auto answer = [completion, track = state_->track, art = state_->art, flag = state_->artFlag] {
      completion(track, art, flag);
    };
    if (state_->holding) {
      state_->held.push_back(answer);
    } else {
      MainLoop::main().post(answer);
    }
  }
  void command(std::string op, Dispatched dispatched) override {
    bool ok = false;
    {
      std::lock_guard<std::mutex> l(state_->mutex);
      state_->commands.push_back(op);
      ok = state_->dispatched;
    }
    if (dispatched) MainLoop::main().post([dispatched, ok] { dispatched(ok); });
  }
  bool controllable() const override {
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->controllable;
  }

 private:
  std::shared_ptr<ScriptedReader::State> state_;
};

class Silent final : public NowPlaying {
 public:
  Silent() : NowPlaying(nullptr, nullptr, [](std::string_view) {}) {}
  void fetch(Completion) override {}
  void command(std::string, Dispatched) override {}
  bool controllable() const override { return false; }
};

// One app sounding, with no desktop entry.
class OneSoundingApp final : public SoundingApps {
 public:
  OneSoundingApp(std::string appId, int pid) : appId_(std::move(appId)), pid_(pid) {}
  std::vector<SoundingStream> streams() override { return {SoundingStream{appId_, appId_, pid_, appId_}}; }
  bool hasProcess(std::string_view appId) override { return appId == appId_; }
  std::optional<DesktopEntry> desktopEntry(std::string_view) override { return std::nullopt; }

 private:
  std::string appId_;
  int pid_;
};

}  // namespace

std::shared_ptr<NowPlaying> ScriptedReader::mpris(const std::string& appId, int pid) {
  return std::make_shared<NowPlaying>(std::make_shared<MprisPlayers>(), std::make_shared<OneSoundingApp>(appId, pid),
                                      [](std::string_view) {});
}

std::shared_ptr<NowPlaying> ScriptedReader::silent() {
  static const std::shared_ptr<NowPlaying> reader = std::make_shared<Silent>();
  return reader;
}

ScriptedReader::ScriptedReader() : state_(std::make_shared<State>()), reader_(std::make_shared<Scripted>(state_)) {}
ScriptedReader::~ScriptedReader() = default;

std::shared_ptr<NowPlaying> ScriptedReader::reader() const { return reader_; }

void ScriptedReader::script(std::optional<NowPlayingBridge::Track> track, std::shared_ptr<const Image> art, bool artFlag) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->track.reset();
  if (track) {
    NowPlaying::Track t;
    t.title = track->title, t.artist = track->artist, t.album = track->album;
    t.position = track->position, t.duration = track->duration;
    t.playing = track->playing, t.shuffle = track->shuffle, t.repeatOn = track->repeatOn;
    t.source = track->source, t.hasTimeline = track->hasTimeline;
    t.urlString = track->urlString, t.bundleID = track->bundleID;
    state_->track = t;
  }
  state_->art = std::move(art);
  state_->artFlag = artFlag;
}

void ScriptedReader::hold(bool on) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->holding = on;
}

void ScriptedReader::release() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> l(state_->mutex);
    held.swap(state_->held);
  }
  for (auto& answer : held) MainLoop::main().post(answer);
}

void ScriptedReader::setControllable(bool on) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->controllable = on;
}

void ScriptedReader::setDispatched(bool on) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->dispatched = on;
}

int ScriptedReader::fetches() const {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->fetches;
}

std::vector<std::string> ScriptedReader::commands() const {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->commands;
}
