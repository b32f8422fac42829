// The face smoke run over a sample store (the mock engine and no discovery, as the FACE_SMOKE
// launch mode builds it): the canned state, the moving position, and the face stream of a real
// web remote.
#include <poll.h>

#include "FaceFixture.hpp"
#include "model/MockAudioEngine.hpp"
#include "remote/TestSigner.hpp"

class StoreFaceSmoke : public FaceFixture {
 protected:
  std::shared_ptr<AppStore> smokeStore() {
    return AppStore::make(std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>(), true, options());
  }
  // n smoke steps: their timer firings, then the steps they posted.
  void steps(int n) {
    for (int i = 0; i < n; ++i) loop.advance(0.133);
    loop.drain();
  }
};

TEST_F(StoreFaceSmoke, SeedsTheCannedTrackAndMovesItsPosition) {
  auto store = smokeStore();
  ASSERT_FALSE(store->remote);
  store->faceSmokeStart();
  EXPECT_TRUE(store->live.get());
  EXPECT_EQ(store->nowTitle.get(), "Sample Song");
  EXPECT_EQ(store->nowArtist.get(), "Sample Artist");
  EXPECT_EQ(store->nowSource.get(), "Smoke");
  EXPECT_EQ(store->nowDuration.get(), 252);
  EXPECT_DOUBLE_EQ(store->nowPosition(), 83.4);
  ASSERT_TRUE(store->nowArtwork.get());
  EXPECT_EQ(store->nowArtwork.get()->width, 3000);
  EXPECT_EQ(store->nowArtwork.get()->height, 3000);
  ASSERT_TRUE(store->nowLyrics.get());
  EXPECT_EQ(store->nowLyrics.get()->rfind("[00:02.00]", 0), 0u);
  EXPECT_NE(store->nowLyrics.get()->find("\n[00:06.00]"), std::string::npos);

  // Without a web remote the steps move the position and the tick, and push nothing.
  const int64_t tick = store->tick;
  steps(7);
  EXPECT_DOUBLE_EQ(store->nowPositionBase.get(), 83.4);
  steps(1);
  EXPECT_DOUBLE_EQ(store->nowPositionBase.get(), 84.4);
  EXPECT_EQ(store->nowPositionAt.get(), loop.wallNow());
  steps(8);
  EXPECT_DOUBLE_EQ(store->nowPositionBase.get(), 85.4);
  EXPECT_EQ(store->tick - tick, 16);
}

TEST_F(StoreFaceSmoke, TheCannedArtworkFollowsItsDrawing) {
  auto art = AppStore::smokeArtwork();
  ASSERT_TRUE(art);
  auto rgb = [&](int x, int y) {
    const uint8_t* p = art->pixel(x, y);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The gradient starts bottom left (0.2, 0.5, 0.9) and ends top right (0.04, 0.04, 0.07).
  auto start = rgb(0, 2999), end = rgb(2999, 0);
  EXPECT_NEAR(start[0], 51, 3);
  EXPECT_NEAR(start[2], 230, 3);
  EXPECT_NEAR(end[0], 10, 3);
  EXPECT_EQ(start[3], 255);
  // The white disc is brighter than the gradient beside it; the black spot darker.
  auto disc = rgb(2010, 700), beside = rgb(2010, 1400);
  EXPECT_GT(disc[0] + disc[1] + disc[2], beside[0] + beside[1] + beside[2] + 200);
  auto spot = rgb(1740, 1450), outside = rgb(1740, 1530);
  EXPECT_LT(spot[0] + spot[1] + spot[2], outside[0] + outside[1] + outside[2]);
}

TEST_F(StoreFaceSmoke, AFaceStreamGetsMetersAndTheSnapshot) {
  auto store = smokeStore();
  attachRemote(store);
  store->faceSmokeStart();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(store->remote->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request =
      "GET " + TestSigner{store->remote->token()}.url("/face/events") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));

  std::string text;
  auto seen = [&] {
    return text.find("event: meters") != std::string::npos && text.find("\"has_art\":true") != std::string::npos &&
           text.find("Sample Song") != std::string::npos && text.find("[00:02.00]") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!seen() && std::chrono::steady_clock::now() < deadline) {
    steps(1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  EXPECT_TRUE(seen()) << text.substr(0, 2000);
}
