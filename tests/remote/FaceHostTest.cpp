// The face media cache: the art encode and its hand-back, the cut-out and mark take-over, the
// ledger it drives and when it hands out a snapshot. Two real serial queues stand for the
// server and encode queues; every host call is a synchronous dispatch onto the server queue.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>

#include "FaceFixtures.hpp"
#include "platform/SerialQueue.hpp"
#include "remote/FaceHost.hpp"
#include "remote/FaceTestImage.hpp"

using namespace std::chrono_literals;

namespace {

using namespace FaceFixtures;
constexpr auto kWait = 5s;

FaceMedia art(const std::string& identity, int side) {
  FaceMedia m;
  m.artIdentity = identity;
  m.artSource = std::make_shared<const Image>(*FaceTestImage::make(side));
  return m;
}

FaceBytes bytes(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

struct FaceHostFixture : ::testing::Test {
  SerialQueue server{"h39.server"};
  SerialQueue encode{"h39.encode"};
  std::shared_ptr<FaceHost> host = FaceHost::make();

  std::optional<nlohmann::json> update(const FaceInput& in, const FaceMedia& media, FaceTime now, bool force,
                                       std::function<void()> onArtReady = {}) {
    std::optional<nlohmann::json> result;
    server.sync([&] { result = host->update(in, media, now, force, encode, server, onArtReady); });
    return result;
  }
  // An art-ready callback that replays the host's last input and media at t0, keeps the
  // snapshot and signals.
  std::function<void()> replayInto(std::optional<nlohmann::json>& kept, std::binary_semaphore& done) {
    return [this, &kept, &done] {
      kept = host->update(host->lastInput(), host->lastMedia(), t0, false, encode, server, {});
      done.release();
    };
  }
  void drain() {
    encode.sync([] {});
    server.sync([] {});
  }
};

}  // namespace

TEST_F(FaceHostFixture, ArtLandsAfterTheEncodeAndFollowsTheCover) {
  const FaceInput f = inputF();
  const FaceMedia m1 = art("cover-1", 640), m2 = art("cover-2", 320), m0;

  // First cover: no art until the encode lands; the replay then says has_art, art_v 1.
  std::binary_semaphore landed(0);
  std::optional<nlohmann::json> replay;
  const auto first = update(f, m1, t0, true, replayInto(replay, landed));
  ASSERT_TRUE(landed.try_acquire_for(kWait)) << "encode never landed";
  server.sync([] {});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["has_art"], false);
  ASSERT_TRUE(replay);
  EXPECT_EQ((*replay)["has_art"], true);
  EXPECT_EQ((*replay)["art_v"], 1);

  size_t artBytes = 0;
  server.sync([&] { artBytes = host->artJPEG() ? host->artJPEG()->size() : 0; });
  EXPECT_GT(artBytes, 0u);

  // The same cover without force: nothing to send.
  EXPECT_FALSE(update(f, m1, t0 + 1s, false, [] {}));

  // Cover gone: has_art false at once, art_v 2; the current age is read from the stored input.
  const auto gone = update(f, m0, t0 + 2s, false);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["has_art"], false);
  EXPECT_EQ((*gone)["art_v"], 2);
  double currentAge = -1;
  server.sync([&] { currentAge = FaceSnapshot::compose(host->lastInput(), host->ledger(), t0 + 4s)["age"]; });
  EXPECT_EQ(currentAge, 4.0);

  // Cover back (art_v 3 once it lands).
  std::binary_semaphore back(0);
  std::optional<nlohmann::json> ignored;
  update(f, m1, t0 + 3s, false, replayInto(ignored, back));
  ASSERT_TRUE(back.try_acquire_for(kWait));
  server.sync([] {});

  // A new cover: the old sleeve goes at once (v4), the new one lands (v5).
  std::binary_semaphore landed2(0);
  std::optional<nlohmann::json> replay2;
  const auto announced = update(f, m2, t0 + 5s, false, replayInto(replay2, landed2));
  ASSERT_TRUE(landed2.try_acquire_for(kWait));
  server.sync([] {});
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["has_art"], false);
  EXPECT_EQ((*announced)["art_v"], 4);
  ASSERT_TRUE(replay2);
  EXPECT_EQ((*replay2)["has_art"], true);
  EXPECT_EQ((*replay2)["art_v"], 5);

  // Force hands the unchanged snapshot out again.
  EXPECT_FALSE(update(f, m2, t0 + 6s, false));
  EXPECT_TRUE(update(f, m2, t0 + 6s, true));
}

