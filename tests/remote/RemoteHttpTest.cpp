#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "FakeRemoteStore.hpp"
#include "RemoteTestSupport.hpp"
#include "remote/RequestReader.hpp"

namespace {

using Outcome = RequestReader::Outcome;

const std::string kToken = "0123456789abcdef0123456789abcdef";

RequestReader makeReader() {
  RequestReader::Policy policy;
  policy.authorized = [](const HttpRequest& r) {
    auto t = r.query.find("t");
    return t != r.query.end() && t->second == kToken;
  };
  return RequestReader(policy);
}

Outcome feed(RequestReader& reader, const std::string& bytes, bool finished = false) {
  return reader.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), finished);
}

std::string post(const std::string& target, long long length) {
  return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

// ---- the head parser ----

TEST(RemoteHttpParser, HeadEdgeCases) {
  auto r = HttpRequest::parse("GET / HTTP/1.1\r\nHost: x");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/");
  EXPECT_TRUE(r.query.empty());
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"host", "x"}}));
  EXPECT_EQ(r.contentLength(), 0);

  for (const char* head : {"GET", ""}) {
    auto bare = HttpRequest::parse(head);
    EXPECT_EQ(bare.method, "GET") << head;
    EXPECT_EQ(bare.path, "/") << head;
    EXPECT_TRUE(bare.query.empty()) << head;
  }
  auto post = HttpRequest::parse("post /cmd?x=1 HTTP/1.1 extra words");
  EXPECT_EQ(post.method, "post");
  EXPECT_EQ(post.path, "/cmd");
}

TEST(RemoteHttpParser, QueryTable) {
  struct Case {
    const char* target;
    std::map<std::string, std::string> query;
    const char* path;
  };
  const Case cases[] = {
      {"/state?q=abc%20d&x", {{"q", "abc d"}, {"x", ""}}, "/state"},
      {"/a?k=1&k=2", {{"k", "2"}}, "/a"},
      {"/a?v=%zz&w=50%", {{"v", "%zz"}, {"w", "50%"}}, "/a"},
      {"/a?a=b=c", {{"a", "b=c"}}, "/a"},
      {"/a?a=&b", {{"a", ""}, {"b", ""}}, "/a"},
      {"/a?=b", {{"b", ""}}, "/a"},
      {"/a?&&=&x=1+2", {{"x", "1+2"}}, "/a"},
      {"/a%20b?t=%C3%A9", {{"t", "\xC3\xA9"}}, "/a%20b"},
      {"/a?t=%FF", {{"t", "%FF"}}, "/a"},  // not UTF-8 once decoded: kept as written
  };
  for (const auto& c : cases) {
    auto r = HttpRequest::parse(std::string("GET ") + c.target + " HTTP/1.1");
    EXPECT_EQ(r.query, c.query) << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
  }
}

