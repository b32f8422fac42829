// Transport commands to the active source: which ops each player takes, the shuffle and repeat
// toggles, refusals, and a hung player that must not block the next command.
#include <gtest/gtest.h>

#include "remote/NowPlayingFakes.hpp"

namespace {

// Sends transport ops through the reader to fake players and checks both the reported result and
// the calls the players recorded. source() sets up a player together with a sounding stream, which
// makes it the active source; send() then issues an op and runs the main loop until the report
// arrives. Refused ops must report false and leave the call list empty.
class PlayerCommands : public NowPlayingFixture {
 protected:
  void source(const char* bus, const char* entry, const char* binary, PlayerState state = playerState("Playing", "Song")) {
    // Player and stream share the number 10, which ties the sound to this player.
    players->add(bus, entry, 10, std::move(state));
    apps->edit([&](FakeSoundingApps& a) { a.sounding = {streamOf(binary, 10)}; });
  }
  // Sends op and waits for its report on the main loop.
  bool send(const std::string& op) {
    // Empty means no report yet, which keeps a missing report apart from a false one and lets the
    // callback catch a second report.
    std::optional<bool> got;
    reader->command(op, [&](bool ok) {
      EXPECT_TRUE(loop.isLoopThread());
      EXPECT_FALSE(got.has_value());
      got = ok;
    });
    EXPECT_TRUE(loop.runUntil([&] { return got.has_value(); }, 20)) << op;
    return got.value_or(false);
  }
};

TEST_F(PlayerCommands, TransportOpsReachTheirMethods) {
  source(kVlcBus, "vlc", "vlc");
  EXPECT_TRUE(send("playpause"));
  EXPECT_TRUE(send("next"));
  EXPECT_TRUE(send("prev"));
  EXPECT_EQ(players->calls(), (std::vector<std::string>{"PlayPause", "Next", "Previous"}));
}

TEST_F(PlayerCommands, ShuffleAndRepeatOnlyOnTheMusicRow) {
  source(kSpotifyBus, "spotify", "spotify");
  // Shuffle and repeat are refused for this player, the others because op names match exactly:
  // "PlayPause" is a player method, not an op.
  for (const char* op : {"shuffle", "repeat", "PlayPause", "play", ""}) EXPECT_FALSE(send(op)) << op;
  EXPECT_TRUE(players->calls().empty());
}

TEST_F(PlayerCommands, MusicRowTogglesShuffleAndRepeat) {
  PlayerState s = playerState("Paused", "Song");
  s.loopStatus = "None";
  source(kMusicBus, "org.gnome.Rhythmbox3", "rhythmbox", s);
  EXPECT_TRUE(send("repeat"));
  EXPECT_TRUE(send("shuffle"));
  // Changed behind the reader's back: the toggle has to read the status afresh. "None" goes to
  // "Playlist", while "Track" goes to "None".
  players->edit(kMusicBus, [](auto& p) { p.state.loopStatus = "Track"; });
  EXPECT_TRUE(send("repeat"));
  EXPECT_EQ(players->calls(), (std::vector<std::string>{"get LoopStatus", "set LoopStatus Playlist", "get Shuffle",
                                                        "set Shuffle true", "get LoopStatus", "set LoopStatus None"}));
}

TEST_F(PlayerCommands, BrowsersOtherAppsAndNoSourceRefuseEveryOp) {
  // This player stays registered and playing in all scenes, so the refusals do not come from a
  // lack of players.
  players->add(kChromiumBus, "chromium", 10, playerState("Playing", "Clip"));
  apps->entries["mpv"] = DesktopEntry{"mpv", false, {}, {}, {}};
  const std::vector<std::vector<SoundingStream>> scenes{
      {streamOf("chromium", 10)},  // a browser
      {streamOf("mpv", 11)},       // a plain source
      {},                          // nothing at all
  };
  for (const auto& scene : scenes) {
    apps->edit([&](FakeSoundingApps& a) { a.sounding = scene; });
    for (const char* op : {"playpause", "next", "prev", "shuffle", "repeat"}) EXPECT_FALSE(send(op)) << op;
  }
  EXPECT_TRUE(players->calls().empty());
}

TEST_F(PlayerCommands, ACommandWithoutCallbackIsStillSent) {
  source(kSpotifyBus, "spotify", "spotify");
  reader->command("next");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With no callback there is no report to wait for, so the recorded call itself is polled.
  while (players->calls().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(players->calls(), std::vector<std::string>{"Next"});
  EXPECT_EQ(loop.drain(), 0);  // nothing was reported
}

TEST_F(PlayerCommands, AHungPlayerFailsAtTheCommandTimeOutAndTheNextCommandRuns) {
  source(kVlcBus, "vlc", "vlc");
  // Only one call hangs, so the command after it can succeed.
  players->edit(kVlcBus, [](auto& p) { p.hangs = 1; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(send("playpause"));
  // Taking at least the timeout shows that the op was really tried and not refused up front.
  EXPECT_GE(std::chrono::steady_clock::now() - start, MediaPlayers::kCommandTimeout);
  EXPECT_TRUE(send("next"));
  EXPECT_EQ(players->calls(), std::vector<std::string>{"Next"});
  // A command failure is not a reading's error: nothing is noted.
  EXPECT_TRUE(notesSoFar().empty());
}

}  // namespace
