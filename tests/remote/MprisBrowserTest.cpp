// A browser's real MPRIS player on a private session bus, read through the whole reader: its
// generic tab title and its artwork come from the (stubbed) web services.
#include <gtest/gtest.h>

#include "platform/players/MprisPlayers.hpp"
#include "remote/MediaStub.hpp"
#include "support/PrivateSessionBus.hpp"

namespace {

class MprisPlayersBrowser : public MediaStubFixture {};

TEST_F(MprisPlayersBrowser, AGenericTabTitleAndItsArtworkComeFromTheServices) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string url = "https://www.youtube.com/watch?v=vid9";
  answer("/yt/oembed?format=json&url=" + url, ok(R"({"title":"Real Song - YouTube","author_name":"The Band"})"));
  answer("/ytimg/vi/vid9/maxresdefault.jpg", ok(noisyPng()));
  TestProgram browser({fakeMprisPlayerProgram(), "--name", "org.mpris.MediaPlayer2.chromium.instance1", "--desktop-entry",
                        "chromium", "--title", "YouTube", "--url", url});
  ASSERT_TRUE(browser.waitFor("ready")) << browser.output();
  apps->edit([&](FakeSoundingApps& a) { a.sounding = {streamOf("chromium", browser.pid())}; });

  reader = std::make_unique<NowPlaying>(std::make_shared<MprisPlayers>(), apps, [](std::string_view) {});
  configure(*reader);
  Result r = fetchOne();
  ASSERT_TRUE(r.track);
  EXPECT_EQ(r.track->title, "Real Song");
  EXPECT_EQ(r.track->artist, "The Band");
  EXPECT_EQ(r.track->source, "Chromium");
  EXPECT_EQ(r.track->bundleID, "chromium");
  EXPECT_EQ(r.track->urlString, url);
  EXPECT_TRUE(r.lookupRan);
  ASSERT_TRUE(r.image);
  EXPECT_EQ(r.image->width, 48);
  reader.reset();
}

}  // namespace
