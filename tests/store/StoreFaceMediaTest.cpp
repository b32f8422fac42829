// The face's media and input as the store hands them to the web remote, the phone page's
// artwork JPEG, the source mark of an artless track, and the accent hue rules.
#include <cmath>

#include "FaceFixture.hpp"
#include "SessionRouting.hpp"
#include "platform/image/ImageDecode.hpp"
#include "platform/image/ImageDraw.hpp"
#include "remote/FaceHost.hpp"
#include "store/SourceMark.hpp"
#include "support/IconFiles.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pixels(std::initializer_list<uint32_t> rgba) {
  Bytes b;
  for (uint32_t p : rgba) {
    for (int shift : {24, 16, 8, 0}) b.push_back(uint8_t(p >> shift));
  }
  return b;
}

// The H52 fixtures: 64 × 64 opaque pictures of one colour, optionally with a 16 × 16 patch of a
// second colour at the top-left corner.
Image fixture(Colour fill, std::optional<Colour> patch = std::nullopt) {
  auto byte = [](double c) { return uint32_t(std::lround(c * 255)); };
  auto rgba = [&](Colour c) { return byte(c.r) << 24 | byte(c.g) << 16 | byte(c.b) << 8 | 0xffu; };
  Image image(64, 64, rgba(fill));
  if (patch) {
    const uint32_t p = rgba(*patch);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        uint8_t* px = image.pixel(x, y);
        px[0] = uint8_t(p >> 24), px[1] = uint8_t(p >> 16), px[2] = uint8_t(p >> 8), px[3] = 0xff;
      }
  }
  return image;
}

double circleDistance(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

}  // namespace