TEST(RemoteHttpParser, HeadersAndContentLength) {
  auto r = HttpRequest::parse(
      "GET / HTTP/1.1\r\n  X-Name \t:  v a l \t\r\nno colon line\r\n\r\nx-name: second\r\nAUTHORIZATION: Bearer t\r\n"
      " folded: line");
  EXPECT_EQ(r.headers.at("x-name"), "second");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer t");
  EXPECT_EQ(r.headers.at("folded"), "line");
  EXPECT_EQ(r.headers.size(), 3u);

  struct Case {
    const char* value;
    int64_t length;
  };
  const Case cases[] = {{"+12", 12}, {"12", 12}, {"12abc", 0}, {"-1", -1}, {"", 0}, {"+", 0},
                        {"1 2", 0},  {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0},
                        {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    auto req = HttpRequest::parse(std::string("POST /cmd HTTP/1.1\r\nContent-Length: ") + c.value);
    EXPECT_EQ(req.contentLength(), c.length) << c.value;
  }
  EXPECT_EQ(HttpRequest::parse("POST /cmd HTTP/1.1").contentLength(), 0);
}

// ---- the reader, driven by raw bytes ----

TEST(RemoteHttpLimits, BodyLimitsAreCheckedOnTheHead) {
  auto reader = makeReader();
  EXPECT_EQ(feed(reader, post("/cmd", 1048576)), Outcome::readMore);

  auto tooBig = makeReader();
  EXPECT_EQ(feed(tooBig, post("/cmd", 1048577)), Outcome::tooLarge);
  EXPECT_EQ(tooBig.bodySize(), 0u);

  auto negative = makeReader();
  EXPECT_EQ(feed(negative, post("/cmd", -1)), Outcome::tooLarge);

  auto upload = makeReader();
  EXPECT_EQ(feed(upload, post("/cal/upload?t=" + kToken, 5764096)), Outcome::readMore);
  auto uploadTooBig = makeReader();
  EXPECT_EQ(feed(uploadTooBig, post("/cal/upload?t=" + kToken, 5764097)), Outcome::tooLarge);

  // Without the token: 401 whatever the length, before the size check and before any body byte.
  for (long long length : {0LL, 10LL, 2000000LL, 5764097LL, -1LL}) {
    auto noToken = makeReader();
    EXPECT_EQ(feed(noToken, post("/cal/upload?t=wrong", length) + "abc"), Outcome::unauthorized) << length;
    EXPECT_EQ(noToken.bodySize(), 0u);
  }
}

TEST(RemoteHttpLimits, FullBodiesAtTheLimitsAreRouted) {
  auto reader = makeReader();
  ASSERT_EQ(feed(reader, post("/cmd", 1048576)), Outcome::readMore);
  EXPECT_EQ(feed(reader, std::string(1048576, 'x')), Outcome::route);
  EXPECT_EQ(reader.takeBody().size(), 1048576u);

  auto upload = makeReader();
  ASSERT_EQ(feed(upload, post("/cal/upload?t=" + kToken, 5764096)), Outcome::readMore);
  EXPECT_EQ(feed(upload, std::string(5764096, 'w')), Outcome::route);
}

TEST(RemoteHttpLimits, HeadLimit) {
  auto reader = makeReader();
  EXPECT_EQ(feed(reader, std::string(65536, 'a')), Outcome::readMore);
  EXPECT_EQ(feed(reader, "a"), Outcome::cancel);

  auto ended = makeReader();
  EXPECT_EQ(feed(ended, "GET / HTTP/1.1\r\n", true), Outcome::cancel);

  // The limit counts the whole head, blank line included, also when the blank line comes in the
  // receive that carries the head past it.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const auto headOf = [&](std::size_t total) { return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n"; };
  for (const auto& [total, outcome] : {std::pair{std::size_t{65536}, Outcome::route},
                                       std::pair{std::size_t{65537}, Outcome::cancel},
                                       std::pair{std::size_t{68835}, Outcome::cancel}}) {
    auto reader = makeReader();
    const std::string head = headOf(total);
    EXPECT_EQ(feed(reader, head.substr(0, 60000)), Outcome::readMore) << total;
    EXPECT_EQ(feed(reader, head.substr(60000)), outcome) << total;
  }

  // The blank line split across receives is still found.
  auto split = makeReader();
  EXPECT_EQ(feed(split, "GET /x HTTP/1.1\r\n\r"), Outcome::readMore);
  EXPECT_EQ(feed(split, "\n"), Outcome::route);
  EXPECT_EQ(split.request().path, "/x");
}

TEST(RemoteHttpLimits, BodiesInPiecesShortBodiesAndExtraBytes) {
  auto reader = makeReader();
  EXPECT_EQ(feed(reader, post("/cmd", 9) + "abc"), Outcome::readMore);
  EXPECT_EQ(feed(reader, "def"), Outcome::readMore);
  EXPECT_EQ(feed(reader, "ghiGET /second HTTP/1.1\r\n\r\n"), Outcome::route);
  auto body = reader.takeBody();
  EXPECT_EQ(std::string(body.begin(), body.end()), "abcdefghi");
  // Finished: nothing more is read.
  EXPECT_EQ(feed(reader, "more"), Outcome::route);
  EXPECT_EQ(reader.request().path, "/cmd");

  auto shortBody = makeReader();
  EXPECT_EQ(feed(shortBody, post("/cmd", 10) + "abc"), Outcome::readMore);
  EXPECT_EQ(feed(shortBody, "", true), Outcome::route);
  EXPECT_EQ(shortBody.takeBody().size(), 3u);

  auto empty = makeReader();
  EXPECT_EQ(feed(empty, "\r\n\r\n"), Outcome::route);
  EXPECT_EQ(empty.request().method, "GET");
  EXPECT_EQ(empty.request().path, "/");

  // Bytes that are not UTF-8 in the head become replacement characters.
  auto bad = makeReader();
  EXPECT_EQ(feed(bad, "GET /a\xFF HTTP/1.1\r\n\r\n"), Outcome::route);
  EXPECT_EQ(bad.request().path, "/a\xEF\xBF\xBD");
}

TEST(RemoteHttpLimits, ARouteThatTakesNoBodyIsRoutedOnItsHead) {
  auto reader = [] {
    RequestReader::Policy policy;
    policy.authorized = [](const HttpRequest& r) {
      auto t = r.query.find("t");
      return t != r.query.end() && t->second == kToken;
    };
    policy.takesBody = [](const std::string& method, const std::string& path) {
      return method == "POST" && path == "/cmd";
    };
    return RequestReader(policy);
  };
  struct Case {
    std::string bytes;
    Outcome outcome;
    std::size_t body;
  };
  const Case cases[] = {
      {post("/x", 1000000), Outcome::route, 0},                         // nothing waits for the body
      {post("/x", 10) + "abc", Outcome::route, 0},                      // what came with the head is not kept
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", Outcome::route, 0},
      {post("/x", 1048577), Outcome::tooLarge, 0},                      // the size rule still holds
      {post("/cmd?t=" + kToken, 10) + "abc", Outcome::readMore, 3},     // a route that reads one waits
      {post("/cmd?t=" + kToken, 3) + "abc", Outcome::route, 3},
  };
  for (const auto& c : cases) {
    auto r = reader();
    EXPECT_EQ(feed(r, c.bytes), c.outcome) << c.bytes;
    EXPECT_EQ(r.bodySize(), c.body) << c.bytes;
  }
}

// ---- over sockets ----

class RemoteHttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = RecordingServer::create(testOptions());
    server->start();
    ASSERT_NE(server->port(), 0);
  }
  std::string exchange(const std::string& request) {
    TestClient client(server->port());
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.readAll();
  }
  std::shared_ptr<RecordingServer> server;
};

