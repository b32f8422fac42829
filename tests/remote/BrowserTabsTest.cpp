// Browser tabs as now-playing sources: the title clean-up, the media URL patterns, generic
// titles, and which of a browser's players is read.
#include <gtest/gtest.h>

#include "remote/MediaStub.hpp"

namespace {

class BrowserTabs : public MediaStubFixture {};

TEST_F(BrowserTabs, TitleCleanUpTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"(3) Song - YouTube", "Song"},
      {"(a) Song", "(a) Song"},
      {"x - YouTube Music", "x"},
      {"x - YouTube - YouTube", "x - YouTube"},
      {"(\u0663) Song", "Song"},  // an Arabic-Indic digit
      {"(\u2167)\tSong", "Song"},  // a letter number (Roman numeral eight)
      {"() x", "x"},
      {"(12 Song", "(12 Song"},
      {" \n\u2003Song | Spotify\u2029 ", "Song"},
      {"Track | SoundCloud", "Track"},
      {"(1) ", ""},
      {"(\xff) x", "(\xff) x"},  // a broken byte is no digit
  };
  for (auto [raw, clean] : cases) EXPECT_EQ(NowPlaying::cleanBrowserTitle(raw), clean) << raw;
}

TEST_F(BrowserTabs, EveryMediaPatternGivesATrackAndOtherPagesNothing) {
  const char* media[] = {
      "https://www.youtube.com/watch?v=x", "https://www.youtube.com/shorts/x", "https://music.youtube.com/watch?v=x",
      "https://soundcloud.com/a/b",        "https://open.spotify.com/track/x", "https://www.netflix.com/watch/1",
      "https://www.primevideo.com/detail", "https://www.twitch.tv/someone",     "https://vimeo.com/1",
      "https://www.hotstar.com/in/1",      "https://music.apple.com/us/album/1",
  };
  ASSERT_EQ(std::size(media), NowPlaying::kMediaTabPatterns.size());
  for (const char* url : media) {
    tab("Some Song", std::string("  ") + url + "\t");
    Result r = fetchOne();
    ASSERT_TRUE(r.track) << url;
    EXPECT_EQ(r.track->title, "Some Song");
    EXPECT_EQ(r.track->urlString, url);
    EXPECT_EQ(r.track->source, "Chromium");
    EXPECT_EQ(r.track->bundleID, "chromium");
    EXPECT_TRUE(r.track->playing);
    EXPECT_FALSE(r.track->hasTimeline);
    EXPECT_FALSE(reader->controllable());
  }
  tab("Inbox", "https://mail.example.com/inbox");
  EXPECT_FALSE(fetchOne().track);
  // No URL at all: the player's own title.
  tab("(2) A Song - YouTube", "");
  Result plain = fetchOne();
  ASSERT_TRUE(plain.track);
  EXPECT_EQ(plain.track->title, "A Song");
  EXPECT_EQ(plain.track->urlString, "");
}

TEST_F(BrowserTabs, GenericTitlesFallBackToTheLastSpecificTitleOfTheirURL) {
  ASSERT_EQ(NowPlaying::kGenericTabTitles.size(), 11u);
  const std::string url = "https://vimeo.com/42";  // not YouTube: no title request is made
  tab("The Real Title", url);
  ASSERT_TRUE(fetchOne().track);
  for (std::string_view generic : NowPlaying::kGenericTabTitles) {
    std::string shouted(generic);
    for (auto& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& title : {std::string(generic), shouted}) {
      tab(title, url);
      Result r = fetchOne();
      ASSERT_TRUE(r.track) << title;
      EXPECT_EQ(r.track->title, "The Real Title") << title;
      EXPECT_EQ(r.track->artist, "");
    }
  }
  // A generic title leaves the last specific one in place; a specific one replaces it.
  tab("Vimeo Live", url);
  EXPECT_EQ(fetchOne().track->title, "Vimeo Live");
  tab("vimeo", url);
  EXPECT_EQ(fetchOne().track->title, "Vimeo Live");
  // Another URL: the generic title stays.
  tab("Vimeo", "https://vimeo.com/43");
  EXPECT_EQ(fetchOne().track->title, "Vimeo");
  EXPECT_TRUE(asked("/yt").empty());
}

TEST_F(BrowserTabs, ThePlayingPlayerOfTheBrowserIsRead) {
  players->add("org.mpris.MediaPlayer2.chromium.instance1", "", 300, playerState("Paused", "First"));
  players->add("org.mpris.MediaPlayer2.chromium.instance2", "", 301, playerState("Playing", "Second"));
  apps->edit([](FakeSoundingApps& a) { a.sounding = {streamOf("chromium", 300)}; });
  EXPECT_EQ(fetchOne().track->title, "Second");
  players->edit("org.mpris.MediaPlayer2.chromium.instance2", [](auto& p) { p.state.playbackStatus = "Paused"; });
  EXPECT_EQ(fetchOne().track->title, "First");
}

}  // namespace
