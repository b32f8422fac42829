// Artwork and titles against a loopback stub of the services, on a manual clock: the retry
// schedule, YouTube thumbnails, oEmbed artwork, the player's own art files, and title lookups.
#include <gtest/gtest.h>

#include <fstream>

#include "remote/MediaStub.hpp"
#include "support/TempDir.hpp"

namespace {

// Adds a Spotify player to the shared fixture, whose manual clock, fake players and stub server
// decide what a fetch sees.
class ArtworkLookup : public MediaStubFixture {
 protected:
  // Spotify playing `title` with its art at `artPath` on the stub.
  void spotify(const std::string& title, const std::string& artPath) {
    PlayerState s = playerState("Playing", title, 100'000'000);
    s.artUrl = stub.url(artPath);
    // The first call adds the player and later calls replace its state, so a test can change song
    // without a second player on the same bus name.
    if (players->players().empty()) players->add(kSpotifyBus, "spotify", 20, s);
    else players->edit(kSpotifyBus, [&](auto& p) { p.state = s; });
    // The sounding stream carries the same process id, 20, as the player.
    apps->edit([](FakeSoundingApps& a) { a.sounding = {streamOf("spotify", 20)}; });
  }
};

TEST_F(ArtworkLookup, FailingLookupsRetryAfterFourEightSixteenAndThirtyTwoSeconds) {
  answer("/art/1", ok(""));  // an empty answer: not settled
  spotify("Song", "/art/1");
  std::vector<int> lookedUpAt;
  // The times straddle each due moment: 3 and 4, 11 and 12, 27 and 28, 59 and 60. The waits add up
  // as 0 + 4 + 8 + 16 + 32 = 60, and the readings at 61, 200 and 500 show that the fifth failure
  // is the last one retried.
  for (int t : {0, 1, 3, 4, 5, 11, 12, 27, 28, 59, 60, 61, 200, 500}) {
    setTime(t);
    Result r = fetchOne();
    ASSERT_TRUE(r.track);
    EXPECT_FALSE(r.image);
    if (r.lookupRan) lookedUpAt.push_back(t);
  }
  EXPECT_EQ(lookedUpAt, (std::vector<int>{0, 4, 12, 28, 60}));
  // One request for each lookup, so the readings in between did not reach the server.
  EXPECT_EQ(asked("/art/1").size(), 5u);

  // The same song fresh again (after a reading that gave nothing): one more lookup, counting on.
  players->edit(kSpotifyBus, [](auto& p) { p.state.playbackStatus = "Stopped"; });
  EXPECT_FALSE(fetchOne().track);
  players->edit(kSpotifyBus, [](auto& p) { p.state.playbackStatus = "Playing"; });
  setTime(600);
  EXPECT_TRUE(fetchOne().lookupRan);
  setTime(10'000);
  // The failure count was carried over the stop. The lookup at 600 therefore came from the song
  // being fresh, and its failure earns no further retry, however late the reading.
  EXPECT_FALSE(fetchOne().lookupRan);
  EXPECT_EQ(asked("/art/1").size(), 6u);

  // Once the art answers, the track has its image and the retry state is gone.
  answer("/art/2", ok(noisyPng()));
  // A new song is looked up at once, although the one before it had used up its retries.
  spotify("Other Song", "/art/2");
  Result found = fetchOne();
  ASSERT_TRUE(found.image);
  EXPECT_EQ(found.image->width, 48);
}

TEST_F(ArtworkLookup, AStalledAnswerCountsAsAFailureWithinTheWait) {
  answer("/art/slow", Reply{200, {}, noisyPng(), true});  // held until the stub stops
  spotify("Song", "/art/slow");
  // The manual clock moves only through setTime, so the real wait has to be measured on the steady
  // clock.
  auto start = std::chrono::steady_clock::now();
  Result r = fetchOne();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.track);
  EXPECT_TRUE(r.lookupRan);
  EXPECT_FALSE(r.image);
  // The lower bound proves that the fetch did wait for the answer, with 0.1 s of slack for timer
  // rounding. The upper bound adds 10 s so that a busy machine does not fail the test.
  EXPECT_GE(waited, NowPlaying::kTitleTimeout - 0.1);
  EXPECT_LT(waited, NowPlaying::kTitleWait + 10);
  setTime(4);
  EXPECT_TRUE(fetchOne().lookupRan);  // not settled: tried again
}

// This player names no art to ask for. The lookup still runs once and settles without a request,
// unlike a failed one, which would be due again after 4 s.
TEST_F(ArtworkLookup, SettledWithoutImageRunsOnceThenNotAgain) {
  players->add(kVlcBus, "vlc", 7, playerState("Playing", "Song", 1'000'000));
  apps->edit([](FakeSoundingApps& a) { a.sounding = {streamOf("vlc", 7)}; });
  Result first = fetchOne();
  EXPECT_TRUE(first.lookupRan);
  EXPECT_FALSE(first.image);
  for (int t : {5, 100}) {
    setTime(t);
    EXPECT_FALSE(fetchOne().lookupRan);
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(ArtworkLookup, YouTubeThumbnailsBySizeWithPlaceholdersAndFailures) {
  const std::string big = noisyPng();
  // A body of exactly the placeholder size counts as a placeholder, so the real image has to be
  // larger or the cases below would prove nothing.
  ASSERT_GT(big.size(), NowPlaying::kThumbnailPlaceholderBytes);
  const std::string placeholder(NowPlaying::kThumbnailPlaceholderBytes, 'x');
  struct Case {
    const char* url;
    std::vector<std::pair<const char*, Reply>> replies;
    bool image;
    // False when a failure leaves the lookup open, so that it runs again 4 s later.
    bool settled;
    // The exact requests expected, in order.
    std::vector<std::string> asked;
  };
  // A placeholder at the large size moves on to the smaller one, while a 500 stops there and
  // leaves the lookup open. An address without a video id asks for nothing and settles. Where v
  // appears twice, the first one counts.
  const std::vector<Case> cases{
      {"https://www.youtube.com/watch?v=a1&t=9", {{"/ytimg/vi/a1/maxresdefault.jpg", ok(placeholder)},
                                                   {"/ytimg/vi/a1/hqdefault.jpg", ok(big)}},
       true, true, {"/ytimg/vi/a1/maxresdefault.jpg", "/ytimg/vi/a1/hqdefault.jpg"}},
      {"https://www.youtube.com/watch?t=3&v=b2&v=zz", {{"/ytimg/vi/b2/maxresdefault.jpg", ok(big)}}, true, true,
       {"/ytimg/vi/b2/maxresdefault.jpg"}},
      {"https://www.youtube.com/watch?v=c3", {{"/ytimg/vi/c3/maxresdefault.jpg", ok(placeholder)},
                                               {"/ytimg/vi/c3/hqdefault.jpg", ok("")}},
       false, true, {"/ytimg/vi/c3/maxresdefault.jpg", "/ytimg/vi/c3/hqdefault.jpg"}},
      {"https://www.youtube.com/watch?v=d4", {{"/ytimg/vi/d4/maxresdefault.jpg", status(500)},
                                               {"/ytimg/vi/d4/hqdefault.jpg", ok(big)}},
       false, false, {"/ytimg/vi/d4/maxresdefault.jpg"}},
      {"https://www.youtube.com/shorts/e5", {{"/ytimg/vi/e5/maxresdefault.jpg", ok(big)}}, true, true,
       {"/ytimg/vi/e5/maxresdefault.jpg"}},
      {"https://www.youtube.com/shorts/", {}, false, true, {}},
      {"https://www.youtube.com/watch?v=", {}, false, true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (const auto& [target, reply] : c.replies) answer(target, reply);
    // The stub's log grows over the whole test, so only the requests after this point belong to
    // the current case.
    const auto before = asked("/ytimg").size();
    // The running number gives each case a new title, hence a new track with no retry state from
    // the case before.
    tab("Clip " + std::to_string(++n), c.url);
    setTime(n * 1000);
    Result r = fetchOne();
    ASSERT_TRUE(r.track);
    EXPECT_TRUE(r.lookupRan);
    EXPECT_EQ(bool(r.image), c.image);
    auto all = asked("/ytimg");
    EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.asked);
    // Not settled: looked up again 4 s later; settled: not again.
    setTime(n * 1000 + 4);
    EXPECT_EQ(fetchOne().lookupRan, !c.settled);
  }
}

TEST_F(ArtworkLookup, OEmbedThumbnailsAndTheirFailures) {
  const std::string tabUrl = "https://soundcloud.com/someone/a-track";
  const std::string oembed = "/sc/oembed?format=json&url=https://soundcloud.com/someone/a-track";
  struct Case {
    const char* what;
    Reply reply;
    bool image;
    bool settled;
  };
  // An answer that arrives but holds no usable thumbnail settles the lookup, since asking again
  // would bring the same. Only the failed request, the 503, is left open.
  const std::vector<Case> cases{
      {"thumbnail", ok(R"({"thumbnail_url":")" + stub.url("/thumb.png") + R"("})"), true, true},
      {"no member", ok(R"({"title":"x"})"), false, true},
      {"not JSON", ok("<html>"), false, true},
      {"not an object", ok(R"(["thumbnail_url"])"), false, true},
      {"member not a text", ok(R"({"thumbnail_url":5})"), false, true},
      {"oEmbed fails", status(503), false, false},
      // The answer names a local file: never fetched, settled without artwork.
      {"file URL", ok(R"({"thumbnail_url":"file:///etc/passwd"})"), false, true},
  };
  answer("/thumb.png", ok(noisyPng()));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The target is the same in every case, so each reply takes the place of the one before.
    answer(oembed, c.reply);
    const auto before = stub.requests().size();
    tab("Track " + std::to_string(++n), tabUrl);
    setTime(n * 1000);
    Result r = fetchOne();
    ASSERT_TRUE(r.track);
    EXPECT_TRUE(r.lookupRan);
    EXPECT_EQ(bool(r.image), c.image);
    // With an image there are two requests, the oEmbed answer and then the thumbnail it names;
    // otherwise just the first. For the file URL this shows that nothing more was asked of the
    // stub.
    EXPECT_EQ(stub.requests().size() - before, c.image ? 2u : 1u);
    setTime(n * 1000 + 4);
    EXPECT_EQ(fetchOne().lookupRan, !c.settled);
  }
  // The Spotify web player asks its own endpoint.
  answer("/sp/oembed?url=https://open.spotify.com/track/abc",
         ok(R"({"thumbnail_url":")" + stub.url("/thumb.png") + R"("})"));
  tab("Spotify Song", "https://open.spotify.com/track/abc");
  EXPECT_TRUE(fetchOne().image);
}

TEST_F(ArtworkLookup, MusicRowReadsItsLocalArtFile) {
  TempDir dir;
  const std::string png = noisyPng(16);
  std::ofstream(dir / "cover.png", std::ios::binary) << png;
  std::ofstream(dir / "junk.png", std::ios::binary) << "not an image";
  struct Case {
    std::string artUrl;
    bool image;
  };
  const std::vector<Case> cases{
      {"file://" + (dir / "cover.png").string(), true},
      {"file://localhost" + (dir / "cover.png").string(), true},
      {"file://" + (dir / "missing.png").string(), false},
      {"file://" + (dir / "junk.png").string(), false},
      {"file://" + dir.path().string(), false},  // a folder
      {"", false},
      {stub.url("/cover.png"), false},  // only local files are read for this row
  };
  // The stub would serve a good image here, so the missing image in the last case comes from not
  // asking and not from a 404.
  answer("/cover.png", ok(png));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artUrl);
    PlayerState s = playerState("Playing", "Song " + std::to_string(++n), 1'000'000);
    s.artUrl = c.artUrl;
    if (n == 1) players->add(kMusicBus, "org.gnome.Rhythmbox3", 100, s);
    else players->edit(kMusicBus, [&](auto& p) { p.state = s; });
    apps->edit([](FakeSoundingApps& a) { a.sounding = {streamOf("rhythmbox", 100)}; });
    setTime(n * 1000);
    Result r = fetchOne();
    EXPECT_TRUE(r.lookupRan);
    EXPECT_EQ(bool(r.image), c.image);
    setTime(n * 1000 + 4);
    // Missing and unreadable files settle as well: local art is not retried, unlike a failed
    // request.
    EXPECT_FALSE(fetchOne().lookupRan);  // settled
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(ArtworkLookup, GenericYouTubeTitlesAreLookedUpAndCached) {
  auto titleTarget = [](const std::string& url) { return "/yt/oembed?format=json&url=" + url; };
  const std::string first = "https://www.youtube.com/watch?v=v0";
  // The looked-up title gets the same clean-up as a tab title, losing the leading count and the
  // site suffix, and author_name becomes the artist.
  answer(titleTarget(first), ok(R"({"title":"(4) Real Song - YouTube","author_name":"Band"})"));
  tab("YouTube", first);
  Result r = fetchOne();
  ASSERT_TRUE(r.track);
  EXPECT_EQ(r.track->title, "Real Song");
  EXPECT_EQ(r.track->artist, "Band");
  // Cached: read again without asking.
  fetchOne();
  EXPECT_EQ(asked("/yt/").size(), 1u);

  // Forty more distinct URLs: the 41st entry starts the cache over with itself.
  for (int i = 1; i <= 40; ++i) {
    const std::string url = "https://www.youtube.com/watch?v=v" + std::to_string(i);
    // The parenthesis after Song closes the raw literal and is not part of the title; i = 7 yields
    // a title of Song 7.
    answer(titleTarget(url), ok(R"({"title":"Song )" + std::to_string(i) + R"("})"));
    tab("YouTube", url);
    EXPECT_EQ(fetchOne().track->title, "Song " + std::to_string(i));
  }
  EXPECT_EQ(asked("/yt/").size(), 41u);
  tab("YouTube", "https://www.youtube.com/watch?v=v40");
  fetchOne();
  EXPECT_EQ(asked("/yt/").size(), 41u);  // the newest entry stayed
  tab("YouTube", first);
  EXPECT_EQ(fetchOne().track->title, "Real Song");
  EXPECT_EQ(asked("/yt/").size(), 42u);  // the first one was dropped with the rest
}

TEST_F(ArtworkLookup, UnansweredTitlesFallBackAndSpotifyTitlesAreNotLookedUp) {
  const std::string url = "https://www.youtube.com/watch?v=zz";
  // A specific title is used without a request and is remembered for its URL, which the next step
  // relies on.
  tab("A Specific Title - YouTube", url);
  EXPECT_EQ(fetchOne().track->title, "A Specific Title");
  tab("YouTube", url);  // the stub answers 404
  Result r = fetchOne();
  EXPECT_EQ(r.track->title, "A Specific Title");
  EXPECT_EQ(r.track->artist, "");
  // The single request came from the generic title; the specific one caused none.
  EXPECT_EQ(asked("/yt/").size(), 1u);

  tab("Spotify", "https://open.spotify.com/track/q");
  // No specific title was seen for this URL and none is requested, so the tab's own text stays.
  EXPECT_EQ(fetchOne().track->title, "Spotify");
  EXPECT_EQ(asked("/yt/").size(), 1u);
}

}  // namespace
