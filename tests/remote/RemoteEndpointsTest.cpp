// The everyday endpoints over loopback against the fixture store: command, state, icon,
// manifest, art, recent events, and the answers once the store is gone.
#include <gtest/gtest.h>

#include "platform/image/ImageDecode.hpp"
#include "remote/RemoteServerHarness.hpp"

TEST(RemoteEndpoints, UnusableCommandBodiesAreRefusedWithoutTouchingTheStore) {
  RemoteHarness h;
  for (const std::string body : {"[]", R"({"v":1})", R"({"op":5})", "", R"({"op":"master"} x)", "\"op\""}) {
    const std::string reply = h.post(h.withToken("/cmd"), body);
    EXPECT_EQ(statusOf(reply), 400) << body;
    EXPECT_EQ(headerOf(reply, "Content-Type"), "application/json");
    EXPECT_EQ(bodyOf(reply), R"({"ok":false})") << body;
  }
  EXPECT_TRUE(h.store->commands().empty());
  EXPECT_EQ(h.store->snapshots.load(), 0);  // nothing was broadcast
}

TEST(RemoteEndpoints, CommandsReachTheStoreAndAlwaysBroadcast) {
  RemoteHarness h;
  const std::string known = h.post(h.withToken("/cmd"), R"({"op":"master","v":0.25})");
  EXPECT_EQ(statusOf(known), 200);
  EXPECT_EQ(bodyOf(known), R"({"ok":true})");
  const std::string unknown = h.post(h.withToken("/cmd"), R"({"op":"fly"})");
  EXPECT_EQ(statusOf(unknown), 200);
  EXPECT_EQ(bodyOf(unknown), R"({"ok":false})");
  EXPECT_EQ(h.store->snapshots.load(), 2);  // one forced broadcast per command
  const auto commands = h.store->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].op, "master");
  EXPECT_EQ(commands[0].object, nlohmann::json::parse(R"({"op":"master","v":0.25})"));
  EXPECT_EQ(commands[1].op, "fly");
}

TEST(RemoteEndpoints, StateIsSortedStableAndSurvivesInvalidUtf8) {
  RemoteHarness h;
  const std::string first = bodyOf(h.get(h.withToken("/state")));
  const std::string second = bodyOf(h.get(h.withToken("/state")));
  EXPECT_EQ(first, second);
  const auto parsed = nlohmann::json::parse(first);
  EXPECT_TRUE(parsed.contains("scene"));
  EXPECT_EQ(parsed.dump(), first);  // compact, keys sorted

  h.store->setStateValue("title", std::string("Caf\xE9 Song"));  // Latin-1 byte: not UTF-8
  TestClient stream(h.server->port());
  stream.send("GET " + h.withToken("/events") + " HTTP/1.1\r\n\r\n");
  std::string text;
  readUntil(stream, text, "\n\n", 10);
  const std::string reply = h.get(h.withToken("/state"));
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_NE(bodyOf(reply).find("Caf\xEF\xBF\xBD Song"), std::string::npos);
  EXPECT_NE(text.find("data: "), std::string::npos);
  EXPECT_NE(text.find("Caf\xEF\xBF\xBD Song"), std::string::npos);
}

TEST(RemoteEndpoints, IconIsDrawnOnceAndShowsTheBars) {
  RemoteHarness h;
  const std::string a = h.get("/icon.png");
  const std::string b = h.get("/icon.png");
  EXPECT_EQ(statusOf(a), 200);
  EXPECT_EQ(headerOf(a, "Content-Type"), "image/png");
  EXPECT_EQ(bodyOf(a), bodyOf(b));
  EXPECT_EQ(h.server->iconDrawCount(), 1);

  const std::string png = bodyOf(a);
  auto image = ImageDecode::decode(std::vector<uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 512);
  ASSERT_EQ(image->height, 512);
  const uint8_t bar[3] = {uint8_t(0.92 * 255 + 0.5), uint8_t(0.24 * 255 + 0.5), uint8_t(0.35 * 255 + 0.5)};
  for (int x : {166, 256, 346}) {
    const uint8_t* p = image->pixel(x, 256);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], bar[c], 1) << "bar at x " << x;
    EXPECT_EQ(p[3], 255);
  }
  EXPECT_EQ(image->pixel(0, 0)[3], 0);      // outside the rounded corner
  EXPECT_EQ(image->pixel(511, 511)[3], 0);
  EXPECT_NEAR(image->pixel(60, 256)[0], 10, 1);  // the dark background between corner and bars
}

TEST(RemoteEndpoints, ManifestNeverCarriesTheToken) {
  RemoteHarness h;
  const std::string expected =
      "{\"name\":\"Quillary\",\"short_name\":\"Quill\",\"start_url\":\"/\",\n \"display\":\"standalone\","
      "\"background_color\":\"#0a0a0d\",\n \"theme_color\":\"#0a0a0d\",\n "
      "\"icons\":[{\"src\":\"/icon.png\",\"sizes\":\"512x512\",\"type\":\"image/png\"}]}";
  // The installed page finds its token in its own storage: the manifest, an open route, carries
  // none, whoever asks.
  const std::string with = h.get(h.withToken("/manifest.json"));
  EXPECT_EQ(statusOf(with), 200);
  EXPECT_EQ(headerOf(with, "Content-Type"), "application/manifest+json");
  EXPECT_EQ(bodyOf(with), expected);
  EXPECT_EQ(bodyOf(h.get("/manifest.json")), expected);
}

TEST(RemoteEndpoints, ArtAndRecentEvents) {
  RemoteHarness h;
  const std::string none = h.get(h.withToken("/art.jpg"));
  EXPECT_EQ(statusOf(none), 404);
  EXPECT_EQ(headerOf(none, "Content-Type"), "text/plain");
  EXPECT_EQ(bodyOf(none), "no art");
  h.store->setArt(64);
  const std::string art = h.get(h.withToken("/art.jpg"));
  EXPECT_EQ(statusOf(art), 200);
  EXPECT_EQ(headerOf(art, "Content-Type"), "image/jpeg");
  EXPECT_EQ(bodyOf(art).substr(0, 3), "\xFF\xD8\xFF");

  const std::string events = h.get(h.withToken("/events.json"));
  EXPECT_EQ(statusOf(events), 200);
  EXPECT_EQ(bodyOf(events), R"([{"kind":"fixture","text":"started"}])");
}

TEST(RemoteEndpoints, AnswersOnceTheStoreIsGone) {
  RemoteHarness h;
  h.store->setArt(64);
  h.main.sync([&] { h.store.reset(); });
  EXPECT_EQ(bodyOf(h.get(h.withToken("/state"))), R"({"live":false})");
  EXPECT_EQ(bodyOf(h.get(h.withToken("/events.json"))), "[]");
  const std::string command = h.post(h.withToken("/cmd"), R"({"op":"master","v":1})");
  EXPECT_EQ(statusOf(command), 200);
  EXPECT_EQ(bodyOf(command), R"({"ok":false})");
  const std::string art = h.get(h.withToken("/art.jpg"));
  EXPECT_EQ(statusOf(art), 404);
  EXPECT_EQ(bodyOf(art), "no art");
}
