// The now-playing reader over fake players and sounding apps: which source wins, how a player's
// state becomes a track, freshness, one reading at a time, and hung players.
#include <gtest/gtest.h>

#include "remote/NowPlayingFakes.hpp"

namespace {

using Track = NowPlaying::Track;

class NowPlayingReader : public NowPlayingFixture {
 protected:
  void addMusic(const std::string& status, int pid = 100) {
    PlayerState s = playerState(status, "Song", 200'000'000, 12'500'000);
    s.loopStatus = "None";
    players->add(kMusicBus, "org.gnome.Rhythmbox3", pid, s);
  }
  void soundOnly(std::vector<SoundingStream> streams) {
    apps->edit([&](FakeSoundingApps& a) { a.sounding = std::move(streams); });
  }
};

TEST_F(NowPlayingReader, PausedMusicPlayerStaysTheSourceThroughTheRememberedPlayer) {
  addMusic("Playing");
  soundOnly({streamOf("rhythmbox", 100)});
  Result first = fetchOne();
  ASSERT_TRUE(first.track);
  EXPECT_EQ(first.track->source, "Rhythmbox");
  EXPECT_EQ(first.track->bundleID, "org.gnome.Rhythmbox3");
  EXPECT_TRUE(first.track->playing);
  EXPECT_TRUE(reader->controllable());
  ASSERT_TRUE(reader->rememberedSource());
  EXPECT_EQ(reader->rememberedSource()->bundle, "org.gnome.Rhythmbox3");

  players->edit(kMusicBus, [](auto& p) { p.state.playbackStatus = "Paused"; });
  soundOnly({});
  Result paused = fetchOne();
  ASSERT_TRUE(paused.track);
  EXPECT_EQ(paused.track->source, "Rhythmbox");
  EXPECT_FALSE(paused.track->playing);
  EXPECT_TRUE(reader->controllable());
}

TEST_F(NowPlayingReader, SourcePriorityFollowsTheKnownTableThenRegularApps) {
  addMusic("Playing");
  players->add(kChromiumBus, "", 300, playerState("Playing", "Clip"));
  apps->entries["mpv"] = DesktopEntry{"mpv Media Player", false, {}, {}, {}};
  apps->entries["org.gnome.Rhythmbox3"] = DesktopEntry{"Rhythmbox", false, {}, {}, {}};

  // A regular app and a browser sound before the music player: the music player wins.
  soundOnly({streamOf("mpv", 200), streamOf("chromium-browser", 300), streamOf("rhythmbox", 100)});
  Result music = fetchOne();
  ASSERT_TRUE(music.track);
  EXPECT_EQ(music.track->source, "Rhythmbox");

  // The browser still beats the regular app; it takes no commands.
  soundOnly({streamOf("mpv", 200), streamOf("chromium-browser", 300)});
  Result tab = fetchOne();
  ASSERT_TRUE(tab.track);
  EXPECT_EQ(tab.track->source, "Chromium");
  EXPECT_EQ(tab.track->title, "Clip");
  EXPECT_FALSE(reader->controllable());

  // The regular app alone: a plain track named after it.
  soundOnly({streamOf("mpv", 200)});
  Result plain = fetchOne();
  ASSERT_TRUE(plain.track);
  Track expected;
  expected.title = "mpv Media Player";
  expected.playing = true;
  expected.source = "mpv Media Player";
  expected.bundleID = "mpv";
  EXPECT_EQ(*plain.track, expected);
  EXPECT_FALSE(reader->controllable());
  // Plain sources are never remembered: the music player still is.
  EXPECT_EQ(reader->rememberedSource()->bundle, "org.gnome.Rhythmbox3");
}

TEST_F(NowPlayingReader, AppsWithoutAShownDesktopEntryAreNeverTheSource) {
  apps->entries["tray-helper"] = DesktopEntry{"Tray Helper", true, {}, {}, {}};
  for (const char* binary : {"no-entry-daemon", "tray-helper"}) {
    soundOnly({streamOf(binary, 500)});
    EXPECT_FALSE(fetchOne().track) << binary;
    EXPECT_FALSE(reader->controllable());
  }
  // Without an entry's name the label is the id.
  apps->entries["nameless"] = DesktopEntry{"", false, {}, {}, {}};
  soundOnly({streamOf("nameless", 501)});
  Result r = fetchOne();
  ASSERT_TRUE(r.track);
  EXPECT_EQ(r.track->title, "nameless");
}

TEST_F(NowPlayingReader, PlayingBundlesNormaliseMatchAndDropDuplicatesAndOurOwnStreams) {
  std::vector<PlayerInfo> listed{
      {"org.mpris.MediaPlayer2.chromium.instance1234", 42, "Chromium", "", "Playing"},
      {"org.mpris.MediaPlayer2.vlc", 7, "VLC media player", "vlc", "Playing"},
  };
  std::vector<SoundingStream> streams{
      streamOf("chrome"),                      // binary through the table
      streamOf("renderer", 42),                // matched to the player by process id
      streamOf("quillary", 9),                 // our own
      streamOf("vlc-helper", 7),               // process id wins over the binary
      streamOf("anything", 0, "org.gnome.Totem"),  // application.id wins over the binary
      streamOf("chrome", 0),                   // duplicate
      streamOf("", 0),                         // nothing to name it by
  };
  EXPECT_EQ(NowPlaying::playingBundles(streams, listed),
            (std::vector<std::string>{"google-chrome", "chromium", "vlc", "org.gnome.Totem"}));

  const std::pair<const char*, const char*> busNames[] = {
      {"org.mpris.MediaPlayer2.chromium.instance1234", "chromium"},
      {"org.mpris.MediaPlayer2.firefox.instance_1_23", "firefox"},
      {"org.mpris.MediaPlayer2.vlc", "vlc"},
      {"org.mpris.MediaPlayer2.foo.instance", "foo.instance"},
      {"org.example.Other", ""},
  };
  for (auto [bus, id] : busNames) EXPECT_EQ(PlayerAppId::fromBusName(bus), id) << bus;
  EXPECT_EQ(PlayerAppId::fromBinary("chromium-browser"), "chromium");
  EXPECT_EQ(PlayerAppId::fromBinary("vlc"), "vlc");
}

TEST_F(NowPlayingReader, PlayerStateBecomesTheTrackRowByRow) {
  struct Case {
    const char* bus;
    const char* entry;
    const char* loop;
    int64_t length;
    bool repeatOn;
    bool shuffle;
    bool hasTimeline;
  };
  const Case cases[] = {
      {kMusicBus, "org.gnome.Rhythmbox3", "None", 200'000'000, false, true, true},
      {kMusicBus, "org.gnome.Rhythmbox3", "Track", 200'000'000, true, true, true},
      {kMusicBus, "org.gnome.Rhythmbox3", "Playlist", 200'000'000, true, true, true},
      {kMusicBus, "org.gnome.Rhythmbox3", "", 0, false, true, true},  // no LoopStatus at all
      {kSpotifyBus, "spotify", "Playlist", 200'000'000, false, false, true},
      {kVlcBus, "vlc", "Track", 200'000'000, false, false, true},
      {kVlcBus, "vlc", "None", 0, false, false, false},
  };
  int pid = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bus) + " " + c.loop);
    players = std::make_shared<FakeMediaPlayers>();
    reader = std::make_unique<NowPlaying>(players, apps, [](std::string_view) {});
    PlayerState s = playerState("Paused", "Song", c.length, 61'250'000);
    s.loopStatus = c.loop;
    s.shuffle = true;
    players->add(c.bus, c.entry, ++pid, s);
    soundOnly({streamOf("player", pid)});
    Result r = fetchOne();
    ASSERT_TRUE(r.track);
    EXPECT_DOUBLE_EQ(r.track->position, 61.25);
    EXPECT_DOUBLE_EQ(r.track->duration, double(c.length) / 1e6);
    EXPECT_FALSE(r.track->playing);
    EXPECT_EQ(r.track->repeatOn, c.repeatOn);
    EXPECT_EQ(r.track->shuffle, c.shuffle);
    EXPECT_EQ(r.track->hasTimeline, c.hasTimeline);
    EXPECT_EQ(r.track->artist, "Artist");
    EXPECT_EQ(r.track->album, "Album");
    EXPECT_TRUE(r.lookupRan);  // a first reading is fresh
    EXPECT_FALSE(r.image);
  }
}