TEST_F(RemoteHttpServer, RoutesOneRequestAndAnswers) {
  const std::string reply = exchange("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: 1\r\nConnection: close\r\n\r\n0");
  ASSERT_EQ(server->routed().size(), 1u);
  EXPECT_EQ(server->routed()[0].request.headers.at("host"), "x");
}

TEST_F(RemoteHttpServer, TheBaseRouteAnswers404) {
  // The store is held weakly and not asked anything on the server's own queue.
  auto store = std::make_shared<FakeRemoteStore>();
  auto plain = RemoteServer::make(store, 0, testOptions());
  plain->start();
  TestClient client(plain->port());
  client.send("GET /x HTTP/1.1\r\n\r\n");
  const std::string reply = client.readAll();
  EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_NE(reply.find("\r\n\r\nnot found"), std::string::npos);
  EXPECT_EQ(store->calls.load(), 0);
  EXPECT_EQ(store.use_count(), 1);
}

TEST_F(RemoteHttpServer, LimitsOverTheWire) {
  EXPECT_EQ(exchange(post("/cmd?t=" + server->token(), 1048577)).substr(0, 30), "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(exchange(post("/cmd?t=" + server->token(), 1048577)).find(R"({"ok":false,"error":"The upload is too large."})"),
            std::string::npos);

  const std::string unauthorized = exchange(post("/cal/upload", 2000000));
  EXPECT_EQ(unauthorized,
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
            R"({"error":"scan the QR code in Quillary"})");

  // A body in three sends is routed once, whole.
  TestClient client(server->port());
  client.send(post("/cmd?t=" + server->token(), 6) + "ab");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.send("cd");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.send("ef");
  EXPECT_NE(client.readAll().find("\r\n\r\n6"), std::string::npos);
  EXPECT_EQ(server->routed().size(), 1u);

  // A peer that half-closes early gets its shorter body routed.
  TestClient early(server->port());
  early.send(post("/cmd?t=" + server->token(), 100) + "abc");
  early.shutdownWrite();
  EXPECT_NE(early.readAll().find("\r\n\r\n3"), std::string::npos);

  // 65,536 bytes without a blank line wait; one more byte ends the connection without a reply.
  TestClient head(server->port());
  head.send(std::string(65536, 'a'));
  EXPECT_EQ(head.readFor(0.2), "");
  EXPECT_FALSE(head.closed());
  head.send("a");
  EXPECT_TRUE(head.closesWithin(10));
}

