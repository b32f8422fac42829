// The live event streams over loopback: the head, first frames, change detection, the face and
// meters pushes, the heartbeat, dropped subscribers and the order of a command's frame and reply.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>

#include "remote/RemoteServerHarness.hpp"
#include "support/CommaLocale.hpp"

namespace {

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n";

// Options with a heartbeat too slow to interfere, unless a test asks for it.
RemoteServer::Options quietOptions() {
  auto o = testOptions();
  o.heartbeat = 1000;
  return o;
}

// A stream client that has its head and first frame.
struct Stream {
  Stream(RemoteHarness& h, const std::string& path) : client(h.server->port()) {
    client.send("GET " + h.withToken(path) + " HTTP/1.1\r\n\r\n");
    readUntil(client, text, "\n\n", 10);                      // the head's blank line is \r\n\r\n
    readUntil(client, text, "\n\n", 10);
    const auto headEnd = text.find("\r\n\r\n");
    if (headEnd != std::string::npos) readUntilFrames(1, headEnd + 4);
  }
  void readUntilFrames(int frames, std::size_t from) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countOccurrences(text.substr(from), "\n\n") < frames && std::chrono::steady_clock::now() < end) {
      std::string more;
      readUntil(client, more, "\n\n", 0.05);
      text += more;
    }
  }
  std::string body() const {
    const auto headEnd = text.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : text.substr(headEnd + 4);
  }
  TestClient client;
  std::string text;
};

