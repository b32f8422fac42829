// How a request proves the pairing token without carrying it: the signature's two forms, the
// check of every field it covers, the replay table, and the server's answers to signed, replayed,
// stale, wrong and bearer requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "RemoteTestSupport.hpp"
#include "TestSigner.hpp"
#include "support/Waiting.hpp"
#include "platform/Settings.hpp"
#include "remote/RequestSignature.hpp"
#include "remote/SignatureReplay.hpp"

namespace {

const std::string kSignedToken = "0123456789abcdef0123456789abcdef";
const std::string kKnownMac = "a2dac39599c063b17a0ee476dd0d10941c164aebf1b93b28b0a556d947352160";
const std::string kKnownBody = "fee174f938da747246d7676cb853d616d686617e422159d6784fa0a295ac74c1";  // {"op":"toggle"}
const std::string kAnyMac = std::string(64, 'a');

std::optional<RequestSignature::Proof> readSignatureHeader(const std::string& target, const std::string& header) {
  return RequestSignature::read(target, header);
}

}  // namespace

TEST(RequestSignature, ReadsTheHeaderAndTheLastQueryParameterAndNothingElse) {
  const std::string header = "QSIG1 page=page0001,n=7,ts=1766000000000,body=" + kKnownBody + ",sig=" + kKnownMac;
  auto proof = readSignatureHeader("/cmd", header);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->page, "page0001");
  EXPECT_EQ(proof->count, 7u);
  EXPECT_EQ(proof->time, 1766000000000);
  EXPECT_EQ(proof->bodyDigest, kKnownBody);
  EXPECT_EQ(proof->target, "/cmd");

  auto url = RequestSignature::read("/art.jpg?v=3&sig=page0001.9.1766000000000." + kAnyMac, std::nullopt);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->target, "/art.jpg?v=3");
  EXPECT_EQ(url->count, 9u);
  EXPECT_EQ(url->bodyDigest, RequestSignature::digestHex(""));
  auto alone = RequestSignature::read("/events?sig=page0001.1.5." + kAnyMac, std::nullopt);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->target, "/events");

  const std::string good = "page=page0001,n=7,ts=1766000000000,body=" + kKnownBody + ",sig=" + kKnownMac;
  struct Case {
    std::string target;
    std::optional<std::string> header;
  };
  const Case refused[] = {
      {"/state", std::nullopt},
      {"/state?t=" + kSignedToken, std::nullopt},
      {"/state", "Bearer " + kSignedToken},
      {"/state", "QSIG1"},
      {"/state", "QSIG1 "},
      {"/state", "qsig1 " + good},
      {"/state", "QSIG1  " + good},
      {"/state", "QSIG1 " + good + ","},
      {"/state", "QSIG1 " + good + "0"},                                      // a mac of 65 digits
      {"/state", "QSIG1 page=page0001,ts=1,n=7,body=" + kKnownBody + ",sig=" + kKnownMac},  // fields out of order
      {"/state", "QSIG1 page=page001,n=7,ts=1,body=" + kKnownBody + ",sig=" + kKnownMac},   // a page of 7 characters
      {"/state", "QSIG1 page=page 0001,n=7,ts=1,body=" + kKnownBody + ",sig=" + kKnownMac},
      {"/state", "QSIG1 page=" + std::string(65, 'p') + ",n=7,ts=1,body=" + kKnownBody + ",sig=" + kKnownMac},
      {"/state", "QSIG1 page=page0001,n=0,ts=1,body=" + kKnownBody + ",sig=" + kKnownMac},   // count 0 is never used
      {"/state", "QSIG1 page=page0001,n=07,ts=1,body=" + kKnownBody + ",sig=" + kKnownMac},
      {"/state", "QSIG1 page=page0001,n=-7,ts=1,body=" + kKnownBody + ",sig=" + kKnownMac},
      {"/state", "QSIG1 page=page0001,n=1234567890123456,ts=1,body=" + kKnownBody + ",sig=" + kKnownMac},
      {"/state", "QSIG1 page=page0001,n=7,ts=,body=" + kKnownBody + ",sig=" + kKnownMac},
      {"/state", "QSIG1 page=page0001,n=7,ts=1,body=" + kKnownBody + ",sig=" + std::string(64, 'A')},
      {"/state", "QSIG1 page=page0001,n=7,ts=1,body=" + kKnownBody.substr(1) + ",sig=" + kKnownMac},
      {"/events?sig=page0001.1.5." + kAnyMac + "&x=1", std::nullopt},  // not the last parameter
      {"/events?sig=page0001.1.5", std::nullopt},
      {"/events?sig=page0001.1.5.6." + kAnyMac, std::nullopt},
      {"/events&sig=page0001.1.5." + kAnyMac, std::nullopt},  // no query at all
      {"/events?xsig=page0001.1.5." + kAnyMac, std::nullopt},
  };
  for (const auto& c : refused) EXPECT_FALSE(RequestSignature::read(c.target, c.header)) << c.target << " " << c.header.value_or("-");
}