TEST_F(RemoteHttpServer, ABodyOnARouteThatTakesNoneIsNotWaitedFor) {
  // A megabyte announced and never sent: the answer comes on the head.
  TestClient client(server->port());
  client.send(post("/x", 1000000) + "abc");
  EXPECT_NE(client.readAll().find("\r\n\r\n0"), std::string::npos);
  ASSERT_EQ(server->routed().size(), 1u);
  EXPECT_TRUE(server->routed()[0].body.empty());
  // A route that reads a body still waits for it.
  TestClient command(server->port());
  command.send(post("/cmd?t=" + server->token(), 4) + "ab");
  EXPECT_EQ(command.readFor(0.2), "");
  command.send("cd");
  EXPECT_NE(command.readAll().find("\r\n\r\n4"), std::string::npos);
}

TEST_F(RemoteHttpServer, ASecondRequestOnTheConnectionIsNeverRead) {
  TestClient client(server->port());
  client.send("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  const std::string reply = client.readAll();
  EXPECT_EQ(countOccurrences(reply, "HTTP/1.1"), 1);
  ASSERT_EQ(server->routed().size(), 1u);
  EXPECT_EQ(server->routed()[0].request.path, "/one");
}

TEST_F(RemoteHttpServer, ResponseBytes) {
  EXPECT_EQ(RemoteServer::responseHead(200, "application/json", 2, true, {}, std::nullopt) + "{}",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(RemoteServer::responseHead(299, "text/plain", 0, false, {"Connection: keep-alive"}, "max-age=60"),
            "HTTP/1.1 299 Error\r\nContent-Type: text/plain\r\nCache-Control: max-age=60\r\n"
            "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n");
  const std::pair<int, const char*> reasons[] = {{304, "Not Modified"}, {400, "Bad Request"}, {403, "Forbidden"},
                                                 {404, "Not Found"},    {409, "Conflict"},     {503, "Service Unavailable"},
                                                 {500, "Error"}};
  for (auto [status, reason] : reasons) EXPECT_STREQ(RemoteServer::reasonPhrase(status), reason) << status;

  // A stream head (close false) leaves the connection open.
  server->setHandler(RecordingServer::streams());
  TestClient client(server->port());
  client.send("GET /events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  const std::string head = client.readFor(0.3);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                  "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_FALSE(client.closed());
}

TEST(RemoteHttpLinger, TheConnectionClosesAfterTheLingerAndNotBefore) {
  auto options = testOptions();
  options.linger = 0.5;
  auto server = RecordingServer::create(options);
  server->start();
  TestClient client(server->port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  const auto sent = std::chrono::steady_clock::now();
  // The reply arrives, then the end of the stream (the server shut its sending side); the
  // socket itself stays open until the linger has passed.
  EXPECT_NE(client.readAll().find("200 OK"), std::string::npos);
  EXPECT_TRUE(client.send("x"));  // still open: the bytes are taken
  // Once it is closed, the server resets what arrives, and a later send fails.
  EXPECT_TRUE(eventually([&] { return !client.send("y"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(450));
}

TEST(RemoteHttpNewLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  // Both ends of every connection live in this process.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t needed = 2 * HttpLimits::kMaxConnections + 64;
  if (limit.rlim_cur < needed) {
    if (limit.rlim_max < needed)
      GTEST_SKIP() << "the runner's hard descriptor limit (RLIMIT_NOFILE) is " << limit.rlim_max << ", below the "
                   << needed << " both ends of every connection need; raise it (ulimit -Hn) to run this test";
    limit.rlim_cur = needed;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  }
  auto server = RecordingServer::create(testOptions());
  server->start();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < HttpLimits::kMaxConnections; ++i) {
    clients.push_back(std::make_unique<TestClient>(server->port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Let the server take all of them before the next arrives.
  clients.back()->send("G");
  EXPECT_EQ(clients.back()->readFor(0.3), "");
  TestClient extra(server->port());
  EXPECT_TRUE(extra.closesWithin(10));
  EXPECT_FALSE(clients.front()->closed());
  // An earlier connection is still served.
  clients.front()->send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(clients.front()->readAll().find("200 OK"), std::string::npos);
}

TEST(RemoteHttpNewLimits, ASilentConnectionIsClosedAtTheHeadDeadline) {
  auto options = testOptions();
  options.headDeadline = 0.3;
  options.bodyIdle = 0.3;
  auto server = RecordingServer::create(options);
  server->start();
  TestClient silent(server->port());
  EXPECT_TRUE(silent.closesWithin(10));

  TestClient stalledBody(server->port());
  stalledBody.send(post("/cmd?t=" + server->token(), 10) + "abc");
  EXPECT_TRUE(stalledBody.closesWithin(10));
  EXPECT_TRUE(server->routed().empty());
}

TEST(RemoteHttpStartStop, StartTwiceStopAndStartAgain) {
  auto options = testOptions();
  options.heartbeat = 0.02;
  auto server = RecordingServer::create(options);
  const std::size_t logFrom = lifecycleLog().size();
  server->start();
  const uint16_t port = server->port();
  ASSERT_NE(port, 0);
  server->start();
  EXPECT_EQ(server->port(), port);
  const std::string line = "remote: listening on :" + std::to_string(port);
  EXPECT_EQ(countOccurrences(lifecycleLogSince(logFrom), line), 1);
  EXPECT_TRUE(eventually([&] { return server->heartbeats() >= 2; }));

  server->stop();
  const int beatsAtStop = server->heartbeats();
  EXPECT_FALSE(TestClient(port).connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server->heartbeats(), beatsAtStop);

  // A server made on port 0 binds the same port again, with a new heartbeat.
  server->start();
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(countOccurrences(lifecycleLogSince(logFrom), line), 2);
  EXPECT_TRUE(eventually([&] { return server->heartbeats() >= beatsAtStop + 2; }));
  TestClient client(port);
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readAll().find("200 OK"), std::string::npos);
}

TEST(RemoteHttpStartStop, StopEndsStreamsAndListenFailureIsNoted) {
  auto server = RecordingServer::create(testOptions());
  server->setHandler(RecordingServer::streams());
  server->start();
  TestClient stream(server->port());
  stream.send("GET /events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  EXPECT_NE(stream.readFor(0.3).find("keep-alive"), std::string::npos);
  server->stop();
  EXPECT_TRUE(stream.closesWithin(10));

  // A port in use: the start notes why and leaves nothing behind, so a later start tries again.
  auto other = RecordingServer::create(testOptions(), server->port());
  server->start();
  other->start();
  EXPECT_NE(lifecycleLog().find("remote: cannot listen: bind: "), std::string::npos);
  server->stop();
  other->start();
  EXPECT_EQ(other->port(), server->port());
  TestClient client(other->port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readAll().find("200 OK"), std::string::npos);
}

TEST(RemoteHttpStartStop, PeersOnIPv4AndIPv6Loopback) {
  auto v4 = RecordingServer::create(testOptions("127.0.0.1"));
  v4->setHandler([](RecordingServer& s, const HttpRequest&, const RemoteServer::Connection& conn) {
    const std::string peer = RemoteServer::remoteIPv4(conn->remote()).value_or("none");
    s.respond(conn, 200, "text/plain", TcpConnection::Bytes(peer.begin(), peer.end()));
  });
  v4->start();
  TestClient client(v4->port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.readAll().find("\r\n\r\n127.0.0.1"), std::string::npos);

  auto v6 = RecordingServer::create(testOptions("::1"));
  v6->start();
  if (v6->port() == 0) GTEST_SKIP() << "the kernel has no IPv6 loopback";
  TestClient six(v6->port(), "::1");
  ASSERT_TRUE(six.connected());
  six.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(six.readAll().find("200 OK"), std::string::npos);
}

TEST(RemoteHttpStartStop, NoDaemonForTheAdvertisementIsNotedOnceAndRequestsAreServed) {
  // In a child, with a system bus that cannot be reached, so no daemon on this machine answers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    auto options = testOptions();
    options.advertise = true;
    const std::size_t logFrom = lifecycleLog().size();
    auto server = RecordingServer::create(options);
    server->start();
    server->stop();
    server->start();
    TestClient client(server->port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    const bool served = client.readAll().find("200 OK") != std::string::npos;
    const std::string log = lifecycleLogSince(logFrom);
    const int notes = countOccurrences(log, "remote: no DNS-SD advertisement: ");
    ::_exit(!served ? 2 : notes != 1 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not served; 3: not exactly one note";
}

TEST(RemoteHttpStartStop, AStreamWhosePeerClosedLeavesTheListsAtOnce) {
  auto server = RecordingServer::create(testOptions());
  server->setHandler(RecordingServer::streams());
  server->start();
  auto stay = std::make_unique<TestClient>(server->port());
  auto leave = std::make_unique<TestClient>(server->port());
  stay->send("GET /events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  leave->send("GET /face/events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return server->streamCount() == 2; }));
  leave.reset();
  EXPECT_TRUE(eventually([&] { return server->streamCount() == 1; }));
  std::size_t events = 0;
  server->queue().sync([&] { events = server->subscribers_.size(); });
  EXPECT_EQ(events, 1u);
}

TEST(RemoteHttpStartStop, ReleasingTheServerClosesEverything) {
  auto server = RecordingServer::create(testOptions());
  server->setHandler(RecordingServer::streams());
  server->start();
  const uint16_t port = server->port();
  TestClient stream(port), reading(port);
  stream.send("GET /events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  reading.send("POST /cmd?t=" + server->token() + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_TRUE(eventually([&] { return server->routed().size() == 1; }));
  server.reset();
  EXPECT_FALSE(stream.readAll().empty());
  EXPECT_TRUE(stream.closed());
  EXPECT_TRUE(reading.closesWithin(10));
  EXPECT_FALSE(TestClient(port).connected());
}

TEST(RemoteHttpNewLimits, AStreamThatFallsBehindIsDropped) {
  auto server = RecordingServer::create(testOptions());
  server->setHandler(RecordingServer::streams());
  server->start();
  TestClient reader(server->port());
  int small = 0;
  ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  reader.send("GET /events?t=" + server->token() + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return server->streamCount() == 1; }));
  // The page reads nothing: frames pile up until the backlog passes its limit.
  const std::string frame = "data: " + std::string(16 * 1024, 'x') + "\n\n";
  bool dropped = false;
  int written = 0;
  server->queue().sync([&] {
    while (!dropped && written < 1000) {
      if (!server->writeFrame(server->subscribers_.front(), frame)) dropped = true;
      ++written;
    }
    EXPECT_TRUE(server->subscribers_.empty());
  });
  EXPECT_TRUE(dropped);
  EXPECT_LT(written, 1000);
}

TEST(RemoteHttpStartStop, RunningOutOfDescriptorsPausesAcceptingAndDoesNotFailTheListener) {
#if defined(QUILLARY_SANITIZE_UNDEFINED)
  // The undefined-behaviour checker's type check (vptr) probes an object's memory through a pipe
  // it opens for the purpose; with no descriptor left the pipe fails and a sound object reads as
  // a bad one. This test, run once in the ASan+UBSan build without this skip, fails with:
  //   /usr/include/c++/12/bits/shared_ptr_base.h:424:9: runtime error: member access within
  //   address 0x60300000c070 which does not point to an object of type '_Sp_counted_ptr'
  //   0x60300000c070: note: object has invalid vptr
  //   <memory cannot be printed>
  // ("memory cannot be printed": the probe itself failed). A program that fills its descriptor
  // table and then calls a virtual member of a live object gets the same, and nothing with two
  // descriptors free. Here the server itself must run out (its accept fails), so no descriptor
  // can be kept spare for the probe at that moment.
  GTEST_SKIP() << "undefined-behaviour sanitizer build: its type checks need two free descriptors";
#endif
  // In a child, whose descriptor limit can be lowered without touching this process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto server = RecordingServer::create(testOptions());
    server->start();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) open += entry.path().empty() ? 0 : 1;
    limit.rlim_cur = open + 8;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Clients until no descriptor is left; the server runs out while taking them.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 16; ++i) {
      auto client = std::make_unique<TestClient>(server->port());
      if (!client->connected()) break;
      clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t connected = clients.size();
    // Free descriptors (the server drops the connections whose peers went): the one still
    // waiting in the queue is taken and served.
    clients.erase(clients.begin(), clients.end() - 1);
    auto& last = *clients.back();
    last.send("GET / HTTP/1.1\r\n\r\n");
    const bool served = last.readAll().find("200 OK") != std::string::npos;
    const bool failed = lifecycleLog().find("remote: listener failed") != std::string::npos;
    ::_exit(connected < 2 || connected == 16 ? 2 : !served ? 3 : failed ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the descriptors did not run out; 3: not served after the pause; 4: listener failed";
}