// Frames the server issued whose bytes begin with prefix.
int framesSent(RemoteHarness& h, const std::string& prefix) {
  h.server->queue().sync([] {});
  int n = 0;
  for (const auto& s : h.sends()) n += s.bytes.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

TEST(RemoteStreams, HeadAndTheFirstFrameGoToTheNewSubscriberOnly) {
  RemoteHarness h(quietOptions());
  Stream a(h, "/events");
  EXPECT_EQ(a.text.substr(0, kStreamHead.size()), kStreamHead);
  auto withoutScene = FixtureStore::cannedState();
  withoutScene.erase("scene");
  EXPECT_EQ(a.body(), "data: " + withoutScene.dump() + "\n\n");
  EXPECT_EQ(h.server->lastPushed(), "");  // the first frame is not a broadcast

  h.broadcast(false);  // differs from the empty lastPushed: sent to a
  EXPECT_EQ(h.server->lastPushed(), withoutScene.dump());
  Stream b(h, "/events");  // equal to lastPushed, and still sent to b
  EXPECT_EQ(b.body(), "data: " + withoutScene.dump() + "\n\n");
  EXPECT_EQ(framesSent(h, "data: "), 3);
}

TEST(RemoteStreams, OnlyChangesAreBroadcastUnlessForced) {
  RemoteHarness h(quietOptions());
  Stream a(h, "/events");
  const int first = framesSent(h, "data: ");
  h.broadcast(false);
  h.broadcast(false);
  EXPECT_EQ(framesSent(h, "data: "), first + 1);
  h.broadcast(true);
  EXPECT_EQ(framesSent(h, "data: "), first + 2);
  h.store->setStateValue("master", 0.75);
  h.broadcast(false);
  EXPECT_EQ(framesSent(h, "data: "), first + 3);
  a.readUntilFrames(4, a.text.find("\r\n\r\n") + 4);
  EXPECT_NE(a.text.rfind("\"master\":0.75"), std::string::npos);
}

TEST(RemoteStreams, ABroadcastWithoutSubscribersStillFeedsTheFaceCache) {
  RemoteHarness h(quietOptions());
  FaceInput input;
  input.title = "New title";
  h.store->setFace(input, {});
  h.broadcast(false);
  h.server->queue().sync([] {});
  EXPECT_EQ(h.server->lastPushed(), "");
  EXPECT_EQ(h.server->faceLastInput().title, "New title");

  // A tick with the same inputs hands the cache nothing new; a face request reads the store on
  // its own, and a tick that goes back to the earlier inputs still reaches the cache.
  h.broadcast(false);
  EXPECT_EQ(h.server->faceLastInput().title, "New title");
  input.title = "Requested";
  h.store->setFace(input, {});
  ASSERT_EQ(nlohmann::json::parse(bodyOf(h.get(h.withToken("/face/state"))))["title"], "Requested");
  input.title = "New title";
  h.store->setFace(input, {});
  h.broadcast(false);
  h.server->queue().sync([] {});
  EXPECT_EQ(h.server->faceLastInput().title, "New title");
}

TEST(RemoteStreams, ACommandsStateFrameIsSentBeforeItsReply) {
  RemoteHarness h(quietOptions());
  Stream phone(h, "/events");
  const std::size_t mark = h.sends().size();
  const std::string reply = h.post(h.withToken("/cmd"), R"({"op":"master","v":0.25})");
  ASSERT_EQ(bodyOf(reply), R"({"ok":true})");

  const auto sends = h.sends();
  uint64_t streamId = 0;
  for (const auto& s : sends)
    if (s.bytes.rfind(kStreamHead, 0) == 0) streamId = s.connection;
  std::optional<std::size_t> frameAt, replyAt;
  for (std::size_t i = mark; i < sends.size(); ++i) {
    if (!frameAt && sends[i].connection == streamId && sends[i].bytes.rfind("data: ", 0) == 0) frameAt = i;
    if (!replyAt && sends[i].bytes.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json", 0) == 0) replyAt = i;
  }
  ASSERT_TRUE(frameAt && replyAt);
  EXPECT_LT(*frameAt, *replyAt);
  // Arrival across two sockets is not ordered by the kernel: read the frame with a bounded wait.
  phone.readUntilFrames(2, phone.text.find("\r\n\r\n") + 4);
  EXPECT_NE(phone.text.find("\"master\":0.25"), std::string::npos);
}

TEST(RemoteStreams, MetersFrameIsExactInAnyLocale) {
  const std::string expected =
      "event: meters\ndata: {\"v\":0.050,\"l\":0.120,\"r\":0.123,\"g\":-1.5,\"m\":0.80}\n\n";
  EXPECT_EQ(RemoteServer::metersFrame(0.05, 0.12, 0.1234, -1.5, 0.8), expected);

  TempDir dir;
  const std::string name = privateCommaLocale(dir);
  if (name.empty() || !std::setlocale(LC_ALL, name.c_str())) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no locale with a decimal comma could be made (localedef missing)";
  }
  EXPECT_EQ(RemoteServer::metersFrame(0.05, 0.12, 0.1234, -1.5, 0.8), expected);
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST(RemoteStreams, MetersGoToFaceStreamsOnly) {
  RemoteHarness h(quietOptions());
  h.main.sync([&] { h.server->pushFaceMeters(0.05, 0.12, 0.1234, -1.5, 0.8); });
  EXPECT_EQ(framesSent(h, "event: meters"), 0);  // no face page: nothing is written

  Stream events(h, "/events");
  Stream face(h, "/face/events");
  EXPECT_NE(face.body().find("data: {"), std::string::npos);
  h.main.sync([&] { h.server->pushFaceMeters(0.05, 0.12, 0.1234, -1.5, 0.8); });
  EXPECT_EQ(framesSent(h, "event: meters"), 1);
  // The snapshot frames come first; wait for the whole meters frame itself.
  readUntil(face.client, face.text, "\"m\":0.80}\n\n");
  EXPECT_NE(face.text.find("event: meters\ndata: {\"v\":0.050,\"l\":0.120,\"r\":0.123,\"g\":-1.5,\"m\":0.80}\n\n"),
            std::string::npos);
  EXPECT_EQ(events.body().find("event: meters"), std::string::npos);
}

TEST(RemoteStreams, HeartbeatReachesBothListsEventsFirst) {
  RemoteHarness h;  // heartbeat every 0.05 s
  Stream face(h, "/face/events");
  Stream events(h, "/events");
  const std::size_t mark = h.sends().size();
  std::string more;
  readUntil(face.client, more, ": ping\n\n", 10);
  more.clear();
  readUntil(events.client, more, ": ping\n\n", 10);
  EXPECT_NE(more.find(": ping\n\n"), std::string::npos);

  uint64_t faceId = 0, eventsId = 0;
  for (const auto& s : h.sends()) {
    if (s.bytes != kStreamHead) continue;
    (faceId ? eventsId : faceId) = s.connection;  // face subscribed first
  }
  const auto sends = h.sends();
  std::optional<std::size_t> toEvents, toFace;
  for (std::size_t i = mark; i < sends.size(); ++i) {
    if (sends[i].bytes != ": ping\n\n") continue;
    if (!toEvents && sends[i].connection == eventsId) toEvents = i;
    if (!toFace && sends[i].connection == faceId) toFace = i;
  }
  ASSERT_TRUE(toEvents && toFace);
  EXPECT_LT(*toEvents, *toFace);
}

TEST(RemoteStreams, ClosedAndStalledSubscribersAreDropped) {
  RemoteHarness h(quietOptions());
  auto gone = std::make_unique<Stream>(h, "/events");
  Stream stays(h, "/events");
  TestClient stalled(h.server->port());  // never reads after its request
  stalled.send("GET " + h.withToken("/events") + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return h.server->streamCounts().first == 3; }));

  gone.reset();
  h.broadcast(true);
  EXPECT_TRUE(eventually([&] { return h.server->streamCounts().first == 2; }));
  stays.readUntilFrames(2, stays.text.find("\r\n\r\n") + 4);
  EXPECT_EQ(countOccurrences(stays.body(), "data: "), 2);

  // Large frames pile up behind the reader that never reads until the backlog limit drops it.
  h.store->setStateValue("title", std::string(200 * 1024, 'x'));
  for (int i = 0; i < 200 && h.server->streamCounts().first == 2; ++i) {
    h.broadcast(true);
    std::string drained;  // the reading client keeps up
    readUntil(stays.client, drained, "\n\n", 0.02);
  }
  EXPECT_EQ(h.server->streamCounts().first, 1u);
}

