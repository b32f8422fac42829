// The TV face's endpoints over loopback against the fixture store: page, state, images with
// their ETags, assets, the log line and the face stream.
#include <gtest/gtest.h>

#include <fstream>

#include "remote/FaceAssets.hpp"
#include "remote/FaceHost.hpp"
#include "remote/RemoteServerHarness.hpp"
#include "support/TempDir.hpp"

namespace {

// The picture is the same for every identity, so a new encode in these tests comes from the
// identity alone and not from changed pixels.
FaceMedia artMedia(const std::string& identity) {
  FaceMedia media;
  media.artIdentity = identity;
  media.artSource = std::make_shared<const Image>(*FaceTestImage::make(32));
  return media;
}

}  // namespace

TEST(FaceEndpoints, PageAndState) {
  RemoteHarness h;
  // The page itself is served without a token under all three spellings; the state below answers
  // 401 without one.
  for (const char* path : {"/face", "/face/", "/face/index.html"}) {
    const std::string reply = h.get(path);
    EXPECT_EQ(statusOf(reply), 200) << path;
    EXPECT_EQ(headerOf(reply, "Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(statusOf(h.get("/face/state")), 401);

  FaceInput input;
  input.title = "Velorin";
  h.store->setFace(input, {});
  const std::string reply = h.get(h.withToken("/face/state"));
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_EQ(headerOf(reply, "Content-Type"), "application/json");
  const auto state = nlohmann::json::parse(bodyOf(reply));
  // Pins the number of keys, so adding or removing a state field has to be matched here.
  EXPECT_EQ(state.size(), 26u);
  EXPECT_EQ(state.dump(), bodyOf(reply));  // sorted, compact
  EXPECT_EQ(state["title"], "Velorin");

  // With the store gone the route still answers with JSON, and its title tells the page that the
  // array has stopped.
  h.main.sync([&] { h.store.reset(); });
  EXPECT_EQ(nlohmann::json::parse(bodyOf(h.get(h.withToken("/face/state"))))["title"], "Array stopped");
}

TEST(FaceEndpoints, ImagesCarryTheirVersionAsETag) {
  RemoteHarness h(testOptions());
  std::promise<void> release;
  // A shared future can be copied into the encoder and waited on more than once. After the release
  // it stays ready, so the second cover's encode passes straight through.
  auto gate = release.get_future().share();
  // Installed before the first broadcast, which starts the encode. It only delays the real
  // encoder, so the bytes served later are a true JPEG.
  h.server->setArtEncoder([gate](const Image& image) {
    gate.wait();
    return FaceHost::encodeArt(image);
  });
  h.store->setFace({}, artMedia("cover-1"));
  h.broadcast(false);  // starts the encode, which waits

  // While the encode is held there is no art to serve, and the route answers 404 at once instead
  // of waiting for it.
  const std::string none = h.get(h.withToken("/face/art.jpg"));
  EXPECT_EQ(statusOf(none), 404);
  EXPECT_EQ(bodyOf(none), "no art");
  EXPECT_EQ(bodyOf(h.get(h.withToken("/face/cut.png"))), "no cutout");
  EXPECT_EQ(bodyOf(h.get(h.withToken("/face/mark.png"))), "no mark");

  release.set_value();
  ASSERT_TRUE(eventually([&] { return h.server->artReady(); }));
  // The tag is the quoted session, "-a" and the art version; the first art to land has version 1.
  const std::string etag = "\"" + FaceSnapshot::session() + "-a1\"";
  const std::string full = h.get(h.withToken("/face/art.jpg"));
  const std::string jpeg = bodyOf(full);
  // The head is what remains after cutting the body's length off the end. Comparing it whole pins
  // the header order too and leaves no room for an extra header.
  EXPECT_EQ(full.substr(0, full.size() - jpeg.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: private, no-cache\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: " +
                std::to_string(jpeg.size()) + "\r\nConnection: close\r\nETag: " + etag + "\r\n\r\n");
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");

  // Kept as a string because it is sent again after the cover changes, still carrying the old tag.
  const std::string again = "GET " + h.withToken("/face/art.jpg") + " HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n\r\n";
  EXPECT_EQ(h.exchange(again),
            "HTTP/1.1 304 Not Modified\r\nContent-Type: image/jpeg\r\nCache-Control: private, no-cache\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: close\r\nETag: " +
                etag + "\r\n\r\n");
  // The tag is compared exactly: the weak form W/ of the same tag does not match, so the full
  // image is sent.
  EXPECT_EQ(statusOf(h.exchange("GET " + h.withToken("/face/art.jpg") + " HTTP/1.1\r\nIf-None-Match: W/" + etag +
                                "\r\n\r\n")),
            200);

  // The version moves when the old art goes and again when the new art lands, so the old tag no
  // longer matches and the same request gets a full reply.
  h.store->setFace({}, artMedia("cover-2"));
  h.broadcast(false);
  ASSERT_TRUE(eventually([&] { return h.server->artReady(); }));
  const std::string next = h.exchange(again);
  EXPECT_EQ(statusOf(next), 200);
  EXPECT_NE(headerOf(next, "ETag"), etag);
}

TEST(FaceEndpoints, AssetsAreServedWithoutTheToken) {
  TempDir root;
  std::filesystem::create_directories(root / "fonts");
  std::ofstream(root / "fonts" / "fonts.css") << "@font-face{}";
  std::ofstream(root / "a.txt") << "text";
  std::ofstream(root / "big.css").close();
  // One byte over the limit is refused, while edge.css at exactly kMaxBytes is served whole, so
  // the limit is inclusive.
  std::filesystem::resize_file(root / "big.css", FaceAssets::kMaxBytes + 1);
  std::ofstream(root / "edge.css").close();
  std::filesystem::resize_file(root / "edge.css", FaceAssets::kMaxBytes);
  auto options = testOptions();
  options.faceAssetsRoot = root.path();
  RemoteHarness h(options);

  const std::string css = h.get("/face/assets/fonts/fonts.css");
  EXPECT_EQ(statusOf(css), 200);
  EXPECT_EQ(headerOf(css, "Content-Type"), "text/css");
  // Assets may be cached for a day (86,400 s) and carry no ETag, unlike the images, which are
  // revalidated on each use.
  EXPECT_EQ(headerOf(css, "Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(headerOf(css, "ETag"), "");
  EXPECT_EQ(bodyOf(css), "@font-face{}");
  EXPECT_EQ(bodyOf(h.get("/face/assets/edge.css")).size(), FaceAssets::kMaxBytes);

  // A missing file, encoded and plain parent steps, a type not served and an oversized file all
  // get the same reply, so it does not tell which check failed. no-store keeps a failure from
  // being cached like a found asset.
  for (const char* path : {"/face/assets/fonts/missing.css", "/face/assets/fonts/%2e%2e/fonts/fonts.css",
                           "/face/assets/../fonts/fonts.css", "/face/assets/a.txt", "/face/assets/big.css"}) {
    const std::string reply = h.get(path);
    EXPECT_EQ(statusOf(reply), 404) << path;
    EXPECT_EQ(bodyOf(reply), "no asset") << path;
    EXPECT_EQ(headerOf(reply, "Cache-Control"), "no-store") << path;
  }
}

TEST(FaceEndpoints, LogLinesFromTheFacePage) {
  RemoteHarness h;
  EXPECT_EQ(statusOf(h.post("/face/log", "x")), 401);
  // The line break in the body becomes a space, so one post makes one log line.
  const std::string reply = h.post(h.withToken("/face/log"), "a\nb");
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_EQ(bodyOf(reply), R"({"ok":true})");
  EXPECT_NE(lifecycleLog().find("face-client 127.0.0.1: a b\n"), std::string::npos);

  // 399 bytes, then a two-byte character cut after its first byte by the 400-byte limit.
  std::string body = "long:" + std::string(394, 'x') + "\xC3\xA9" + std::string(99, 'y');
  ASSERT_EQ(body.size(), 500u);
  h.post(h.withToken("/face/log"), body);
  // 5 + 394 = 399 bytes fit, and the 400th is the lone lead byte C3, which is logged as U+FFFD (EF
  // BF BD). The second half of the character and all the y's are gone.
  const std::string expected = "face-client 127.0.0.1: long:" + std::string(394, 'x') + "\xEF\xBF\xBD\n";
  EXPECT_NE(lifecycleLog().find(expected), std::string::npos);
}

TEST(FaceEndpoints, FaceStreamSendsChangesAndMeters) {
  auto options = testOptions();
  options.heartbeat = 1000;
  RemoteHarness h(options);
  FaceInput input;
  input.title = "One";
  h.store->setFace(input, {});
  h.broadcast(false);
  h.server->queue().sync([] {});  // the face cache knows this face already

  TestClient face(h.server->port());
  face.send("GET " + h.withToken("/face/events") + " HTTP/1.1\r\n\r\n");
  std::string text;
  readUntil(face, text, "\"title\":\"One\"", 10);
  // The title arrives in the middle of a frame; reading on to the blank line takes in the rest, so
  // the count below sees a complete event.
  readUntil(face, text, "}\n\n", 10);
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u);
  EXPECT_EQ(countOccurrences(text, "data: "), 1);  // the first frame alone: the face did not change

  input.title = "Two";
  h.store->setFace(input, {});
  h.broadcast(false);
  readUntil(face, text, "\"title\":\"Two\"", 10);
  // Meters go out as an event of their own with fixed decimals, 0.1 as 0.100, and without a new
  // face state.
  h.main.sync([&] { h.server->pushFaceMeters(0.1, 0.2, 0.3, -1, 0.5); });
  readUntil(face, text, "event: meters\ndata: {\"v\":0.100", 10);
  h.broadcast(false);  // unchanged face: nothing
  h.broadcast(false);
  // The queue is serial, so this empty job returns only after the work queued before it, and the
  // silence below is measured after that.
  h.server->queue().sync([] {});
  std::string rest;
  // This read is expected to run out of time: 0.3 s pass and nothing arrives.
  readUntil(face, rest, "data: ", 0.3);
  // One title from the first frame and one from the change; the meters event added none.
  EXPECT_EQ(countOccurrences(text, "\"title\":"), 2);
  EXPECT_EQ(rest, "");
}
