// Pilot codes, bursts, slots and cycle timing.
#include "model/Pilot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

// Only the uid and the channel count matter to the slot functions. A count of 0 makes a device
// that they leave out.
DeviceRenderState device(const std::string& uid, int channels) {
  DeviceRenderState d;
  d.uid = uid;
  d.channels.resize(static_cast<std::size_t>(channels));
  return d;
}

// The cycle lasts one second per device, held between 2 and 7 seconds: three devices give 3 *
// 48000 = 144000 samples, while nine give 336000, the same as seven.
TEST(pilot, CycleOffsetAndMaxLagTables) {
  // deviceCount -> (cycle seconds, slot spacing in samples, max lag ms)
  struct Row {
    int count;
    int64_t cycle;
    int64_t spacing;
    double maxLag;
  };
  const Row rows[] = {{0, 96000, 96000, 700}, {1, 96000, 96000, 700}, {2, 96000, 48000, 700},
                      {3, 144000, 48000, 700}, {4, 192000, 48000, 700}, {5, 240000, 48000, 700},
                      {6, 288000, 48000, 700}, {7, 336000, 48000, 700}, {8, 336000, 48000, 700},
                      {9, 336000, 48000, 700}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    EXPECT_EQ(Pilot::cycleSamples(r.count, 48000), r.cycle);
    // With no device or just one there is only slot 0, so index 1 falls back to offset 0 and the
    // spacing column is not used.
    EXPECT_EQ(Pilot::offsetSamples(1, r.count, 48000), r.count <= 1 ? 0 : r.spacing);
    EXPECT_DOUBLE_EQ(Pilot::maxLagMs(r.count), r.maxLag);
  }
  // Slot indexes wrap at the code count; seven or more devices share a 7 s cycle.
  EXPECT_EQ(Pilot::offsetSamples(6, 9, 48000), 6 * 48000);
  EXPECT_EQ(Pilot::offsetSamples(7, 9, 48000), 0);
  // Two slots of 48000 already fill the 96000-sample cycle, so index 2 lands on slot 0 again.
  EXPECT_EQ(Pilot::offsetSamples(2, 2, 48000), 0);
  // At another rate the cycle scales.
  EXPECT_EQ(Pilot::cycleSamples(3, 44100), 132300);
}

TEST(pilot, SlotMapsSkipNodesAndDuplicates) {
  const std::vector<std::string> routed = {"usb:a", "net:kitchen", "bt:b", "usb:a", "c", "d", "e",
                                           "f", "g", "h"};
  // Ten entries lose the "net:" one and the repeated "usb:a", which leaves eight in their
  // first-seen order. Slots are positions in this filtered list, so "bt:b" gets 1 although it is
  // third in the input.
  const auto acoustic = Pilot::acousticUIDs(routed);
  EXPECT_EQ(acoustic, (std::vector<std::string>{"usb:a", "bt:b", "c", "d", "e", "f", "g", "h"}));
  const auto slots = Pilot::slotMap(routed);
  EXPECT_EQ(slots.size(), 8u);
  EXPECT_EQ(slots.at("usb:a"), 0);
  EXPECT_EQ(slots.at("bt:b"), 1);
  EXPECT_EQ(slots.at("h"), 7);  // no upper limit: the eighth gets 7
  EXPECT_EQ(slots.count("net:kitchen"), 0u);

  // Three entries drop out for different reasons: the "net:" prefix, zero channels and a repeated
  // uid. That puts "b" in slot 1.
  const std::vector<DeviceRenderState> devices = {device("a", 1), device("net:n1", 2), device("silent", 0),
                                                  device("b", 2), device("a", 1)};
  EXPECT_EQ(Pilot::acousticUIDs(devices), (std::vector<std::string>{"a", "b"}));
  const auto deviceSlots = Pilot::slotMap(devices);
  EXPECT_EQ(deviceSlots.at("b"), 1);
  EXPECT_TRUE(Pilot::acousticUIDs(std::vector<std::string>{}).empty());
}

