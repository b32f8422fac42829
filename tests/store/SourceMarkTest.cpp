// The site-icon fetcher against a TLS loopback server that answers for every test host, and the
// app-icon path against a private session bus with a fake player and its desktop entry.
#include "store/SourceMark.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "model/AnonymousSession.hpp"
#include "platform/MainLoop.hpp"
#include "platform/Paths.hpp"
#include "platform/RunLoop.hpp"
#include "platform/image/ImageDecode.hpp"
#include "platform/image/ImageEncode.hpp"
#include "support/IconFiles.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TempDir.hpp"

namespace {

using Reply = LoopbackHttpServer::Reply;
using Request = LoopbackHttpServer::Request;

// The TLS server and the client's routing are both built from this list, so a host that answer
// handles must also appear here or its requests never reach the server.
const std::vector<std::string> kHosts = {"miss16.test", "html.test", "held.test", "good.test", "ico.test",
                                         "big.test",    "gif.test",  "nosite.test"};

std::string pngText(int w, int h) { return IconFiles::text(IconFiles::png(w, h)); }

// A PNG above 1 MiB: noise does not compress.
std::string largePng() {
  // 600 × 600 pixels of four bytes are 1,440,000 bytes, well above the limit of 1,048,576. The
  // fixed seed gives the same image in every run.
  Image image(600, 600);
  std::mt19937 rng(7);
  for (auto& b : image.rgba) b = static_cast<uint8_t>(rng());
  auto png = *ImageEncode::png(image);
  return IconFiles::text(png);
}

// Chooses the reply by the Host header first and the path second. A path or host with no case of
// its own gets a 404, which the fetcher counts as a refused candidate.
Reply answer(const Request& r) {
  const std::string host = r.headers.count("host") ? r.headers.at("host") : "";
  const bool favicon = r.target == "/favicon.ico";
  const bool touch = r.target == "/apple-touch-icon.png";
  if (host == "miss16.test") {
    if (favicon) return {200, {}, IconFiles::text(IconFiles::ico({{16, IconFiles::dib(16, 16, 32, 0x112233ff, true)}}))};
    return {404, {}, "not here"};
  }
  if (host == "html.test") return {200, {{"Content-Type", "text/html"}}, "<!doctype html><html><body>hi</body></html>"};
  if (host == "held.test") {
    // The last field holds the reply back until the server is released, which keeps the fetch in
    // flight for as long as a test needs.
    if (touch) return {200, {}, pngText(64, 64), true};
    return {404, {}, ""};
  }
  if (host == "good.test") {
    if (touch) return {200, {}, pngText(180, 180)};
    return {404, {}, ""};
  }
  if (host == "ico.test") {
    if (favicon) {
      // The 16 pixel entry alone would be refused, as miss16.test shows; the 32 pixel PNG beside
      // it makes the file acceptable.
      return {200, {}, IconFiles::text(IconFiles::ico({{16, IconFiles::dib(16, 16, 24, 0x445566ff, true)}, {32, IconFiles::png(32, 32)}}))};
    }
    return {404, {}, ""};
  }
  if (host == "big.test") {
    if (touch) return {200, {}, largePng()};
    return {404, {}, ""};
  }
  if (host == "gif.test") return {200, {{"Content-Type", "image/gif"}}, std::string("GIF89a\x40\0\x40\0\0\0\0;", 13)};
  return {404, {}, ""};
}

std::optional<ImageSize> sizeOf(const SourceMark::Png& png) {
  return ImageDecode::pixelSize(std::span<const uint8_t>(png.data(), png.size()));
}

class SourceMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainLoop::setMain(&loop);
    std::vector<HttpClient::TestRoute> routes;
    for (const auto& h : kHosts) routes.push_back({h, server.port()});
    AnonymousSession::shared().setTestRouting(routes, server.caFile());
    // Clears what earlier tests left in memory. Icon files on disk are not touched by this, which
    // the relaunch test relies on.
    SourceMark::resetForTesting();
  }
  void TearDown() override {
    // The order matters. A held reply has to be let go first, or the wait for fetches could block
    // on it. The drain then runs the posted completions while the fixture they write to and the
    // main loop still exist, and only after that are the routing and the loop taken away.
    server.release();
    SourceMark::waitForFetchesForTesting();
    loop.drain();
    AnonymousSession::shared().setTestRouting({}, "");
    MainLoop::setMain(nullptr);
  }

  // Calls mark for host, lets its fetch end and runs what it posted to the main loop.
  std::optional<SourceMark::Png> markAndSettle(const std::string& host) {
    // Returns the answer given before the fetch ended, so a host that is not yet known yields
    // nothing here even when its fetch succeeds. Callers ask again to get the icon.
    auto first = SourceMark::mark(host, "", [this] { ++fetched; });
    SourceMark::waitForFetchesForTesting();
    loop.drain();
    return first;
  }

  std::size_t requestsFor(const std::string& host) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.headers.count("host") && r.headers.at("host") == host ? 1 : 0;
    return n;
  }

  RunLoop loop{RunLoop::ClockKind::manual};
  LoopbackHttpServer server{LoopbackHttpServer::Tls{kHosts}, answer};
  int fetched = 0;
};

