// The route table: which requests reach which row, which need the token, and the dispatcher's
// own answers, over loopback against the fixture store.
#include <gtest/gtest.h>

#include "remote/RemoteServerHarness.hpp"
#include "remote/RouteTable.hpp"

using RouteTable::Row;

// Calls the table directly, with no server. The paths carry no query string, since a query is
// dealt with before matching: the wire test below sends "/index.html?x=1" and still gets the page.
TEST(RemoteRoutes, MatchIsExactAndFirstWins) {
  struct Case {
    const char* method;
    const char* path;
    Row row;
  };
  // Most entries pair a hit with a near miss: a trailing slash, other letter case or another
  // method turns "/state" into notFound. "/face/assets/" works as a prefix, so it matches with
  // nothing after it, while "/face/assets" without the slash does not.
  const Case cases[] = {
      {"GET", "/", Row::phonePage},          {"GET", "/index.html", Row::phonePage},
      {"GET", "/index.htm", Row::notFound},  {"GET", "/state", Row::state},
      {"GET", "/state/", Row::notFound},     {"GET", "/State", Row::notFound},
      {"get", "/state", Row::notFound},      {"POST", "/state", Row::notFound},
      {"GET", "/cmd", Row::notFound},        {"POST", "/cmd", Row::command},
      {"HEAD", "/", Row::notFound},          {"GET", "/events", Row::events},
      {"GET", "/face", Row::facePage},       {"GET", "/face/", Row::facePage},
      {"GET", "/face/index.html", Row::facePage},
      {"GET", "/face/assets/fonts/a.css", Row::faceAsset},
      {"GET", "/face/assets/", Row::faceAsset},
      {"POST", "/face/assets/x", Row::notFound},
      {"GET", "/face/assets", Row::notFound}, {"POST", "/cal/upload", Row::calUpload},
      {"GET", "/app/face.wgt", Row::appWidget}, {"GET", "/favicon.ico", Row::icon},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteTable::match(c.method, c.path), c.row) << c.method << " " << c.path;

  // notFound counts as open, so an unknown path answers 404 even without a token, as "POST
  // /face/assets/x" does in the wire test.
  for (Row open : {Row::phonePage, Row::manifest, Row::icon, Row::facePage, Row::faceAsset, Row::notFound})
    EXPECT_FALSE(RouteTable::needsToken(open));
  for (Row closed : {Row::state, Row::recentEvents, Row::events, Row::command, Row::hello, Row::calBegin,
                     Row::calUpload, Row::appManifest, Row::appPackage, Row::appWidget, Row::art, Row::faceLog,
                     Row::faceState, Row::faceEvents, Row::faceArt, Row::faceCut, Row::faceMark})
    EXPECT_TRUE(RouteTable::needsToken(closed));

  // Only the POST rows read a body, and every one of them needs the token: a client without it
  // can never hold a connection open by sending a body.
  for (Row reads : {Row::command, Row::hello, Row::calBegin, Row::calUpload, Row::faceLog}) {
    EXPECT_TRUE(RouteTable::takesBody(reads));
    EXPECT_TRUE(RouteTable::needsToken(reads));
  }
  for (Row none : {Row::phonePage, Row::manifest, Row::icon, Row::state, Row::events, Row::facePage, Row::faceAsset,
                   Row::faceEvents, Row::appPackage, Row::notFound})
    EXPECT_FALSE(RouteTable::takesBody(none));
}