TEST_F(FaceHostFixture, ACompletionForReplacedArtIsDropped) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  server.sync([&] {
    host->setArtEncoderForTesting([open](const Image& image) -> std::optional<std::vector<uint8_t>> {
      if (image.width == 64) {  // art A waits until the test lets it go
        open.wait();
        return std::vector<uint8_t>{0xA};
      }
      return std::vector<uint8_t>{0xB};
    });
  });
  std::atomic<int> readyA{0}, readyB{0};
  std::binary_semaphore landed(0);
  update(inputF(), art("A", 64), t0, false, [&] { ++readyA; });
  update(inputF(), art("B", 32), t0, false, [&] {
    ++readyB;
    landed.release();
  });
  gate.set_value();
  ASSERT_TRUE(landed.try_acquire_for(kWait));
  drain();
  EXPECT_EQ(readyA.load(), 0);
  EXPECT_EQ(readyB.load(), 1);
  server.sync([&] {
    ASSERT_TRUE(host->artJPEG());
    EXPECT_EQ(*host->artJPEG(), std::vector<uint8_t>{0xB});
    EXPECT_EQ(host->artReadyIdentity(), "B");
    EXPECT_FALSE(host->encoding());
  });
}

TEST_F(FaceHostFixture, AFailedEncodeLeavesNoArtAndIsTriedAgain) {
  std::atomic<int> calls{0};
  server.sync([&] {
    host->setArtEncoderForTesting([&calls](const Image& image) -> std::optional<std::vector<uint8_t>> {
      if (++calls == 1) return std::nullopt;
      return FaceHost::encodeArt(image);
    });
  });
  const FaceMedia m = art("cover-1", 100);
  std::binary_semaphore ready(0);
  update(inputF(), m, t0, false, [&] { ready.release(); });
  ASSERT_TRUE(ready.try_acquire_for(kWait)) << "onArtReady is called after a failed encode too";
  server.sync([&] {
    EXPECT_FALSE(host->artJPEG());
    EXPECT_FALSE(host->artReadyIdentity());
    EXPECT_FALSE(host->encoding());
    EXPECT_EQ(host->ledger().artKey, std::nullopt);
  });
  update(inputF(), m, t0, false, [&] { ready.release(); });
  ASSERT_TRUE(ready.try_acquire_for(kWait));
  server.sync([] {});
  EXPECT_EQ(calls.load(), 2);
  const auto after = update(inputF(), m, t0, true);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["has_art"], true);
  EXPECT_EQ((*after)["art_v"], 1);
}

TEST_F(FaceHostFixture, AnEncodeThatOutlivesItsHostIsDropped) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  server.sync([&] {
    host->setArtEncoderForTesting([open](const Image&) -> std::optional<std::vector<uint8_t>> {
      open.wait();
      return std::vector<uint8_t>{1};
    });
  });
  std::atomic<int> ready{0};
  update(inputF(), art("cover-1", 16), t0, false, [&] { ++ready; });
  std::weak_ptr<FaceHost> weak = host;
  server.sync([&] { host.reset(); });
  gate.set_value();
  drain();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ready.load(), 0);
}

TEST_F(FaceHostFixture, CutOutAndMarkAreTakenOverByKeyOnly) {
  for (bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "mark");
    host = FaceHost::make();
    const char* has = cut ? "has_cut" : "has_mark";
    const char* version = cut ? "cut_v" : "mark_v";
    const auto stored = [&] { return cut ? host->cutPNG() : host->markPNG(); };
    const auto with = [&](const std::string& key, FaceBytes png) {
      FaceMedia m;
      (cut ? m.cut : m.mark) = FacePNG{key, std::move(png)};
      return m;
    };
    const FaceBytes first = bytes({1, 2, 3}), second = bytes({4, 5});

    auto s = update(inputF(), with("k1", first), t0, false);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[has], true);
    EXPECT_EQ((*s)[version], 1);
    // Same key, new bytes: the stored PNG stays and nothing is sent.
    EXPECT_FALSE(update(inputF(), with("k1", second), t0, false));
    server.sync([&] { EXPECT_EQ(stored(), first); });
    // A new key is taken over.
    s = update(inputF(), with("k2", second), t0, false);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[version], 2);
    server.sync([&] { EXPECT_EQ(stored(), second); });
    // Gone: absent, and the version moves again.
    s = update(inputF(), FaceMedia(), t0, false);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[has], false);
    EXPECT_EQ((*s)[version], 3);
    server.sync([&] { EXPECT_FALSE(stored()); });
  }
}