TEST_F(SourceMarkTest, MissesAfterThreeRefusedCandidatesAndNeverAsksAgain) {
  // Two 404s and a 16 × 16 favicon; an HTML page everywhere; a GIF everywhere (not decoded);
  // a touch icon above the 1 MiB body limit.
  for (const std::string host : {"miss16.test", "html.test", "gif.test", "big.test"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(markAndSettle(host));
    EXPECT_EQ(requestsFor(host), 3u);
    EXPECT_FALSE(markAndSettle(host));
    // The count is still three after the second call: the miss is remembered, so no candidate is
    // requested again.
    EXPECT_EQ(requestsFor(host), 3u);
    EXPECT_FALSE(std::filesystem::exists(SourceMark::dir() / (host + ".png")));
  }
  // The completion runs only when an icon was found; a miss ends silently.
  EXPECT_EQ(fetched, 0);
  // The candidates, in order, each asking for images.
  std::vector<std::string> order;
  for (const auto& r : server.requests()) {
    if (r.headers.at("host") != "miss16.test") continue;
    order.push_back(r.target);
    EXPECT_EQ(r.headers.at("accept"), "image/*");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/apple-touch-icon.png", "/apple-touch-icon-precomposed.png", "/favicon.ico"}));
}

TEST_F(SourceMarkTest, ATouchIconIsServedFromMemoryThenFromDiskAfterARelaunch) {
  EXPECT_FALSE(SourceMark::mark("good.test", "", [this] { ++fetched; }));
  SourceMark::waitForFetchesForTesting();
  EXPECT_EQ(fetched, 0);  // only on the main loop
  loop.drain();
  EXPECT_EQ(fetched, 1);

  auto png = SourceMark::mark("good.test", "", [this] { ++fetched; });
  ASSERT_TRUE(png);
  EXPECT_EQ(sizeOf(*png), (ImageSize{180, 180}));
  const auto file = SourceMark::dir() / "good.test.png";
  std::string onDisk;
  ASSERT_TRUE(Paths::readFile(file, onDisk));
  EXPECT_EQ(onDisk, std::string(png->begin(), png->end()));

  // Forgetting the memory stands in for a relaunch. The icon then comes from its file on the first
  // call, so neither the request count nor the number of completions goes up.
  SourceMark::resetForTesting();
  auto again = markAndSettle("good.test");
  EXPECT_EQ(again, png);
  EXPECT_EQ(requestsFor("good.test"), 1u);
  EXPECT_EQ(fetched, 1);
}

TEST_F(SourceMarkTest, ASecondCallWhileTheFetchIsHeldStartsNothing) {
  EXPECT_FALSE(SourceMark::mark("held.test", "", [this] { ++fetched; }));
  // Waits until the first request has arrived, so the second call surely falls within a running
  // fetch.
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_FALSE(SourceMark::mark("held.test", "", [this] { ++fetched; }));
  server.release();
  SourceMark::waitForFetchesForTesting();
  loop.drain();
  EXPECT_EQ(requestsFor("held.test"), 1u);
  EXPECT_EQ(fetched, 1);  // the first caller's completion only
  EXPECT_TRUE(SourceMark::mark("held.test", "", {}));
}

TEST_F(SourceMarkTest, AnIcoWithABmpAndAPngEntryIsAccepted) {
  EXPECT_FALSE(markAndSettle("ico.test"));
  EXPECT_EQ(fetched, 1);
  auto png = SourceMark::mark("ico.test", "", {});
  ASSERT_TRUE(png);
  EXPECT_EQ(sizeOf(*png), (ImageSize{32, 32}));
}

// A slash in the host becomes an underscore in the file name, so the name cannot lead into another
// folder. The file planted here answers the call without any request.
TEST_F(SourceMarkTest, AHostWithASlashReadsItsUnderscoredFile) {
  const std::string bytes = pngText(40, 40);
  ASSERT_TRUE(Paths::writeFileAtomically(SourceMark::dir() / "a_b.test.png", bytes, 0644));
  auto png = markAndSettle("a/b.test");
  ASSERT_TRUE(png);
  EXPECT_EQ(std::string(png->begin(), png->end()), bytes);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SourceMarkTest, UnusableHostsGiveNoneWithoutARequestOrAFile) {
  // The zero byte case passes its length of 9, since the text would otherwise end at "nul". The
  // string of 300 letters is over the limit of 253 checked at the end.
  const std::string hosts[] = {"a b.test", "x\ny", "a@b.test", "%2e.test", std::string(300, 'a'), ".hidden.test",
                               std::string("nul\0.test", 9), "a\\b.test", "a?b", "a#b"};
  auto files = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(SourceMark::dir())) ++n;
    return n;
  };
  // Counted before the file below is planted, so the later total must be exactly one higher; an
  // icon stored for any of the hosts would show as a further file.
  const std::size_t before = files();
  // Even a file of that name is not read.
  ASSERT_TRUE(Paths::writeFileAtomically(SourceMark::dir() / "a@b.test.png", pngText(40, 40), 0644));
  for (const auto& host : hosts) {
    EXPECT_FALSE(markAndSettle(host)) << host;
    EXPECT_FALSE(SourceMark::isUsableHost(host)) << host;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(files(), before + 1);
  EXPECT_TRUE(SourceMark::isUsableHost(std::string(253, 'a')));
  EXPECT_FALSE(SourceMark::isUsableHost(std::string(254, 'a')));
  EXPECT_EQ(fetched, 0);
}

// The app-icon path: a private session bus (HOME and the XDG folders of its daemon in a temporary
// folder), a fake player whose desktop entry lives in a temporary XDG_DATA_DIRS folder.
class SourceMarkApp : public SourceMarkTest {
 protected:
  void SetUp() override {
    SourceMarkTest::SetUp();
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const auto share = data.path();
    std::filesystem::create_directories(share / "applications");
    std::filesystem::create_directories(share / "icons/hicolor/64x64/apps");
    std::filesystem::create_directories(share / "icons/hicolor/16x16/apps");
    // All three entries name the same existing icon, so a refusal cannot be put down to a missing
    // image: the browser is refused for what it is, and the absent one because no player of that
    // name runs.
    for (const char* id : {"quillary-test-player", "firefox", "quillary-absent"}) {
      ASSERT_TRUE(Paths::writeFileAtomically(share / "applications" / (std::string(id) + ".desktop"),
                                             "[Desktop Entry]\nType=Application\nName=Test\nIcon=quillary-test-icon\n",
                                             0644));
    }
    ASSERT_TRUE(Paths::writeFileAtomically(share / "icons/hicolor/64x64/apps/quillary-test-icon.png", pngText(64, 64), 0644));
    ASSERT_TRUE(Paths::writeFileAtomically(share / "icons/hicolor/16x16/apps/quillary-test-icon.png", pngText(16, 16), 0644));
    // Copied into a string, because the pointer from getenv may no longer hold once setenv changes
    // the variable. An empty optional tells TearDown that the variable was not set before.
    if (const char* old = std::getenv("XDG_DATA_DIRS")) previousDirs = old;
    setenv("XDG_DATA_DIRS", share.c_str(), 1);
  }
  void TearDown() override {
    if (previousDirs) {
      setenv("XDG_DATA_DIRS", previousDirs->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_DIRS");
    }
    SourceMarkTest::TearDown();
  }

  std::unique_ptr<TestProgram> startPlayer(const std::string& name, const std::string& entry) {
    auto p = std::make_unique<TestProgram>(
        std::vector<std::string>{fakeMprisPlayerProgram(), "--name", name, "--desktop-entry", entry});
    // The player reports ready before this returns, so a lookup that follows does not race its
    // start.
    EXPECT_TRUE(p->waitFor("ready")) << "the fake player did not start: " << p->output();
    return p;
  }

  PrivateSessionBus bus;
  TempDir data{"quillary-marks-share"};
  std::optional<std::string> previousDirs;
};

TEST_F(SourceMarkApp, ARunningPlayersIconIsA512PngAndBrowsersAndAbsentAppsGiveNone) {
  auto player = startPlayer("org.mpris.MediaPlayer2.quillarytest", "quillary-test-player");
  auto browser = startPlayer("org.mpris.MediaPlayer2.firefox", "firefox");

  auto png = SourceMark::mark("", "quillary-test-player", {});
  ASSERT_TRUE(png);
  // The icon folder holds only 64 and 16 pixel versions, so the 512 pixel result has been scaled
  // up.
  EXPECT_EQ(sizeOf(*png), (ImageSize{512, 512}));
  // Kept in memory only.
  EXPECT_FALSE(std::filesystem::exists(SourceMark::dir() / "quillary-test-player.png"));

  EXPECT_FALSE(SourceMark::mark("", "firefox", {}));
  EXPECT_FALSE(SourceMark::mark("", "com.apple.Safari", {}));
  EXPECT_FALSE(SourceMark::mark("", "quillary-absent", {}));
  // The entry itself is valid and its player is running, but an id with a path in it is refused.
  EXPECT_FALSE(SourceMark::mark("", "../quillary-test-player", {}));
  EXPECT_FALSE(SourceMark::mark("", "", {}));
}

TEST_F(SourceMarkApp, AHostNeverFallsBackToTheAppIcon) {
  auto player = startPlayer("org.mpris.MediaPlayer2.quillarytest", "quillary-test-player");
  EXPECT_FALSE(markAndSettle("nosite.test"));
  EXPECT_EQ(requestsFor("nosite.test"), 3u);
  // The host has already missed and a usable app is named, yet nothing comes back: a host that is
  // given decides alone, even an unusable one as in the next check. The last check shows that the
  // app's icon was there to be had.
  EXPECT_FALSE(SourceMark::mark("nosite.test", "quillary-test-player", {}));
  EXPECT_FALSE(SourceMark::mark("a b.test", "quillary-test-player", {}));
  EXPECT_TRUE(SourceMark::mark("", "quillary-test-player", {}));
}

}  // namespace
