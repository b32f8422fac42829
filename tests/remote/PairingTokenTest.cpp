/*
 * These tests pin down how the remote server gets, stores, checks and shares its pairing token.
 * Most make a server through RemoteServer::make with the environment variable and the stored
 * setting arranged beforehand, since both are consulted while it is made, and then compare token()
 * with the store. Others send request heads to authorized(), or open real streams to see them
 * close when the token changes. The rest cover choosing the address for the pairing links and
 * drawing the QR image. The environment, the settings and the interface source are shared by the
 * whole process, so tests must put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "RemoteTestSupport.hpp"
#include "platform/Settings.hpp"
#include "remote/RequestSignature.hpp"
#include "support/SecretScan.hpp"
#include "support/TempDir.hpp"

namespace {

const char* const kKey = "remote.token";

// Each test starts with no environment token and nothing stored.
class PairingToken : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TWK_REMOTE_TOKEN");
    Settings::standard().remove(kKey);
  }
  // Clears the variable even after a failed assertion, so that no later test in this process
  // inherits a token.
  void TearDown() override { ::unsetenv("TWK_REMOTE_TOKEN"); }

  static HttpRequest request(const std::string& head) { return HttpRequest::parse(head); }
  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits plus setuid, setgid and sticky.
    // If stat fails, st stays zeroed and the result is 0, which matches neither expected mode.
    return st.st_mode & 07777;
  }
};

// Fills the buffer with zeros and reports failure, so a caller that ignored the return value would
// build a token from those zeros.
bool failingSource(uint8_t* out, std::size_t size) {
  std::fill(out, out + size, 0);
  return false;
}

}  // namespace

// A token the pages cannot take (they sign only with hex digits) is refused with a line that says
// why, never the token; a stored one is replaced.
TEST_F(PairingToken, AUserSetTokenIsThirtyTwoHexDigitsOrMore) {
  // Exactly 32 digits in mixed case, the shortest length that is taken; it shows that upper-case
  // hex counts too.
  const std::string good = "0123456789abcdefABCDEF0123456789";
  // With no environment token this server creates and stores one. That stored token is what the
  // refused cases below must fall back to.
  auto first = RemoteServer::make({}, 0, testOptions());
  const auto stored = Settings::standard().stringValue(kKey);
  ASSERT_TRUE(stored);
  struct Case {
    std::string token;
    bool taken;
  };
  // The cases sit on both edges of the range: 31 refused and 32 taken, 128 taken and 129 refused.
  // Length alone is not enough, as the 32-character value ending in g shows.
  const Case cases[] = {
      {"fifteen-chars-x", false},
      {"sixteen-chars-xx", false},
      {"0123456789abcdef", false},                  // 16 hex digits: too short
      {"0123456789abcdef0123456789abcde", false},   // 31
      {"0123456789abcdef0123456789abcdeg", false},  // 32, one not hex
      {"from-the-environment-which-is-long-enough", false},
      {std::string(129, 'a'), false},
      {good, true},
      {std::string(128, 'f'), true},
  };
  for (const auto& c : cases) {
    ::setenv("TWK_REMOTE_TOKEN", c.token.c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Made while stderr is captured, because the refusal line is printed during make().
    auto server = RemoteServer::make({}, 0, testOptions());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->token(), c.taken ? c.token : *stored) << c.token;
    EXPECT_EQ(RemoteServer::tokenProblem(c.token).has_value(), !c.taken) << c.token;
    if (!c.taken) {
      EXPECT_NE(said.find("TWK_REMOTE_TOKEN is not used: a token is 32 to 128 hex digits"), std::string::npos) << said;
      EXPECT_EQ(said.find(c.token), std::string::npos) << said;
    }
    EXPECT_EQ(Settings::standard().stringValue(kKey), stored);  // untouched
  }
}

TEST_F(PairingToken, FreshTokenIsStoredOnceAndKept) {
  auto first = RemoteServer::make({}, 0, testOptions());
  EXPECT_TRUE(std::regex_match(first->token(), std::regex("[0-9a-f]{32}"))) << first->token();
  EXPECT_EQ(Settings::standard().stringValue(kKey), first->token());
  auto second = RemoteServer::make({}, 0, testOptions());
  EXPECT_EQ(second->token(), first->token());

  // A stored value the pages cannot take is replaced.
  for (const char* unusable : {"short", "0123456789abcdef", "0123456789abcdef0123456789abcdeZ"}) {
    // Overwrites the token the previous round stored, so each value is tested on its own. The last
    // one has the right length, 32, and fails only on its final Z.
    Settings::standard().setString(kKey, unusable);
    auto third = RemoteServer::make({}, 0, testOptions());
    EXPECT_EQ(third->token().size(), 32u);
    EXPECT_EQ(Settings::standard().stringValue(kKey), third->token());
  }
}

TEST_F(PairingToken, TheStoredTokenIsOwnerOnly) {
  auto server = RemoteServer::make({}, 0, testOptions());
  const auto file = Settings::standard().file();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);

  // Regenerating writes the store also when the token came from the environment.
  ::setenv("TWK_REMOTE_TOKEN", "feedfacefeedfacefeedfacefeedface", 1);
  // The environment token takes precedence over the stored one, so this server starts out with a
  // token that the store does not hold.
  auto fromEnv = RemoteServer::make({}, 0, testOptions());
  fromEnv->regenerateToken();
  // The variable is still set here, yet the running server moves to the new token and the store
  // follows it.
  EXPECT_NE(fromEnv->token(), "feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(Settings::standard().stringValue(kKey), fromEnv->token());
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST_F(PairingToken, AuthorizedWhenBearerFormsAreOn) {
  ::setenv("TWK_REMOTE_TOKEN", "Abcdef0123456789abcdef0123456789", 1);
  auto server = RemoteServer::make({}, 0, testOptions());
  // The token starts with a capital A, so the all-lower-case query below differs only in case and
  // must be refused.
  const std::string t = server->token();
  struct Case {
    std::string head;
    bool ok;
  };
  // The header name matches in any case and extra spaces around the value are dropped, but the
  // word Bearer must be spelled exactly so. Either place is enough: a wrong t in the query does
  // not spoil a correct header. Empty values in both places are refused.
  const Case cases[] = {
      {"GET /state?t=" + t + " HTTP/1.1", true},
      {"GET /state HTTP/1.1\r\nAuthorization: Bearer " + t, true},
      {"GET /state HTTP/1.1\r\nAUTHORIZATION:   Bearer " + t + "  ", true},
      {"GET /state HTTP/1.1\r\nAuthorization: bearer " + t, false},
      {"GET /state?t=abcdef0123456789abcdef0123456789 HTTP/1.1", false},
      {"GET /state?t=wrong HTTP/1.1\r\nAuthorization: Bearer " + t, true},
      {"GET /state HTTP/1.1", false},
      {"GET /state?t= HTTP/1.1\r\nAuthorization: Bearer ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server->authorized(request(c.head)), c.ok) << c.head;
}

TEST_F(PairingToken, AFailedRandomSourceMakesNoTokenAndNoListener) {
  auto options = testOptions();
  options.randomSource = failingSource;
  auto server = RemoteServer::make({}, 0, options);
  // An empty token means there is none. The two requests below present empty credentials, which a
  // plain string comparison would accept as equal to it.
  EXPECT_EQ(server->token(), "");
  EXPECT_FALSE(Settings::standard().contains(kKey));
  EXPECT_FALSE(server->authorized(request("GET /state?t= HTTP/1.1")));
  EXPECT_FALSE(server->authorized(request("GET /state?t HTTP/1.1\r\nAuthorization: Bearer ")));
  server->start();
  // Port 0 shows that start() opened no listener; the reason is left in the lifecycle log.
  EXPECT_EQ(server->port(), 0);
  EXPECT_NE(lifecycleLog().find("remote: cannot listen: no secure random source"), std::string::npos);
  EXPECT_FALSE(RemoteServer::freshToken(failingSource));
}

TEST_F(PairingToken, RegenerateEndsEveryStream) {
  auto server = RecordingServer::create(testOptions());
  server->setHandler(RecordingServer::streams());
  server->start();
  TestClient events(server->port()), face(server->port());
  events.send("GET /events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  face.send("GET /face/events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  // Seeing a keep-alive on both clients proves the streams are open before the token changes.
  // Without that, a connection that never worked would pass the closing checks below.
  EXPECT_NE(events.readFor(0.3).find("keep-alive"), std::string::npos);
  EXPECT_NE(face.readFor(0.3).find("keep-alive"), std::string::npos);
  const std::string old = server->token();
  server->regenerateToken();
  EXPECT_NE(server->token(), old);
  EXPECT_EQ(Settings::standard().stringValue(kKey), server->token());
  EXPECT_TRUE(events.closesWithin(10));
  EXPECT_TRUE(face.closesWithin(10));
  // Closing the streams is not enough: the old token must also be refused on a new request.
  EXPECT_FALSE(server->authorized(request("GET /?t=" + old + " HTTP/1.1")));
}

TEST(PairingTokenAddresses, IsLAN) {
  for (const char* yes : {"192.168.1.5", "10.0.0.1", "172.16.0.1", "172.31.255.1", "127.0.0.1", "169.254.3.4",
                          "+10.0.0.1", "10..0.0.1", "010.0.0.1"})
    EXPECT_TRUE(RemoteServer::isLAN(yes)) << yes;
  for (const char* no : {"172.32.0.1", "8.8.8.8", "192.169.1.1", "::1", "", "10.0.0", "10.0.0.1.5", "10.0.0.256",
                         "169.253.1.1", "172.15.0.1"})
    EXPECT_FALSE(RemoteServer::isLAN(no)) << no;
}

// An IPv4 address mapped into IPv6 comes back in its plain dotted form. A genuine IPv6 address or
// a host name gives nothing.
TEST(PairingTokenAddresses, RemoteIPv4) {
  EXPECT_EQ(RemoteServer::remoteIPv4(*Endpoint::numeric("192.168.1.77", 5000)), "192.168.1.77");
  EXPECT_EQ(RemoteServer::remoteIPv4(*Endpoint::numeric("::ffff:10.0.0.4", 5000)), "10.0.0.4");
  EXPECT_EQ(RemoteServer::remoteIPv4(*Endpoint::numeric("fe80::1", 5000)), std::nullopt);
  EXPECT_EQ(RemoteServer::remoteIPv4(Endpoint::hostName("twk-node.local", 5000)), std::nullopt);
}

TEST(PairingTokenAddresses, LanIPv4PrefersTheDefaultRouteThenPhysicalInterfaces) {
  using Entry = InterfaceAddresses::Entry;
  auto v4 = [](std::string name, std::string address, bool route = false, bool physical = false) {
    Entry e;
    e.name = std::move(name);
    e.family = AF_INET;
    e.address = std::move(address);
    e.up = true;
    e.defaultRoute = route;
    e.physical = physical;
    return e;
  };
  // Each of the next four entries is unusable for one reason: loopback, down, wrong family, or no
  // address. The last three are also marked as physical default routes, so preference alone would
  // have picked them.
  Entry loopback = v4("lo", "127.0.0.1");
  loopback.loopback = true;
  Entry down = v4("eth1", "192.168.9.9", true, true);
  down.up = false;
  Entry v6 = v4("wlp2s0", "fe80::1", true, true);
  v6.family = AF_INET6;
  Entry unrendered = v4("eth2", "", true, true);
  unrendered.address.reset();

  struct Case {
    std::vector<Entry> entries;
    std::optional<std::string> expected;
  };
  // In the first case a link-local 169.254 address loses although it holds the default route. In
  // the second the default route beats a physical interface listed earlier. In the third no entry
  // has the route, so the first physical one wins over docker0. In the fourth neither mark is set
  // and the first entry is taken.
  const Case cases[] = {
      {{v4("eth0", "169.254.1.1", true, true), v4("wlp2s0", "192.168.1.20", false, true)}, "192.168.1.20"},
      {{v4("docker0", "172.17.0.1"), v4("enp3s0", "10.0.0.2", false, true), v4("wlp2s0", "192.168.1.3", true, true)},
       "192.168.1.3"},
      {{v4("docker0", "172.17.0.1"), v4("enp3s0", "10.0.0.2", false, true), v4("eth9", "10.0.0.9", false, true)},
       "10.0.0.2"},
      {{v4("virbr0", "192.168.122.1"), v4("tun0", "10.8.0.2")}, "192.168.122.1"},
      {{loopback}, std::nullopt},
      {{down, v6, unrendered, loopback}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteServer::lanIPv4(c.entries), c.expected);
}

TEST_F(PairingToken, PairingAndFaceURLs) {
  ::setenv("TWK_REMOTE_TOKEN", "C0123456789abcdef0123456789abcdef", 1);
  // The server is never started here, so the port in the links is the one passed to make().
  auto server = RemoteServer::make({}, 41110, testOptions());
  InterfaceAddresses::Entry e;
  e.name = "wlp2s0";
  e.family = AF_INET;
  e.address = "192.168.1.20";
  e.up = true;
  InterfaceAddresses::setSource([e] { return std::vector<InterfaceAddresses::Entry>{e}; });
  // The token rides in the fragment, which no browser sends; the face's link carries the face's
  // own credential, never the token.
  EXPECT_EQ(server->pairingURL(), "http://192.168.1.20:41110/#t=C0123456789abcdef0123456789abcdef");
  const std::string credential = server->faceCredential();
  EXPECT_TRUE(std::regex_match(credential, std::regex("[0-9a-f]{32}"))) << credential;
  // The credential is derived from the token alone, so the same token gives the same face link and
  // a new token changes it.
  EXPECT_EQ(credential, RequestSignature::faceCredential("C0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(server->faceURL(), "http://192.168.1.20:41110/face#t=" + credential);
  EXPECT_FALSE(SecretScan::find(credential, server->token())) << *SecretScan::find(credential, server->token());
  // With no interface listing there is no address to put in a link, so both links are absent
  // rather than half built.
  InterfaceAddresses::setSource([] { return std::optional<std::vector<InterfaceAddresses::Entry>>(); });
  EXPECT_EQ(server->pairingURL(), std::nullopt);
  EXPECT_EQ(server->faceURL(), std::nullopt);
  // The source is set for the whole process, so the fake one is taken out again for later tests.
  InterfaceAddresses::setSource(std::nullopt);
}

TEST(PairingTokenQr, TheImageIsScaledToItsWidthAndScansBack) {
  const std::string url = "http://192.168.1.20:41110/#t=0123456789abcdef0123456789abcdef";
  auto image = RemoteServer::qrImage(url, 220);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 220);
  EXPECT_EQ(image->height, 220);
  // The quiet zone is white; every pixel is black or white and opaque.
  for (int x = 0; x < 220; ++x) EXPECT_EQ(image->pixel(x, 0)[0], 255);
  // A zero width gives no image, and neither does text too long for a QR code: 8000 characters
  // exceed even the largest symbol's capacity.
  EXPECT_FALSE(RemoteServer::qrImage(url, 0));
  EXPECT_FALSE(RemoteServer::qrImage(std::string(8000, 'x'), 220));

  // The skip comes after the size and colour checks, so those still run on machines without the
  // scanner.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  TempDir dir;
  const auto file = dir / "qr.pgm";
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(out);
    // A binary PGM is this short header followed by one grey byte per pixel, row by row. The first
    // channel is enough because the image is only black and white.
    std::fprintf(out, "P5\n%d %d\n255\n", image->width, image->height);
    for (int y = 0; y < image->height; ++y)
      for (int x = 0; x < image->width; ++x) std::fputc(image->pixel(x, y)[0], out);
    // Closing flushes the file, which has to be complete before the scanner opens it.
    std::fclose(out);
  }
  // The raw option prints the decoded text without a symbol-type prefix. The line ending it adds
  // is stripped below, before the comparison.
  const std::string command = "zbarimg --raw -q " + file.string() + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string decoded;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) decoded += buffer;
  ::pclose(pipe);
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
  EXPECT_EQ(decoded, url);
}