TEST_F(NowPlayingReader, StoppedPlayersAndUntitledTracksGiveNothing) {
  for (auto [status, title] : {std::pair{"Stopped", "Song"}, {"Playing", ""}, {"", "Song"}}) {
    players = std::make_shared<FakeMediaPlayers>();
    reader = std::make_unique<NowPlaying>(players, apps, [](std::string_view) {});
    players->add(kVlcBus, "vlc", 7, playerState(status, title, 1'000'000));
    soundOnly({streamOf("vlc", 7)});
    EXPECT_FALSE(fetchOne().track) << status << " / " << title;
  }
}

TEST_F(NowPlayingReader, ASecondFetchWhileOneRunsGetsNoCompletion) {
  addMusic("Playing");
  soundOnly({streamOf("rhythmbox", 100)});
  players->holdReads(true);
  int completions = 0;
  reader->fetch([&](auto, auto, bool) { ++completions; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (players->readsWaiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(players->readsWaiting(), 1);
  EXPECT_TRUE(reader->isFetching());
  reader->fetch([&](auto, auto, bool) { ADD_FAILURE() << "the second fetch completed"; });
  players->holdReads(false);
  ASSERT_TRUE(loop.runUntil([&] { return completions == 1; }, 20));
  ASSERT_TRUE(notFetchingWithin(20));
  // Another full reading afterwards proves nothing of the dropped call is still queued.
  EXPECT_TRUE(fetchOne().track);
  EXPECT_EQ(completions, 1);
}

TEST_F(NowPlayingReader, FreshnessFollowsTheSongAndRestartsAfterAnEmptyReading) {
  // VLC's artwork lookup is settled at once without an image, so a lookup runs exactly when the
  // reading is fresh.
  players->add(kVlcBus, "vlc", 7, playerState("Playing", "Song", 9'000'000, 1'000'000));
  soundOnly({streamOf("vlc", 7)});
  std::vector<bool> fresh;

  Result a = fetchOne();
  fresh.push_back(a.lookupRan);
  players->edit(kVlcBus, [](auto& p) { p.state.positionMicros = 2'000'000; });
  Result b = fetchOne();
  fresh.push_back(b.lookupRan);
  ASSERT_TRUE(a.track && b.track);
  // The same song a second later: not fresh, yet not the same track.
  EXPECT_EQ(a.track->title, b.track->title);
  EXPECT_NE(*a.track, *b.track);
  Track moved = *a.track;
  moved.position = b.track->position;
  EXPECT_EQ(moved, *b.track);

  players->edit(kVlcBus, [](auto& p) { p.state.playbackStatus = "Stopped"; });
  EXPECT_FALSE(fetchOne().track);
  players->edit(kVlcBus, [](auto& p) { p.state.playbackStatus = "Playing"; });
  Result c = fetchOne();
  EXPECT_TRUE(c.track);
  fresh.push_back(c.lookupRan);
  EXPECT_EQ(fresh, (std::vector<bool>{true, false, true}));
}

TEST_F(NowPlayingReader, AHungPlayerEndsTheReadingAtItsTimeOutAndIsNotedOnce) {
  addMusic("Playing");
  soundOnly({streamOf("rhythmbox", 100)});
  players->edit(kMusicBus, [](auto& p) { p.hangs = 2; });
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    Result r = fetchOne();
    EXPECT_FALSE(r.track);
    EXPECT_GE(std::chrono::steady_clock::now() - start, MediaPlayers::kReadTimeout);
    EXPECT_FALSE(reader->isFetching());
  }
  EXPECT_EQ(notesSoFar(), (std::vector<std::string>{"nowplaying: player error org.freedesktop.DBus.Error.Timeout"}));
  // The player is remembered through the errors and read again once it answers.
  EXPECT_TRUE(reader->rememberedSource());
  EXPECT_TRUE(fetchOne().track);

  // A different error is a new note; the same one again is not.
  players->edit(kMusicBus, [](auto& p) { p.failWith = "org.freedesktop.DBus.Error.AccessDenied"; });
  fetchOne();
  fetchOne();
  EXPECT_EQ(notesSoFar().size(), 2u);
  EXPECT_EQ(notesSoFar().back(), "nowplaying: player error org.freedesktop.DBus.Error.AccessDenied");
}

TEST_F(NowPlayingReader, RememberedPlayerIsClearedByAnEmptyReadingButKeptAfterAnError) {
  addMusic("Playing");
  soundOnly({streamOf("rhythmbox", 100)});
  ASSERT_TRUE(fetchOne().track);
  soundOnly({});

  players->edit(kMusicBus, [](auto& p) { p.failWith = "org.freedesktop.DBus.Error.AccessDenied"; });
  EXPECT_FALSE(fetchOne().track);
  EXPECT_TRUE(reader->rememberedSource());
  EXPECT_TRUE(reader->controllable());

  players->edit(kMusicBus, [](auto& p) {
    p.failWith.clear();
    p.state.playbackStatus = "Stopped";
  });
  EXPECT_FALSE(fetchOne().track);
  EXPECT_FALSE(reader->rememberedSource());
  EXPECT_FALSE(reader->controllable());
  // Nothing sounding and nothing remembered: no source at all.
  EXPECT_FALSE(fetchOne().track);
}

TEST_F(NowPlayingReader, RememberedPlayerIsDroppedOnceItsAppNoLongerRuns) {
  addMusic("Playing");
  soundOnly({streamOf("rhythmbox", 100)});
  ASSERT_TRUE(fetchOne().track);
  soundOnly({});
  // The player leaves the bus and no process of the app is left.
  players->edit(kMusicBus, [](auto& p) { p.info.desktopEntry = "something-else"; });
  EXPECT_FALSE(fetchOne().track);
  EXPECT_FALSE(reader->rememberedSource());
  EXPECT_FALSE(reader->controllable());
}

TEST_F(NowPlayingReader, TextNumbersParseWholeWithDecimalCommas) {
  const std::pair<const char*, double> cases[] = {
      {"12.5", 12.5}, {" 12,5\t", 12.5}, {"+3", 3}, {"-2", -2}, {"", 0}, {"abc", 0}, {"1.5s", 0}, {"1,2,3", 0},
  };
  for (auto [text, value] : cases) EXPECT_DOUBLE_EQ(parsePlayerNumber(text), value) << text;
}

}  // namespace