TEST(RequestSignature, TheMacCoversEveryFieldUnderTheTokenOnly) {
  // The known answer (worked out apart from this code): HMAC-SHA256 keyed by the token's text.
  auto proof = *readSignatureHeader("/cmd", "QSIG1 page=page0001,n=7,ts=1766000000000,body=" + kKnownBody + ",sig=" + kKnownMac);
  EXPECT_EQ(RequestSignature::digestHex(R"({"op":"toggle"})"), kKnownBody);
  EXPECT_TRUE(RequestSignature::verifies(kSignedToken, "POST", proof));
  EXPECT_FALSE(RequestSignature::verifies("", "POST", proof));
  EXPECT_FALSE(RequestSignature::verifies(kSignedToken.substr(1), "POST", proof));
  EXPECT_FALSE(RequestSignature::verifies(kSignedToken, "GET", proof));

  using Edit = void (*)(RequestSignature::Proof&);
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"target", [](RequestSignature::Proof& p) { p.target = "/cmd?x=1"; }},
      {"body", [](RequestSignature::Proof& p) { p.bodyDigest[0] = '0'; }},
      {"page", [](RequestSignature::Proof& p) { p.page = "page0002"; }},
      {"count", [](RequestSignature::Proof& p) { p.count = 8; }},
      {"time", [](RequestSignature::Proof& p) { p.time += 1; }},
      {"mac", [](RequestSignature::Proof& p) { p.mac[63] = p.mac[63] == '0' ? '1' : '0'; }},
  };
  for (const auto& [what, edit] : edits) {
    auto changed = proof;
    edit(changed);
    EXPECT_FALSE(RequestSignature::verifies(kSignedToken, "POST", changed)) << what;
  }
}

TEST(SignatureReplay, EachSignatureIsTakenOnceWithinTheWindow) {
  using V = SignatureReplay::Verdict;
  constexpr int64_t t0 = 1'766'000'000'000;
  constexpr int64_t w = SignatureReplay::kWindowMs;
  SignatureReplay replay(t0 - 1000);
  struct Step {
    const char* page;
    uint64_t count;
    int64_t time, now;
    V verdict;
  };
  const Step steps[] = {
      {"pageA000", 1, t0, t0, V::fresh},
      {"pageA000", 1, t0, t0, V::replayed},
      {"pageA000", 3, t0, t0, V::fresh},
      {"pageA000", 2, t0, t0, V::fresh},  // out of order, as a page's parallel requests arrive
      {"pageA000", 2, t0, t0 + 10, V::replayed},
      {"pageB000", 1, t0, t0, V::fresh},  // every page has counts of its own
      {"pageB000", 1, t0 + 5, t0, V::replayed},
      {"pageA000", 4, t0 - w - 1, t0, V::stale},
      {"pageA000", 4, t0 + w + 1, t0, V::stale},
      {"pageA000", 4, t0 - w, t0, V::fresh},  // the window's edges are in
      {"pageA000", 5, t0 + w, t0, V::fresh},
      {"pageC000", 1, t0 - 1000, t0, V::stale},  // a page unknown so far, signed before the table began
      {"pageC000", 2, t0 - 999, t0, V::fresh},
      {"pageA000", 1, t0, t0 + 2 * w, V::stale},  // a captured request, much later
      // The host's clock set back six hours: a new page signs by it at once.
      {"pageD000", 1, t0 - 21'600'000, t0 - 21'600'000, V::fresh},
      {"pageD000", 1, t0 - 21'600'000, t0 - 21'599'000, V::replayed},
  };
  for (const auto& s : steps)
    EXPECT_EQ(replay.take(s.page, s.count, s.time, s.now), s.verdict) << s.page << " " << s.count << " " << s.time;
}