TEST(StoreFaceMediaHue, VibrantHueCases) {
  struct Case {
    const char* name;
    Bytes rgba;
    std::optional<double> hue;
  };
  for (const Case& c : std::vector<Case>{
           {"red", pixels({0xff0000ff, 0xff0000ff}), 0.0},
           {"green", pixels({0x00ff00ff}), 120.0},
           {"blue", pixels({0x0000ffff}), 240.0},
           {"grey", pixels({0x808080ff}), std::nullopt},
           {"black", pixels({0x000000ff}), std::nullopt},
           {"white", pixels({0xffffffff}), std::nullopt},
           {"alpha ignored", pixels({0x0000ff00}), 240.0},
           {"equal bins: the lower wins", pixels({0x00ff00ff, 0x0000ffff}), 120.0},
           {"3 bytes", Bytes{255, 0, 0}, std::nullopt},
           {"7 bytes: one pixel", Bytes{0, 0, 255, 255, 255, 0, 0}, 240.0},
           {"nothing", Bytes{}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto hue = AppStore::vibrantHue(c.rgba);
    ASSERT_EQ(hue.has_value(), c.hue.has_value());
    if (hue) {
      EXPECT_NEAR(*hue, *c.hue, 1e-9);
    }
  }
  // Inside a bin the result is the weighted mean angle: pure red (0°) and orange (30°) fall in
  // different bins; red and 10° share one.
  auto mixed = AppStore::vibrantHue(pixels({0xff0000ff, 0xff2b00ff}));
  ASSERT_TRUE(mixed);
  EXPECT_GT(*mixed, 0);
  EXPECT_LT(*mixed, 20);
}

TEST(StoreFaceMediaHue, AccentOfTheCheckFixtures) {
  auto red = AppStore::artAccentHue(fixture({1, 0, 0}));
  auto blue = AppStore::artAccentHue(fixture({0, 0, 1}));
  auto patch = AppStore::artAccentHue(fixture({0.6, 0.6, 0.6}, Colour{0, 0.8, 0}));
  ASSERT_TRUE(red && blue && patch);
  EXPECT_LE(circleDistance(*red, 0), 10);
  EXPECT_LE(circleDistance(*blue, 240), 10);
  EXPECT_LE(circleDistance(*patch, 120), 10);
  EXPECT_FALSE(AppStore::artAccentHue(fixture({0.5, 0.5, 0.5})));
  EXPECT_FALSE(AppStore::artAccentHue(fixture({0.2, 0, 0})));
  // Transparent pixels end up black and never count, whatever their colour bytes say.
  EXPECT_FALSE(AppStore::artAccentHue(Image(40, 40, 0xff000000)));
  EXPECT_FALSE(AppStore::artAccentHue(Image()));
}

class StoreFaceMedia : public FaceFixture {};

TEST_F(StoreFaceMedia, PhoneArtworkIsEncodedOncePerTrack) {
  auto store = AppStore::make(engine, discovery, true, options());
  EXPECT_FALSE(store->remoteArtJPEG());
  store->nowTitle.set("Song");
  store->nowAlbum.set("First");
  store->nowArtwork.set(std::make_shared<Image>(300, 200, 0xcc3322ff));
  auto first = store->remoteArtJPEG();
  ASSERT_TRUE(first);
  auto size = ImageDecode::pixelSize(std::span<const uint8_t>(first->data(), first->size()));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 640);
  EXPECT_EQ(size->height, 640);
  // Another picture for the same track: the cached bytes, no new encode.
  store->nowArtwork.set(std::make_shared<Image>(300, 200, 0x22cc33ff));
  EXPECT_EQ(store->remoteArtJPEG(), first);
  // A new album encodes anew.
  store->nowAlbum.set("Second");
  auto second = store->remoteArtJPEG();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(StoreFaceMedia, MediaKeepsTheBitmapPerTrackAndShowsOnlyCurrentImages) {
  auto store = AppStore::make(engine, discovery, true, options());
  store->nowTitle.set("Song");
  store->nowSource.set("Player");
  auto art = std::make_shared<const Image>(8, 8, 0x112233ff);
  store->nowArtwork.set(art);
  store->nowCutout.set(Bytes{1, 2});
  store->faceMark = AppStore::FaceMark{"Song|||Player", {3}};
  auto media = store->faceMedia();
  EXPECT_EQ(media->artIdentity, "Song||");
  EXPECT_EQ(media->artSource, art);
  EXPECT_FALSE(media->cut);  // no cut-out key
  ASSERT_TRUE(media->mark);
  EXPECT_EQ(*media->mark->png, Bytes{3});

  store->cutoutKey.set("Song||");
  store->nowSource.set("Other");  // the mark belongs to another poster now
  media = store->faceMedia();
  ASSERT_TRUE(media->cut);
  EXPECT_EQ(media->cut->key, "Song||");
  EXPECT_FALSE(media->mark);

  // The same track keeps its bitmap; without artwork the art and its bitmap go.
  store->nowArtwork.set(std::make_shared<const Image>(8, 8, 0x445566ff));
  EXPECT_EQ(store->faceMedia()->artSource, art);
  store->nowArtwork.set(nullptr);
  media = store->faceMedia();
  EXPECT_FALSE(media->artIdentity);
  EXPECT_FALSE(store->faceArtCG);
}

TEST_F(StoreFaceMedia, InputClaimsLosslessOnlyLiveOverPcmPaths) {
  auto store = AppStore::make(engine, discovery, true, options());
  auto wired = makeSpeaker("desk", {RoleSet{Role::L}});
  wired.conn = "USB";
  auto node = makeSpeaker("net:tv", {RoleSet{Role::R}});
  auto bluetooth = makeSpeaker("buds", {RoleSet{Role::C}});
  bluetooth.conn = "Bluetooth";
  setSpeakers(*store, {wired, node});
  store->nowSourceBundle.set("com.apple.Music");  // the one source known lossless
  store->nowPositionBase.set(12.5);
  store->nowPlaying.set(true);
  EXPECT_FALSE(store->faceInput()->lossless);  // stopped
  store->live.set(true);
  auto input = store->faceInput();
  EXPECT_TRUE(input->lossless);
  EXPECT_EQ(input->title, "");  // no fallback here
  EXPECT_EQ(input->pos, 12.5);
  EXPECT_EQ(input->speakers, (std::vector<std::string>{"desk", "net:tv"}));
  setSpeakers(*store, {wired, node, bluetooth});
  EXPECT_FALSE(store->faceInput()->lossless);
  store->nowSourceBundle.set("org.gnome.Rhythmbox3");
  setSpeakers(*store, {wired});
  EXPECT_FALSE(store->faceInput()->lossless);
}

class StoreFaceMediaMark : public FaceFixture {
 protected:
  static inline const std::vector<std::string> kHosts{"site.test"};
  void SetUp() override {
    FaceFixture::SetUp();
    SessionRouting::route(kHosts, server.port(), server.caFile());
    SourceMark::resetForTesting();
  }
  void TearDown() override {
    server.release();
    SourceMark::waitForFetchesForTesting();
    loop.drain();
    SessionRouting::clear();
    FaceFixture::TearDown();
  }
  LoopbackHttpServer server{LoopbackHttpServer::Tls{kHosts}, [](const LoopbackHttpServer::Request& r) {
                              if (r.target == "/apple-touch-icon.png")
                                return LoopbackHttpServer::Reply{200, {}, IconFiles::text(IconFiles::png(64, 64))};
                              return LoopbackHttpServer::Reply{404, {}, ""};
                            }};
};

TEST_F(StoreFaceMediaMark, AnArtlessTrackGetsItsSiteIconAfterTheWait) {
  BeaconListener listener;
  listNode("net:tv");
  auto store = faceStore(faceOptions(listener.port()));
  store->live.set(true);
  store->nowTitle.set("Clip");
  store->nowSource.set("Firefox");
  store->nowURLHost.set("site.test");
  AppStoreTestAccess::refreshFaceMark(*store);
  ASSERT_TRUE(store->artlessSince.get());
  loop.advance(1.0);
  AppStoreTestAccess::refreshFaceMark(*store);
  EXPECT_FALSE(store->faceMedia()->mark);  // still waiting
  EXPECT_EQ(server.requests().size(), 0u);

  // The re-check ends the wait and starts the fetch; its completion sets the mark and forces a
  // beacon.
  loop.advance(0.7);
  ASSERT_TRUE(settle([&] {
    SourceMark::waitForFetchesForTesting();
    return store->faceMark.has_value();
  }));
  auto mark = store->faceMedia()->mark;
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->key, "Clip|||Firefox");
  ASSERT_TRUE(listener.waitFor(1));

  // Art that arrives later drops the mark at the next refresh.
  store->nowArtwork.set(std::make_shared<const Image>(8, 8, 0x336699ff));
  AppStoreTestAccess::refreshFaceMark(*store);
  EXPECT_FALSE(store->faceMark);
  EXPECT_FALSE(store->artlessSince.get());
  auto media = store->faceMedia();
  EXPECT_FALSE(media->mark);
  EXPECT_TRUE(media->artSource);
}
