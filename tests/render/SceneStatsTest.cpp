// The bus's scene statistics: band table, per-band figures on known stimuli, the publication
// lifecycle (withdrawal, resume hold) and a reader thread that must never see a torn snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "render/ExtractionBus.hpp"
#include "render/ExtractionSelfTest.hpp"

using ExtractionSelfTest::noise;

namespace {

void feed(ExtractionBus& bus, const std::vector<float>& l, const std::vector<float>& r,
          size_t hops, size_t& at) {
  for (size_t h = 0; h < hops; ++h, at += 256) bus.process(l.data() + at, r.data() + at, 256, 1.0f);
}

}  // namespace

TEST(scene, BandTableCoversFiftyHertzToSixteenKilohertz) {
  ExtractionBus bus(48000);
  const auto& bands = bus.sceneBands();
  ASSERT_EQ(bands.size(), 38u);
  EXPECT_EQ(bands.front().lo, 1);   // 50 Hz at 46.875 Hz per bin
  EXPECT_EQ(bands.back().hi, 341);  // 16 kHz
  for (size_t b = 0; b < bands.size(); ++b) {
    EXPECT_LT(bands[b].lo, bands[b].hi);
    if (b) {
      EXPECT_EQ(bands[b].lo, bands[b - 1].hi);
      EXPECT_GT(bands[b].centreHz, bands[b - 1].centreHz);
    }
    EXPECT_GT(bands[b].centreHz, 50.0f);
    EXPECT_LT(bands[b].centreHz, 16000.0f);
  }
}

TEST(scene, FiguresOnMonoHardLeftAndInvertedNoise) {
  const std::vector<float> x = noise(48000, 11, 0.2f), zero(48000, 0.0f);
  std::vector<float> inv(x.size());
  for (size_t i = 0; i < x.size(); ++i) inv[i] = -x[i];
  struct Case {
    const std::vector<float>* r;
    float pi, theta, ic, dg;
  } cases[] = {{&x, 0.0f, 0.0f, 1.0f, 0.0f}, {&zero, 1.0f, -30.0f, 0.0f, 0.0f},
               {&inv, 0.0f, 0.0f, 1.0f, 0.0f}};
  for (const Case& c : cases) {
    ExtractionBus bus(48000);
    size_t at = 0;
    feed(bus, x, *c.r, 100, at);
    auto s = bus.sceneSnapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->hop, 100);
    for (size_t b = 0; b < 38; ++b) {
      EXPECT_GT(s->energy[b], 0.0f);
      EXPECT_NEAR(s->pi[b], c.pi, 1e-5);
      EXPECT_NEAR(s->theta[b], c.theta, 1e-3);
      EXPECT_NEAR(s->ic[b], c.ic, 1e-4);
      EXPECT_NEAR(s->diffuseGated[b], c.dg, 1e-4);
      EXPECT_EQ(s->diffuse[b], 1.0f - s->ic[b]);
      EXPECT_EQ(s->diffuseGated[b], std::fabs(s->pi[b]) > 0.9f ? 0.0f : s->diffuse[b]);
      EXPECT_GE(s->centreShare[b], 0.0316f - 1e-6f);
      EXPECT_LE(s->centreShare[b], 1.0001f);
    }
    if (c.r == &x) {
      EXPECT_GT(s->centreShare[10], 0.99f);  // a mono source is all centre
      EXPECT_EQ(s->thetaBands, 38);
      EXPECT_NEAR(s->icMean, 1.0f, 1e-4);
    } else {
      EXPECT_LT(s->centreShare[10], 0.05f);  // hard left and inverted are not
    }
    if (c.r == &zero) {
      EXPECT_EQ(s->thetaBands, 0);
      EXPECT_EQ(s->thetaMean, 0.0f);
      EXPECT_EQ(s->piSpread[5], 0.0f);  // a constant level index does not spread
    }
  }
}

TEST(scene, SilenceGivesZeroFigures) {
  ExtractionBus bus(48000);
  const std::vector<float> zero(256 * 10, 0.0f);
  size_t at = 0;
  feed(bus, zero, zero, 10, at);
  auto s = bus.sceneSnapshot();
  ASSERT_TRUE(s.has_value());
  for (float v : s->allValues()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(s->thetaBands, 0);
}

// Off: withdrawn at the next hop and nothing computed; back on: 38 hops without publication,
// then the next hop publishes with the level-index spread started afresh.
TEST(scene, WithdrawalAndResumeHold) {
  const std::vector<float> x = noise(256 * 400, 21, 0.2f), y = noise(256 * 400, 22, 0.2f);
  ExtractionBus bus(48000);
  EXPECT_FALSE(bus.sceneSnapshot().has_value());
  size_t at = 0;
  feed(bus, x, y, 1, at);
  ASSERT_TRUE(bus.sceneSnapshot().has_value());
  EXPECT_EQ(bus.sceneSnapshot()->hop, 1);
  feed(bus, x, y, 99, at);
  EXPECT_GT(bus.sceneSnapshot()->piSpread[20], 0.0f);

  bus.sceneStatsOn.store(false);
  EXPECT_TRUE(bus.sceneSnapshot().has_value());  // taken up at the next hop
  feed(bus, x, y, 1, at);
  EXPECT_FALSE(bus.sceneSnapshot().has_value());
  feed(bus, x, y, 20, at);
  EXPECT_FALSE(bus.sceneSnapshot().has_value());

  bus.sceneStatsOn.store(true);
  for (int i = 0; i < ExtractionBus::kSceneResumeHold; ++i) {
    feed(bus, x, y, 1, at);
    ASSERT_FALSE(bus.sceneSnapshot().has_value()) << "hold hop " << i;
  }
  feed(bus, x, y, 1, at);
  auto s = bus.sceneSnapshot();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->hop, int(bus.harnessHops()));
  EXPECT_EQ(s->hop, 100 + 21 + 38 + 1);
  for (size_t b = 0; b < 38; ++b) EXPECT_EQ(s->piSpread[b], 0.0f);  // first value after a reset
}

// A reader on another thread only ever sees snapshots exactly as they were published.
TEST(scene, ReaderThreadNeverSeesATornSnapshot) {
  const size_t hops = 1500;
  std::vector<float> l(hops * 256), r(hops * 256);
  const auto x = noise(int(l.size()), 31, 0.2f), y = noise(int(l.size()), 32, 0.2f);
  for (size_t i = 0; i < l.size(); ++i) {
    const float g = float((i / 256) % 7) / 7.0f;  // the balance changes every hop
    l[i] = x[i];
    r[i] = g * x[i] + (1.0f - g) * y[i];
  }
  ExtractionBus bus(48000);
  std::map<int, SceneSnapshot> published;
  std::atomic<bool> done{false};
  std::vector<SceneSnapshot> seen;
  std::thread reader([&] {
    while (!done.load()) {
      auto s = bus.sceneSnapshot();
      if (s) seen.push_back(*s);
    }
  });
  for (size_t h = 0; h < hops; ++h) {
    bus.process(l.data() + h * 256, r.data() + h * 256, 256, 1.0f);
    auto s = bus.sceneSnapshot();
    ASSERT_TRUE(s.has_value());
    published.emplace(s->hop, *s);
  }
  done.store(true);
  reader.join();
  ASSERT_FALSE(seen.empty());
  for (const SceneSnapshot& s : seen) {
    auto it = published.find(s.hop);
    ASSERT_NE(it, published.end());
    ASSERT_TRUE(it->second == s) << "hop " << s.hop;
  }
}