TEST(SignatureReplay, TheTableStaysBoundedAndWhatItForgetsIsNeverFreshAgain) {
  using V = SignatureReplay::Verdict;
  constexpr int64_t t0 = 1'766'000'000'000;
  SignatureReplay replay(t0 - 1, 4);
  const auto page = [](int i) { return "page000" + std::to_string(i); };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(replay.take(page(i), 1, t0 + i, t0 + i), V::fresh);
  // A fifth page pushes out the one heard from longest ago; its captured request stays refused.
  EXPECT_EQ(replay.take(page(4), 1, t0 + 10, t0 + 10), V::fresh);
  EXPECT_EQ(replay.pages(), 4u);
  EXPECT_EQ(replay.horizon(), t0);
  EXPECT_EQ(replay.take(page(0), 1, t0, t0 + 11), V::stale);
  // The forgotten page goes on signing after the horizon and starts anew.
  EXPECT_EQ(replay.take(page(0), 2, t0 + 12, t0 + 12), V::fresh);
  // A thousand pages later the table holds four; none of the pushed out ones comes back with
  // an old signature.
  for (int i = 10; i < 1010; ++i) EXPECT_EQ(replay.take(page(i), 1, t0 + 20 + i, t0 + 20 + i), V::fresh);
  EXPECT_EQ(replay.pages(), 4u);
  for (int i = 10; i < 1006; ++i) EXPECT_NE(replay.take(page(i), 1, t0 + 20 + i, t0 + 1100), V::fresh) << i;
  // Pages whose newest time has left the window go first, and leave room without a push.
  const int64_t later = t0 + 10 * SignatureReplay::kWindowMs;
  EXPECT_EQ(replay.take("pageLate", 1, later, later), V::fresh);
  EXPECT_EQ(replay.pages(), 1u);
}

// ---- the server ----

namespace {

class SignedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TWK_REMOTE_TOKEN", kSignedToken.c_str(), 1);
    Settings::standard().remove("remote.bearerTokens");
    Settings::standard().remove("remote.signedAhead");
  }
  void TearDown() override {
    ::unsetenv("TWK_REMOTE_TOKEN");
    Settings::standard().remove("remote.bearerTokens");
    Settings::standard().remove("remote.signedAhead");
  }
  // A server as the program makes it: bearer forms follow the setting. Its replay table takes
  // only pages signed after the server was made; a signer in the same millisecond would be
  // stale, so the server is handed over once its clock has moved on.
  static std::shared_ptr<RecordingServer> start(RemoteServer::Options options = signedOptions()) {
    const std::function<int64_t()> clock =
        options.wallClockMs ? options.wallClockMs : std::function<int64_t()>(SignatureReplay::wallNowMs);
    auto server = RecordingServer::create(std::move(options));
    const int64_t made = clock();
    EXPECT_TRUE(waitFor([&] { return clock() > made; }));
    server->start();
    return server;
  }
  static RemoteServer::Options signedOptions() {
    auto options = testOptions();
    options.bearerTokens.reset();
    return options;
  }
  static std::string exchange(uint16_t port, const std::string& bytes) {
    TestClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    return client.readAll();
  }
  static int status(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }
};

}  // namespace

TEST_F(SignedServer, ASignedRequestIsTakenOnceAndItsReplayIsRefused) {
  auto server = start();
  TestSigner signer{kSignedToken};
  const std::vector<std::string> requests = {
      signer.request("GET", "/state"),
      signer.request("POST", "/cmd", R"({"op":"toggle"})"),
      "GET " + signer.url("/events") + " HTTP/1.1\r\n\r\n",
      "GET " + signer.url("/art.jpg?v=4") + " HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : requests) {
    EXPECT_EQ(status(exchange(server->port(), request)), 200) << request;
    const std::string again = exchange(server->port(), request);
    EXPECT_EQ(status(again), 401) << request;
    EXPECT_NE(again.find(R"({"error":"sign again","now":)"), std::string::npos) << again;
  }
  EXPECT_EQ(server->routed().size(), requests.size());
}

