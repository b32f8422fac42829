// The store's now-playing side over a scripted reader and the manual clock: the timers, how a
// reading lands, the generation guard, the position, the commands, the accent cache and the
// lyrics requests (against a loopback HTTPS server in place of the lyrics service).
#include <future>

#include "support/store/ScriptedReader.hpp"
#include "SessionRouting.hpp"
#include "StoreFixture.hpp"
#include "model/AppIdentity.hpp"
#include "remote/FlatBackdropMasker.hpp"
#include "remote/SubjectLift.hpp"
#include "store/LyricsService.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace {

// Tests vary the title, artist and album, which make up the cut-out and lyrics keys
// ("Song|Artist|Album"). The other values are fixed, and assertions rely on them, such as position
// 10 and duration 200.
NowPlayingBridge::Track song(std::string title = "Song", std::string artist = "Artist", std::string album = "Album") {
  NowPlayingBridge::Track t;
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.position = 10;
  t.duration = 200;
  t.playing = true;
  t.source = "Rhythmbox";
  t.hasTimeline = true;
  t.urlString = "https://music.example.org/track/7";
  t.bundleID = "org.gnome.Rhythmbox3";
  return t;
}

// A subject in the middle quarter of every picture, found only once the gate opens.
class CentreMasker final : public ForegroundMasker {
 public:
  // A shared future, so one opening lets through the waiting call and every later one.
  explicit CentreMasker(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  std::optional<ForegroundMask> instances(const Image& image) override {
    // The result of the wait is ignored: after 10 s the mask is returned even if the gate never
    // opened, so a test that fails early cannot block the worker for good.
    gate_.wait_for(std::chrono::seconds(10));
    // One byte per pixel, row after row; 0 is background and 255 is subject.
    ForegroundMask m{image.width, image.height, std::vector<uint8_t>(std::size_t(image.width) * image.height, 0)};
    // For a 64 by 64 picture this marks rows and columns 16 to 47, which is 1024 of the 4096
    // pixels.
    for (int y = image.height / 4; y < image.height * 3 / 4; ++y)
      for (int x = image.width / 4; x < image.width * 3 / 4; ++x) m.bytes[std::size_t(y) * image.width + x] = 255;
    return m;
  }

 private:
  std::shared_future<void> gate_;
};

}  // namespace