TEST(RemoteStreams, StopAndANewTokenEndEveryStream) {
  RemoteHarness h(quietOptions());
  for (int round = 0; round < 2; ++round) {
    Stream events(h, "/events");
    Stream face(h, "/face/events");
    EXPECT_EQ(h.server->streamCounts(), std::make_pair(std::size_t(1), std::size_t(1)));
    if (round == 0) {
      h.main.sync([&] { h.server->stop(); });
    } else {
      h.main.sync([&] { h.server->regenerateToken(); });
    }
    EXPECT_TRUE(eventually([&] { return h.server->streamCounts() == std::make_pair(std::size_t(0), std::size_t(0)); }));
    events.client.readAll();
    face.client.readAll();
    EXPECT_TRUE(events.client.closed());
    EXPECT_TRUE(face.client.closed());
    if (round == 0) h.main.sync([&] { h.server->start(); });
  }
}

TEST(RemoteStreams, TheTickBroadcastMakesTheStateDocumentOnlyWhileAPhoneFollowsTheState) {
  RemoteHarness h(quietOptions());
  auto tickBroadcast = [&] { h.main.sync([&] { h.server->broadcastIfChanged(false); }); };
  tickBroadcast();
  h.server->queue().sync([] {});
  EXPECT_EQ(h.store->snapshots.load(), 0);  // no /events stream: no document
  h.main.sync([&] { h.server->broadcastIfChanged(true); });
  EXPECT_EQ(h.store->snapshots.load(), 1);  // a forced broadcast makes one all the same

  Stream face(h, "/face/events");
  const int afterFace = h.store->snapshots.load();
  tickBroadcast();
  EXPECT_EQ(h.store->snapshots.load(), afterFace);  // a face page does not follow the state

  auto phone = std::make_unique<Stream>(h, "/events");
  const int afterOpen = h.store->snapshots.load();
  h.store->setStateValue("title", std::string("Next Song"));
  tickBroadcast();
  EXPECT_EQ(h.store->snapshots.load(), afterOpen + 1);
  phone->readUntilFrames(2, phone->text.find("\r\n\r\n") + 4);
  EXPECT_NE(phone->text.find("Next Song"), std::string::npos);

  // The phone closes its stream: the tick makes no document again.
  phone.reset();
  ASSERT_TRUE(eventually([&] { return h.server->streamCounts().first == 0; }));
  const int afterClose = h.store->snapshots.load();
  h.store->setStateValue("title", std::string("Another Song"));
  tickBroadcast();
  h.server->queue().sync([] {});
  EXPECT_EQ(h.store->snapshots.load(), afterClose);
}