TEST_F(SignedServer, AStaleSignatureIsToldTheHostClockAndARestartRefusesWhatCameBefore) {
  auto server = start();
  TestSigner behind{kSignedToken};
  behind.clock = [] { return SignatureReplay::wallNowMs() - 2 * SignatureReplay::kWindowMs; };
  const std::string reply = exchange(server->port(), behind.request("GET", "/state"));
  EXPECT_EQ(status(reply), 401);
  const auto at = reply.find(R"("now":)");
  ASSERT_NE(at, std::string::npos) << reply;
  const int64_t now = std::atoll(reply.c_str() + at + 6);
  EXPECT_LE(std::llabs(now - SignatureReplay::wallNowMs()), SignatureReplay::kWindowMs);

  // A request taken before a restart is refused after it, though its time is still recent.
  TestSigner signer{kSignedToken};
  const std::string captured = signer.request("GET", "/state");
  EXPECT_EQ(status(exchange(server->port(), captured)), 200);
  server->stop();
  auto options = signedOptions();
  options.wallClockMs = [] { return SignatureReplay::wallNowMs() + 1000; };
  auto restarted = start(options);
  EXPECT_EQ(status(exchange(restarted->port(), captured)), 401);
  // The same page signing anew is welcome.
  signer.clock = [] { return SignatureReplay::wallNowMs() + 1500; };
  EXPECT_EQ(status(exchange(restarted->port(), signer.request("GET", "/state"))), 200);
}

TEST_F(SignedServer, ASignatureDatedAheadIsRefusedAfterARestartToo) {
  auto server = start();
  TestSigner ahead{kSignedToken};
  ahead.clock = [] { return SignatureReplay::wallNowMs() + SignatureReplay::kWindowMs / 2; };
  const std::string captured = ahead.request("GET", "/state");
  EXPECT_EQ(status(exchange(server->port(), captured)), 200);
  server->stop();
  // The new run starts well before the signature's time: it is refused all the same.
  auto restarted = start();
  EXPECT_EQ(status(exchange(restarted->port(), captured)), 401);
  // A page signing by the host's clock is taken once the kept time has passed (at once here:
  // a test clock ahead of it).
  TestSigner later{kSignedToken};
  later.page = "testpage0002";
  later.clock = [] { return SignatureReplay::wallNowMs() + SignatureReplay::kWindowMs / 2 + 2000; };
  EXPECT_EQ(status(exchange(restarted->port(), later.request("GET", "/state"))), 200);
}

// The face's credential reads the face and nothing else; the token reads everything.
TEST_F(SignedServer, TheFaceCredentialOpensTheFaceRoutesOnly) {
  auto server = RemoteServer::make({}, 0, signedOptions());
  const std::string credential = server->faceCredential();
  ASSERT_EQ(credential, RequestSignature::faceCredential(kSignedToken));
  ASSERT_NE(credential, kSignedToken);
  struct Case {
    std::string method, target, body;
    bool face;
  };
  const Case cases[] = {
      {"GET", "/face/state", "", true},      {"GET", "/face/events", "", true},
      {"GET", "/face/art.jpg", "", true},    {"GET", "/face/cut.png", "", true},
      {"GET", "/face/mark.png", "", true},   {"POST", "/face/log", "x", true},
      {"GET", "/state", "", false},          {"GET", "/events", "", false},
      {"GET", "/events.json", "", false},    {"POST", "/cmd", R"({"op":"toggle"})", false},
      {"POST", "/hello", "{}", false},       {"POST", "/cal/begin", "{}", false},
      {"POST", "/cal/upload", "x", false},   {"GET", "/art.jpg", "", false},
  };
  TestSigner face{credential};
  TestSigner phone{kSignedToken};
  phone.page = "testpage0002";
  // A new page is taken only after the horizon, the server's start: never in its millisecond.
  face.clock = phone.clock = [] { return SignatureReplay::wallNowMs() + 1000; };
  for (const auto& c : cases) {
    EXPECT_EQ(server->authorized(HttpRequest::parse(face.request(c.method, c.target, c.body))), c.face) << c.target;
    EXPECT_TRUE(server->authorized(HttpRequest::parse(phone.request(c.method, c.target, c.body)))) << c.target;
  }
  // Nor is it taken as a bearer token anywhere.
  Settings::standard().setBool("remote.bearerTokens", true);
  EXPECT_FALSE(server->authorized(HttpRequest::parse("GET /face/state?t=" + credential + " HTTP/1.1")));
}

