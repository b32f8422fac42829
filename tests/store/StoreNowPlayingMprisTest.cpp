// The store over the real now-playing reader and a fake MPRIS player on a private session bus:
// the first timer tick fills the track, and the transport command reaches the player.
#include <thread>

#include "StoreFixture.hpp"
#include "model/MockAudioEngine.hpp"
#include "platform/image/ImageEncode.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TempDir.hpp"

class StoreNowPlayingMpris : public StoreFixture {};

TEST_F(StoreNowPlayingMpris, TheFirstTickReadsThePlayerAndPlayPauseReachesIt) {
  // Declared first so that it is destroyed last, after the player and the store that talk over
  // this bus.
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir dir;
  const auto art = dir / "cover.png";
  {
    // A 40 by 40 picture, so the width checked at the end shows that the artwork came from this
    // file.
    auto png = ImageEncode::png(Image(40, 40, 0x3366ccff));
    ASSERT_TRUE(png);
    std::FILE* f = std::fopen(art.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(png->data(), 1, png->size(), f);
    std::fclose(f);
  }
  // MPRIS counts time in microseconds: a length of 200000000 is the 200 seconds expected in
  // nowDuration.
  TestProgram player({fakeMprisPlayerProgram(), "--name", "org.mpris.MediaPlayer2.rhythmbox", "--desktop-entry", "org.gnome.Rhythmbox3",
                      "--title", "Bus Song", "--artist", "Bus Artist", "--album", "Bus Album", "--length", "200000000",
                      "--position", "5000000", "--status", "Playing", "--art-url", "file://" + art.string()});
  // The player must be up before the store's first tick, or that reading would find no track.
  ASSERT_TRUE(player.waitFor("ready")) << player.output();

  AppStore::Options o = options();
  o.nowPlaying = ScriptedReader::mpris("org.gnome.Rhythmbox3", player.pid());
  auto store = AppStore::make(std::make_shared<MockAudioEngine>(), discovery, false, o);
  // The timer reads only for a live store, so this comes before the clock moves.
  store->live.set(true);
  loop.advance(1.0);  // the first tick
  // The artwork needs real time as well as the manual clock. The wait ends as soon as it lands,
  // and after about 20 s (2000 rounds of 10 ms) at the latest.
  for (int i = 0; i < 2000 && !store->nowArtwork.get(); ++i) {
    loop.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store->nowTitle.get(), "Bus Song");
  EXPECT_EQ(store->nowArtist.get(), "Bus Artist");
  EXPECT_EQ(store->nowAlbum.get(), "Bus Album");
  EXPECT_EQ(store->nowDuration.get(), 200);
  EXPECT_TRUE(store->nowPlaying.get());
  ASSERT_TRUE(store->nowArtwork.get());
  EXPECT_EQ(store->nowArtwork.get()->width, 40);

  store->playerCommand("playpause");
  EXPECT_TRUE(player.waitFor("call PlayPause")) << player.output();
  // Gives work that the command left on the loop about 100 ms to land while the player and the bus
  // still exist.
  for (int i = 0; i < 50; ++i) {
    loop.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