TEST(pilot, MaximalLengthSequencesHavePeriod255) {
  for (uint8_t taps : {Pilot::kTapsA, Pilot::kTapsB}) {
    const auto chips = Pilot::mls(taps);
    ASSERT_EQ(chips.size(), 255u);
    int ones = 0;
    for (auto c : chips) ones += c;
    // An eight-bit register of full period passes through all 255 nonzero states, and a given bit
    // is set in 128 of them.
    EXPECT_EQ(ones, 128) << "an m-sequence of period 255 has 128 ones";
    EXPECT_EQ(chips[0], 1) << "the register starts at state 1";
  }
}

TEST(pilot, SevenDistinctGoldCodesWithLowCrossCorrelation) {
  std::set<std::vector<int8_t>> distinct;
  for (int i = 0; i < Pilot::kCodeCount; ++i) distinct.insert(Pilot::goldCode(i));
  EXPECT_EQ(distinct.size(), 7u);
  EXPECT_EQ(Pilot::goldCode(8), Pilot::goldCode(1));
  // Negative indexes wrap upwards. A plain % in C++ would give -1 here, not 6.
  EXPECT_EQ(Pilot::goldCode(-1), Pilot::goldCode(6));
  // Periodic cross-correlation of different codes stays far below the 255 of a match.
  for (int a = 0; a < 7; ++a)
    for (int b = a + 1; b < 7; ++b) {
      const auto ca = Pilot::goldCode(a), cb = Pilot::goldCode(b);
      for (int shift = 0; shift < 255; ++shift) {
        int sum = 0;
        // The second code is read circularly, so every shift still sums 255 products.
        for (int k = 0; k < 255; ++k) sum += ca[k] * cb[(k + shift) % 255];
        EXPECT_LT(std::abs(sum), 100) << a << " vs " << b << " at " << shift;
      }
    }
}

TEST(pilot, WaveformShapeLevelAndCache) {
  const auto& w = Pilot::waveform(0, 48000, 18500, false);
  // Both bursts are held by reference while more are requested below, so adding a cache entry must
  // not move the existing ones.
  const auto& q = Pilot::waveform(7, 48000, 18500, true);
  // 12288 samples are 256 ms at 48 kHz. With the 4800-sample tail that makes 17088, under the
  // 20480 checked next.
  EXPECT_EQ(w.size(), 12288u);
  EXPECT_LT(w.size() + 4800, 20480u) << "a burst and its quiet tail fit the render check";
  EXPECT_EQ(&w, &Pilot::waveform(7, 48000, 18500, false)) << "index mod 7 shares the cache entry";
  EXPECT_EQ(q.size(), w.size());
  double peak = 0, energy = 0, cross = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    peak = std::max(peak, static_cast<double>(std::fabs(w[i])));
    energy += static_cast<double>(w[i]) * w[i];
    cross += static_cast<double>(w[i]) * q[i];
  }
  EXPECT_LE(peak, 1.0 + 1e-6);
  EXPECT_GT(peak, 0.9);
  // Dividing by the energy makes the limit relative: the overlap may be at most 1% of what the
  // burst gives against itself.
  EXPECT_LT(std::fabs(cross) / energy, 0.01) << "in phase and quadrature are orthogonal";
  // The RMS is the root of the mean square, scaled by the level at which the burst is rendered.
  const double renderedRMS = Pilot::kRenderLevel * std::sqrt(energy / w.size());
  EXPECT_GT(renderedRMS, 0.006);
  EXPECT_LT(renderedRMS, 0.012);
  // Ends fade in and out.
  EXPECT_LT(std::fabs(w.front()), 1e-3);
  EXPECT_LT(std::fabs(w.back()), 1e-3);
  // The Bluetooth carrier gives a different burst of the same length.
  const auto& bt = Pilot::waveform(0, 48000, Pilot::kBluetoothCarrierHz, false);
  EXPECT_EQ(bt.size(), w.size());
  EXPECT_NE(bt, w);
}

}  // namespace