TEST_F(SignedServer, AWrongSignatureOrAnEditedBodyGetsThePaced401) {
  auto options = signedOptions();
  options.wrongTokenPause = 0.4;
  auto server = start(options);
  TestSigner wrong{std::string(32, '0')};
  const std::string first = exchange(server->port(), wrong.request("GET", "/state"));
  EXPECT_EQ(status(first), 401);
  EXPECT_NE(first.find("scan the QR code"), std::string::npos);
  // The next wrong one from the address waits for its turn (a lower bound: never early).
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(status(exchange(server->port(), wrong.request("GET", "/state"))), 401);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 0.3);

  // A body that is not the one signed.
  TestSigner signer{kSignedToken};
  std::string edited = signer.request("POST", "/cmd", R"({"op":"toggle"})");
  edited.replace(edited.find("toggle"), 6, "stop!!");
  EXPECT_EQ(status(exchange(server->port(), edited)), 401);
  EXPECT_TRUE(server->routed().empty());
}

TEST_F(SignedServer, BearerFormsAreRefusedWithWhatToDoUnlessTheSettingKeepsThem) {
  const std::vector<std::string> bearer = {
      "GET /state?t=" + kSignedToken + " HTTP/1.1\r\n\r\n",
      "GET /state HTTP/1.1\r\nAuthorization: Bearer " + kSignedToken + "\r\n\r\n",
  };
  {
    auto server = start();
    for (const auto& request : bearer) {
      const std::string reply = exchange(server->port(), request);
      EXPECT_EQ(status(reply), 401) << request;
      EXPECT_NE(reply.find("sign the request (scripts/remote-sign.py signs for curl)"), std::string::npos) << reply;
      EXPECT_NE(reply.find("remote.bearerTokens"), std::string::npos);
    }
    // A node's first pairing runs a handshake of its own on /hello/pair; the node route takes the
    // token no other way than the rest.
    const std::string hello = "POST /hello HTTP/1.1\r\nAuthorization: Bearer " + kSignedToken + "\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_EQ(status(exchange(server->port(), hello)), 401);
    server->stop();
  }
  Settings::standard().setBool("remote.bearerTokens", true);
  auto server = start();
  for (const auto& request : bearer) EXPECT_EQ(status(exchange(server->port(), request)), 200) << request;
  EXPECT_EQ(status(exchange(server->port(), "GET /state?t=" + std::string(32, '0') + " HTTP/1.1\r\n\r\n")), 401);
  EXPECT_NE(lifecycleLog().find("remote: a request carried the pairing token"), std::string::npos);
}

TEST_F(SignedServer, TheOpenRoutesGiveTheClockAndTheSigningScript) {
  auto server = RemoteServer::make({}, 0, signedOptions());
  server->start();
  const std::string time = exchange(server->port(), "GET /time HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status(time), 200);
  EXPECT_NE(time.find(R"({"now":)"), std::string::npos);
  const std::string script = exchange(server->port(), "GET /sign.js HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status(script), 200);
  EXPECT_NE(script.find("var QSign"), std::string::npos);
  // The manifest no longer hands out the token, whoever asks.
  TestSigner signer{kSignedToken};
  const std::string manifest = exchange(server->port(), signer.request("GET", "/manifest.json"));
  EXPECT_NE(manifest.find(R"("start_url":"/")"), std::string::npos);
  EXPECT_EQ(manifest.find(kSignedToken), std::string::npos);
}