// Adds a scripted reader and a loopback lyrics server to the store fixture. Both are members, so
// they exist before SetUp runs and are destroyed after TearDown.
class StoreNowPlaying : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Requests for the lyrics host now go to the loopback server. Its port and CA file are already
    // known here because the member was constructed before SetUp.
    SessionRouting::route({LyricsService::kHost}, lyrics.port(), lyrics.caFile());
  }
  void TearDown() override {
    // Cut-outs and lyrics answers still on their way land on this loop, not on a later one.
    lyrics.release();
    // Waits for the cut-out work first, so that its results are already queued when the drains
    // below run.
    SubjectLift::waitUntilIdleForTesting();
    for (int i = 0; i < 50; ++i) {
      loop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Cleared only after the drains, so that late loop work still meets the loopback route.
    SessionRouting::clear();
    StoreFixture::TearDown();
  }

  // A store whose first device refresh started the 1 s timer, reading through the script.
  std::shared_ptr<AppStore> readerStore() {
    AppStore::Options o = options();
    o.nowPlaying = scripted.reader();
    return AppStore::make(engine, discovery, false, o);
  }
  // Runs one reading to its end (the lyrics answer included).
  void poll(AppStore& store) {
    // Asks for the reading directly and leaves the clock alone, so no timer tick adds a reading of
    // its own.
    AppStoreTestAccess::pollNowPlaying(store);
    loop.drain();
  }
  // The number is the total since the server started, not the new requests: a test that has
  // settled 1 passes 2 next time. A failed ASSERT here leaves only this helper, and the test goes
  // on.
  void settleLyrics(std::size_t requests) {
    ASSERT_TRUE(lyrics.waitForRequests(requests, 10));
    // About one second of draining (200 rounds of 5 ms) after the requests arrived, so that the
    // answers land and an unwanted extra request has time to show up.
    for (int i = 0; i < 200; ++i) {
      loop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The title in the query picks the answer: JSON null, an empty string, or one synced line for
  // other titles. The match is on a substring, so a title that merely begins with "Null" gets the
  // null answer too.
  static LoopbackHttpServer::Reply lyricsAnswer(const LoopbackHttpServer::Request& r) {
    if (r.target.find("track_name=Null") != std::string::npos) return {200, {}, R"({"syncedLyrics":null})"};
    if (r.target.find("track_name=Empty") != std::string::npos) return {200, {}, R"({"syncedLyrics":""})"};
    return {200, {}, R"({"syncedLyrics":"[00:01.00]one\n","plainLyrics":"one"})"};
  }

  ScriptedReader scripted;
  LoopbackHttpServer lyrics{LoopbackHttpServer::Tls{{LyricsService::kHost}}, lyricsAnswer};
};

TEST_F(StoreNowPlaying, TheSecondTimerIsNeverMadeAndAStoppedStoreDoesNotRead) {
  auto store = readerStore();
  ASSERT_TRUE(store->nowLoop);
  const auto timer = *store->nowLoop;
  // Both calls could start the timer again; the unchanged handle below shows that they kept the
  // first one.
  store->refreshDevices();
  store->startNowPlayingLoop();
  EXPECT_EQ(store->nowLoop, timer);
  // The timer ticks three times here, but the store is neither live nor showing the format card,
  // so nothing is read.
  loop.advance(3.0);
  EXPECT_EQ(scripted.fetches(), 0);
  // Live, every tick reads.
  store->live.set(true);
  loop.advance(2.0);
  EXPECT_EQ(scripted.fetches(), 2);
}

TEST_F(StoreNowPlaying, TheFormatCardReadsAtOnceThenEveryFiveSecondsAndClearsOnClose) {
  auto store = readerStore();
  scripted.script(song());
  store->showFormatHero.set(true);
  // The reading is requested inside set itself, before the loop or the clock moves.
  EXPECT_EQ(scripted.fetches(), 1);
  ASSERT_TRUE(store->heroTimer);
  loop.advance(5.0);  // five 1 s ticks and one 5 s tick
  // One reading on opening, five from the 1 s timer and one from the 5 s timer make 7. The 1 s
  // ticks read although the store is not live, because the card is open.
  EXPECT_EQ(scripted.fetches(), 7);
  EXPECT_EQ(store->nowTitle.get(), "Song");
  const int64_t generation = store->nowPollGen;

  store->showFormatHero.set(false);
  EXPECT_FALSE(store->heroTimer);
  // Closing raises the generation, so a reading still on its way would be dropped instead of
  // refilling the cleared members.
  EXPECT_EQ(store->nowPollGen.get(), generation + 1);
  EXPECT_EQ(store->nowTitle.get(), "");
  EXPECT_EQ(store->nowSource.get(), "");
  EXPECT_EQ(store->nowPositionBase.get(), 0);
  EXPECT_FALSE(store->nowControllable.get());
  // The cleared state of this flag is true, unlike the other flags here.
  EXPECT_TRUE(store->nowHasTimeline.get());
  EXPECT_FALSE(store->nowLyrics.get());
  EXPECT_EQ(store->lyricsKey.get(), "");
  EXPECT_NE(store->nowPositionAt.get(), AppStore::kDistantPast);  // kept
  loop.advance(2.0);
  EXPECT_EQ(scripted.fetches(), 7);  // stopped and closed: no readings
}

TEST_F(StoreNowPlaying, AReadingFillsTheMembersAndOneWithoutTrackEmptiesThem) {
  auto store = readerStore();
  store->live.set(true);
  auto art = std::make_shared<const Image>(4, 4, 0x884422ff);
  scripted.script(song(), art, true);
  scripted.setControllable(false);
  poll(*store);
  EXPECT_EQ(store->nowTitle.get(), "Song");
  EXPECT_EQ(store->nowArtist.get(), "Artist");
  EXPECT_EQ(store->nowDuration.get(), 200);
  EXPECT_EQ(store->nowPositionBase.get(), 10);
  // Stamped with the loop's wall clock, the base from which nowPosition() counts the time gone by.
  EXPECT_EQ(store->nowPositionAt.get(), loop.wallNow());
  EXPECT_EQ(store->nowURLHost.get(), "music.example.org");
  EXPECT_EQ(store->nowSourceBundle.get(), "org.gnome.Rhythmbox3");
  EXPECT_FALSE(store->nowControllable.get());
  // Compares pointers: the store holds the very image the reader gave, not a copy of its pixels.
  EXPECT_EQ(store->nowArtwork.get(), art);
  EXPECT_EQ(store->cutoutKey.get(), "Song|Artist|Album");
  EXPECT_EQ(store->lyricsKey.get(), "Song|Artist|Album");

  // Planted by hand so that the reading without a track has a cut-out and lyrics to remove.
  store->nowCutout.set(AppStore::Bytes{1});
  store->nowLyrics.set("x");
  scripted.script(std::nullopt);
  poll(*store);
  EXPECT_EQ(store->nowTitle.get(), "");
  EXPECT_EQ(store->nowURLHost.get(), "");
  EXPECT_TRUE(store->nowHasTimeline.get());
  EXPECT_FALSE(store->nowArtwork.get());
  EXPECT_FALSE(store->nowCutout.get());
  EXPECT_FALSE(store->nowLyrics.get());
  EXPECT_EQ(store->cutoutKey.get(), "");
  EXPECT_EQ(store->lyricsKey.get(), "");
}

TEST_F(StoreNowPlaying, AnAnswerHeldAcrossAGenerationBumpChangesNothing) {
  auto store = readerStore();
  store->live.set(true);
  scripted.script(song());
  scripted.hold(true);
  // The reading starts under the old generation and its answer is held back, so the bump below
  // falls between the two.
  AppStoreTestAccess::pollNowPlaying(*store);
  store->stopEngine(false);  // raises the generation
  scripted.release();
  loop.drain();
  EXPECT_EQ(store->nowTitle.get(), "");
  EXPECT_EQ(store->lyricsKey.get(), "");
}

TEST_F(StoreNowPlaying, ACutOutLandsOnlyWhileItsTrackIsCurrent) {
  std::promise<void> open;
  // The masker is shared by the whole process, which is why the test replaces it again before it
  // ends.
  SubjectLift::setMasker(std::make_shared<CentreMasker>(open.get_future().share()));
  auto store = readerStore();
  store->live.set(true);
  scripted.script(song("First"), std::make_shared<const Image>(64, 64, 0x2266aaff), true);
  poll(*store);
  EXPECT_EQ(store->cutoutKey.get(), "First|Artist|Album");
  // Changes the key alone, without a reading, so that no second cut-out is started that could land
  // in its place.
  store->cutoutKey.set("Second|Artist|Album");  // the track changed before the cut-out came
  // Opened only after the key changed, which makes the first cut-out late on every run.
  open.set_value();
  SubjectLift::waitUntilIdleForTesting();
  loop.drain();
  EXPECT_FALSE(store->nowCutout.get());

  // The same track's cut-out lands.
  scripted.script(song("Third"), std::make_shared<const Image>(64, 64, 0x2266aaff), true);
  // The gate stays open, so this cut-out is computed without waiting, and the key still names its
  // track when it lands.
  poll(*store);
  SubjectLift::waitUntilIdleForTesting();
  loop.drain();
  // Later tests would otherwise get the centre mask from this test's masker.
  SubjectLift::setMasker(std::make_shared<FlatBackdropMasker>());
  EXPECT_EQ(store->cutoutKey.get(), "Third|Artist|Album");
  EXPECT_TRUE(store->nowCutout.get());
}

TEST_F(StoreNowPlaying, PositionRunsOnlyWhilePlayingWithAKnownLength) {
  auto store = readerStore();
  store->nowPositionBase.set(30);
  store->nowPositionAt.set(loop.wallNow());
  store->nowPlaying.set(true);
  loop.advance(4);
  EXPECT_EQ(store->nowPosition(), 0);  // length unknown
  store->nowDuration.set(200);
  // Base 30 plus the 4 s that passed since nowPositionAt gives 34.
  EXPECT_DOUBLE_EQ(store->nowPosition(), 34);
  store->nowDuration.set(32);
  // The same 34 is held at the track's length of 32.
  EXPECT_DOUBLE_EQ(store->nowPosition(), 32);
  store->nowPlaying.set(false);
  // Paused, the elapsed time is left out and the base is returned as it stands.
  EXPECT_EQ(store->nowPosition(), 30);
}

TEST_F(StoreNowPlaying, CommandsAreSentAndFollowedByAReading) {
  auto store = readerStore();
  store->live.set(true);
  scripted.script(song());
  store->nowPlaying.set(true);
  store->nowControllable.set(false);
  store->playerCommand("playpause");
  EXPECT_TRUE(store->nowPlaying.get());  // not controllable: no local flip
  EXPECT_EQ(scripted.commands(), std::vector<std::string>{"playpause"});
  // Draining alone brings no reading: the one that follows a dispatched command waits for the
  // clock.
  loop.drain();
  EXPECT_EQ(scripted.fetches(), 0);
  // Short of the 1 s tick, so the single reading counted here is the one that follows the command.
  loop.advance(0.4);
  EXPECT_EQ(scripted.fetches(), 1);

  store->nowControllable.set(true);
  store->nowPlaying.set(true);
  // The reader now reports that the command was not sent. The reading then comes without the
  // delay, and can correct the flip made in advance.
  scripted.setDispatched(false);
  store->playerCommand("playpause");
  EXPECT_FALSE(store->nowPlaying.get());  // flipped at once
  loop.drain();
  EXPECT_EQ(scripted.fetches(), 2);  // not dispatched: a reading at once
}

TEST_F(StoreNowPlaying, TheAccentIsComputedOncePerArtwork) {
  auto store = readerStore();
  EXPECT_FALSE(store->nowArtAccentHue());
  auto red = std::make_shared<const Image>(8, 8, 0xff0000ffu);
  store->nowArtwork.set(red);
  ASSERT_TRUE(store->nowArtAccentHue());
  // Pure red has hue 0.
  EXPECT_NEAR(*store->nowArtAccentHue(), 0, 1e-9);
  // A value that red pixels could not give, so reading 42 back proves that nothing was computed
  // again.
  store->artAccentHueCache = 42;  // the cache answers for the same image object
  EXPECT_EQ(store->nowArtAccentHue(), 42);
  // The cache goes by the image object, not by its content, so the planted 42 is dropped and the
  // hue is computed again.
  store->nowArtwork.set(std::make_shared<const Image>(8, 8, 0xff0000ffu));  // equal pixels, new object
  EXPECT_NEAR(*store->nowArtAccentHue(), 0, 1e-9);
}

TEST_F(StoreNowPlaying, LyricsAreAskedOncePerTrackWithEncodedItems) {
  auto store = readerStore();
  store->live.set(true);
  scripted.script(song("Rock & Roll + More", "A/B", "Album"));
  poll(*store);
  // The lyrics key already names this track, so the second reading sends no request.
  poll(*store);
  settleLyrics(1);
  ASSERT_EQ(lyrics.requests().size(), 1u);
  const auto r = lyrics.requests()[0];
  // A bare ampersand would end the title's item early and a bare plus could be read as a space, so
  // both must arrive percent-encoded, as must the slash.
  EXPECT_EQ(r.target, "/api/get?track_name=Rock%20%26%20Roll%20%2B%20More&artist_name=A%2FB&album_name=Album");
  EXPECT_EQ(r.headers.at("user-agent"), AppIdentity::userAgent());
  EXPECT_EQ(store->nowLyrics.get(), "[00:01.00]one\n");

  // Without an album, no album item.
  scripted.script(song("Other", "Artist", ""));
  poll(*store);
  settleLyrics(2);
  EXPECT_EQ(lyrics.requests()[1].target, "/api/get?track_name=Other&artist_name=Artist");
}

TEST_F(StoreNowPlaying, EmptyOrMissingLyricsStayNoneAndTheKeyRules) {
  auto store = readerStore();
  store->live.set(true);
  // Two different titles give two keys, so each one sends its own request.
  for (const char* title : {"Null", "Empty"}) {
    scripted.script(song(title));
    poll(*store);
  }
  settleLyrics(2);
  EXPECT_FALSE(store->nowLyrics.get());
  // The key stays although no lyrics came; it marks the track as asked.
  EXPECT_EQ(store->lyricsKey.get(), "Empty|Artist|Album");

  // An artist with an empty title leaves the lyrics and their key alone.
  store->nowLyrics.set("kept");
  scripted.script(song("", "Artist"));
  poll(*store);
  EXPECT_EQ(store->nowLyrics.get(), "kept");
  EXPECT_EQ(store->lyricsKey.get(), "Empty|Artist|Album");
  // An empty artist clears them.
  scripted.script(song("Song", ""));
  poll(*store);
  EXPECT_FALSE(store->nowLyrics.get());
  EXPECT_EQ(store->lyricsKey.get(), "");
  // Neither the empty title nor the empty artist sent a request.
  EXPECT_EQ(lyrics.requests().size(), 2u);
}