TEST(RemoteRoutes, TokenAndMatchingOverTheWire) {
  RemoteHarness h;
  const std::string t = h.token();
  struct Case {
    std::string request;
    int status;
  };
  // Requests that expect 404 on a protected path carry the valid token, so a 401 cannot hide a
  // wrong match. The bearer entry embeds its own line break to add a header after the request
  // line.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", 200},
      {"GET /index.html?x=1 HTTP/1.1", 200},
      {"GET /index.htm HTTP/1.1", 404},
      {"GET /manifest.json HTTP/1.1", 200},
      {"GET /icon.png HTTP/1.1", 200},
      {"GET /state HTTP/1.1", 401},
      {"GET /state?t=wrong HTTP/1.1", 401},
      {"GET /state?t=" + t + " HTTP/1.1", 200},
      {"GET /state HTTP/1.1\r\nAuthorization: Bearer " + t, 200},
      {"POST /state?t=" + t + " HTTP/1.1", 404},
      {"GET /cmd?t=" + t + " HTTP/1.1", 404},
      {"get /state?t=" + t + " HTTP/1.1", 404},
      {"HEAD / HTTP/1.1", 404},
      {"GET /state/?t=" + t + " HTTP/1.1", 404},
      {"GET /State?t=" + t + " HTTP/1.1", 404},
      {"POST /face/assets/x HTTP/1.1", 404},
      {"GET /events.json HTTP/1.1", 401},
      {"GET /art.jpg HTTP/1.1", 401},
      {"POST /cmd HTTP/1.1", 401},
  };
  for (const auto& c : cases) {
    // The suffix ends the last line and adds the blank line that closes the head. The exchange
    // returns once the server closes the connection.
    const std::string reply = h.exchange(c.request + "\r\n\r\n");
    EXPECT_EQ(statusOf(reply), c.status) << c.request;
    if (c.status == 404) {
      EXPECT_EQ(bodyOf(reply), "not found") << c.request;
    }
    if (c.status == 401) {
      EXPECT_EQ(bodyOf(reply), R"({"error":"scan the QR code in Quillary"})") << c.request;
    }
  }
  const std::string page = h.get("/");
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.find("<title>Quillary</title>"), std::string::npos);
}

TEST(RemoteRoutes, EventsWithoutTheTokenIsRefusedAndNotListed) {
  RemoteHarness h;
  TestClient client(h.server->port());
  client.send("GET /events HTTP/1.1\r\n\r\n");
  const std::string reply = client.readAll();
  EXPECT_EQ(statusOf(reply), 401);
  EXPECT_TRUE(client.closed());
  // The pair holds the /events count, then the face count, both read on the server queue. Two
  // zeros show that the refused client joined neither list.
  EXPECT_EQ(h.server->streamCounts(), std::make_pair(std::size_t(0), std::size_t(0)));
  // No snapshot means the refusal came before the store was asked for a state document.
  EXPECT_EQ(h.store->snapshots.load(), 0);
}

TEST(RemoteRoutes, AProtectedRowRefusesALargeBodyBeforeReadingIt) {
  RemoteHarness h;
  for (const char* path : {"/cmd", "/hello", "/cal/begin"}) {
    TestClient client(h.server->port());
    // Only the head is sent: the answer must not wait for the 2 MB body.
    client.send(std::string("POST ") + path + " HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
    // The client never sends the announced body, so a server that waited for it would leave this
    // read without its 401.
    const std::string reply = client.readAll();
    EXPECT_EQ(statusOf(reply), 401) << path;
    EXPECT_TRUE(client.closed()) << path;
  }
  EXPECT_TRUE(h.store->commands().empty());
}

TEST(RemoteRoutes, WorkOnTheMainQueueWhenTheServerIsReleasedGetsNoAnswer) {
  RemoteHarness h;
  // Declared after the harness, so it is destroyed first. If the ASSERT below returns early, the
  // abandoned promise still wakes the held task, and the harness destructor can get its own task
  // through the main queue.
  std::promise<void> release;
  auto held = release.get_future().share();
  h.main.loop().post([held] { held.wait(); });  // the main queue is busy
  TestClient client(h.server->port());
  client.send("GET " + h.withToken("/state") + " HTTP/1.1\r\n\r\n");
  // The count rises only after the base class's route call has returned, so 1 means the request
  // has already been handed on.
  ASSERT_TRUE(eventually([&] { return h.server->routedCount() == 1; }));  // its work waits on the main queue
  // Reset on the test thread, because main.sync would wait forever behind the held task. The
  // harness destructor then finds no server and returns at once.
  h.server.reset();
  release.set_value();
  const std::string reply = client.readAll();
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(client.closed());
  // An empty task queued behind the request's work: once it has run, that work has had its turn,
  // and the zero below is final, not merely early.
  h.main.sync([] {});
  EXPECT_EQ(h.store->snapshots.load(), 0);  // the store was never asked
}
