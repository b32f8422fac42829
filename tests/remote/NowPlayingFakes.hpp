/*
 * These fakes stand in for the player bus and the sound server, so a test decides exactly what the
 * reader sees. The test fills or edits the tables, calls fetchOne(), and the reader then pulls
 * from players() and read() on one fake and streams(), hasProcess() and desktopEntry() on the
 * other. Each fake guards its tables with one mutex, so edits can be made while a reading runs.
 * The fixture owns the main loop, and the reader's completions arrive only while the test runs
 * that loop. Its loop must be set as main before the reader exists and stay so until the reader is
 * gone.
 */
#pragma once
// Fakes for the now-playing reader: players and sounding apps as plain tables the test edits,
// a note sink that keeps its lines, and a fixture that runs the reader's completions on the
// test's own main loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.hpp"
#include "platform/players/MediaPlayers.hpp"
#include "platform/players/SoundingApps.hpp"
#include "remote/NowPlaying.hpp"

class FakeMediaPlayers final : public MediaPlayers {
 public:
  struct Player {
    PlayerInfo info;
    PlayerState state;
    // Empty means the player answers normally. While hangs is above zero it wins over this error.
    std::string failWith;  // every call fails with this error name
    int hangs = 0;         // this many calls hang until their time-out
  };

  // Use each bus name once: a second add replaces the player but lists the bus again in order_.
  void add(const std::string& bus, const std::string& desktopEntry, int pid, PlayerState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    Player p;
    // The status is copied here because the next line moves state away. The desktop entry fills
    // two fields, so it also serves as the player's name.
    p.info = {bus, pid, desktopEntry, desktopEntry, state.playbackStatus};
    p.state = std::move(state);
    players_[bus] = std::move(p);
    order_.push_back(bus);
  }
  // Runs the change under the lock, so the callback must not call back into this fake: the mutex
  // is not recursive. An unknown bus throws from at().
  template <typename F>
  void edit(const std::string& bus, F&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(players_.at(bus));
    // The status is kept twice, in the listing and in the state. Copying it after each change
    // keeps players() and read() in agreement, for example when a test sets only
    // state.playbackStatus to "Paused".
    players_.at(bus).info.playbackStatus = players_.at(bus).state.playbackStatus;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // While held, read() waits.
  void holdReads(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = hold;
      // Counting restarts with each hold. Releasing leaves the count alone, so it tells how many
      // reads arrived during the latest hold, not how many are blocked now.
      if (hold) readsWaiting_ = 0;
    }
    wake_.notify_all();
  }
  int readsWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readsWaiting_;
  }

  std::vector<PlayerInfo> players() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PlayerInfo> out;
    // Walks order_ because the map would sort by bus name, and the order of adding would be lost.
    for (const auto& bus : order_) out.push_back(players_.at(bus).info);
    return out;
  }
  PlayerReply<PlayerState> read(const std::string& bus) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (held_) {
        ++readsWaiting_;
        // Waiting gives up the mutex, so the test can still poll readsWaiting() and call
        // holdReads(false). The scope then ends before answer(), which locks the same mutex again.
        wake_.wait(lock, [&] { return !held_; });
      }
    }
    // The empty record keeps reads out of calls(), which lists only commands and property
    // accesses.
    return answer<PlayerState>(bus, kReadTimeout, "", [](Player& p) { return p.state; });
  }
  // Only records the method's name; the player's state stays as it was, so a test that wants a
  // paused player must edit it.
  PlayerReply<PlayerDone> call(const std::string& bus, PlayerMethod m) override {
    return answer<PlayerDone>(bus, kCommandTimeout, std::string(toString(m)), [](Player&) { return PlayerDone{}; });
  }
  PlayerReply<bool> shuffle(const std::string& bus) override {
    return answer<bool>(bus, kCommandTimeout, "get Shuffle", [](Player& p) { return p.state.shuffle; });
  }
  PlayerReply<PlayerDone> setShuffle(const std::string& bus, bool on) override {
    return answer<PlayerDone>(bus, kCommandTimeout, on ? "set Shuffle true" : "set Shuffle false", [on](Player& p) {
      p.state.shuffle = on;
      return PlayerDone{};
    });
  }
  PlayerReply<std::string> loopStatus(const std::string& bus) override {
    return answer<std::string>(bus, kCommandTimeout, "get LoopStatus", [](Player& p) { return p.state.loopStatus; });
  }
  PlayerReply<PlayerDone> setLoopStatus(const std::string& bus, const std::string& status) override {
    return answer<PlayerDone>(bus, kCommandTimeout, "set LoopStatus " + status, [status](Player& p) {
      p.state.loopStatus = status;
      return PlayerDone{};
    });
  }

 private:
  // The shared path of every per-player call, tried in a fixed order: unknown bus, hang, named
  // error, then success. A call is recorded only on success, just before body runs under the lock,
  // so calls() never shows one that failed.
  template <typename T, typename Body>
  PlayerReply<T> answer(const std::string& bus, std::chrono::milliseconds timeout, const std::string& record, Body body) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = players_.find(bus);
    if (it == players_.end()) return PlayerReply<T>::absent();
    if (it->second.hangs > 0) {
      // A player that never answers: the call gives up at its time-out.
      --it->second.hangs;
      // Sleeping with the lock held would block the test's own edits for the whole time-out. The
      // iterator is not used after this point.
      lock.unlock();
      std::this_thread::sleep_for(timeout);
      return PlayerReply<T>::failed("org.freedesktop.DBus.Error.Timeout");
    }
    if (!it->second.failWith.empty()) return PlayerReply<T>::failed(it->second.failWith);
    if (!record.empty()) calls_.push_back(record);
    return PlayerReply<T>::ok(body(it->second));
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Player> players_;
  std::vector<std::string> order_;
  std::vector<std::string> calls_;
  bool held_ = false;
  int readsWaiting_ = 0;
};

// The tables are public so a test can fill them directly before a reading starts; once one may be
// running, changes belong in edit(), which takes the lock the three queries use.
class FakeSoundingApps final : public SoundingApps {
 public:
  std::vector<SoundingStream> sounding;
  std::set<std::string> processes;
  std::map<std::string, DesktopEntry> entries;

  std::vector<SoundingStream> streams() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return sounding;
  }
  bool hasProcess(std::string_view appId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return processes.count(std::string(appId)) > 0;
  }
  std::optional<DesktopEntry> desktopEntry(std::string_view appId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries.find(std::string(appId));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  // Edits the tables while no reading looks at them.
  template <typename F>
  void edit(F&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(*this);
  }

 private:
  std::mutex mutex_;
};

// The binary doubles as the stream's last field. A pid of 0 and an empty application id leave only
// the binary to identify the stream by.
inline SoundingStream streamOf(const std::string& binary, int pid = 0, const std::string& applicationId = "") {
  return SoundingStream{applicationId, binary, pid, binary};
}

// Times are in microseconds, so 200'000'000 is 200 seconds. An empty title also empties artist and
// album, which gives a wholly untitled track.
inline PlayerState playerState(const std::string& status, const std::string& title, int64_t lengthMicros = 0,
                               int64_t positionMicros = 0) {
  PlayerState s;
  s.playbackStatus = status;
  s.title = title;
  s.artist = title.empty() ? "" : "Artist";
  s.album = title.empty() ? "" : "Album";
  s.lengthMicros = lengthMicros;
  s.positionMicros = positionMicros;
  return s;
}

// The reader over the fakes, with its completions on this test's main loop.
class NowPlayingFixture : public ::testing::Test {
 protected:
  static constexpr const char* kMusicBus = "org.mpris.MediaPlayer2.rhythmbox";
  static constexpr const char* kSpotifyBus = "org.mpris.MediaPlayer2.spotify";
  static constexpr const char* kVlcBus = "org.mpris.MediaPlayer2.vlc";
  static constexpr const char* kChromiumBus = "org.mpris.MediaPlayer2.chromium.instance77";

  struct Result {
    std::optional<NowPlaying::Track> track;
    std::shared_ptr<const Image> image;
    bool lookupRan = false;
  };

  void SetUp() override {
    MainLoop::setMain(&loop);
    // The sink locks because a note can be written while the test thread copies the list.
    reader = std::make_unique<NowPlaying>(players, apps, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(notesMutex);
      notes.emplace_back(line);
    });
  }
  void TearDown() override {
    // The reader goes first, while the loop is still main. Left to the destructor it would outlive
    // notes and notesMutex, which are declared after it and which its sink uses.
    reader.reset();
    MainLoop::setMain(nullptr);
  }

  // One reading, waited for on the main loop; the busy flag is clear again afterwards.
  Result fetchOne() {
    std::optional<Result> got;
    reader->fetch([&](std::optional<NowPlaying::Track> t, std::shared_ptr<const Image> i, bool ran) {
      EXPECT_TRUE(loop.isLoopThread());
      EXPECT_FALSE(got.has_value()) << "completion ran twice";
      got = Result{std::move(t), std::move(i), ran};
    });
    // Runs the loop until the completion has stored its result, for at most 20 seconds. On a
    // time-out the expectation fails and an empty Result is returned.
    EXPECT_TRUE(loop.runUntil([&] { return got.has_value(); }, 20));
    EXPECT_TRUE(notFetchingWithin(20));
    return got.value_or(Result{});
  }

  // The busy flag clears on the reader's queue just after the completion is queued; nothing
  // wakes the main loop for it, so it is polled.
  bool notFetchingWithin(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (reader->isFetching()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::vector<std::string> notesSoFar() {
    std::lock_guard<std::mutex> lock(notesMutex);
    return notes;
  }

  RunLoop loop;
  std::shared_ptr<FakeMediaPlayers> players = std::make_shared<FakeMediaPlayers>();
  std::shared_ptr<FakeSoundingApps> apps = std::make_shared<FakeSoundingApps>();
  std::unique_ptr<NowPlaying> reader;
  std::mutex notesMutex;
  std::vector<std::string> notes;
};
