// Integrated loudness against libebur128 (exact gating mode) on the EBU Tech 3341 minimum
// requirements and on programmes of the synthetic corpus.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "evaluation/TestSignals.hpp"
#include "evaluation/metrics/Harness.hpp"

namespace {

constexpr double kFs = 48000;

using Channels = std::vector<std::vector<float>>;

// A 1 kHz sine whose peak steps through (dBFS, seconds) segments, phase continuous.
std::vector<float> steppedSine(std::initializer_list<std::pair<double, double>> segments) {
  std::vector<float> x;
  for (const auto& [dbfs, seconds] : segments) {
    const double a = std::pow(10.0, dbfs / 20);
    // Rounded, not truncated, so a length such as 20.1 s, which has no exact binary form, still
    // gives 964800 samples.
    const size_t n = size_t(std::lround(seconds * kFs));
    // The running length of x is the time index, so the phase carries over from one segment to the
    // next; restarting it would add a click at the step.
    for (size_t i = 0; i < n; ++i) x.push_back(float(a * std::sin(2 * kPi * 1000 * double(x.size()) / kFs)));
  }
  return x;
}

// Measures the same audio with libebur128. The map gives channel c its role, from which the
// library picks the channel's weight. Channels must be as long as the first, whose length drives
// the interleaving.
double reference(const Channels& channels, const std::vector<int>& map) {
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
      ebur128_init(unsigned(channels.size()), unsigned(kFs), EBUR128_MODE_I),
      [](ebur128_state* s) { ebur128_destroy(&s); });
  EXPECT_TRUE(st);
  for (size_t c = 0; c < channels.size(); ++c)
    EXPECT_EQ(ebur128_set_channel(st.get(), unsigned(c), map[c]), EBUR128_SUCCESS);
  const size_t n = channels[0].size();
  std::vector<float> interleaved(n * channels.size());
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
  // The count is in frames, not in single floats: n, although the buffer holds n times the channel
  // count.
  EXPECT_EQ(ebur128_add_frames_float(st.get(), interleaved.data(), n), EBUR128_SUCCESS);
  double out = 0;
  EXPECT_EQ(ebur128_loudness_global(st.get(), &out), EBUR128_SUCCESS);
  return out;
}

const std::vector<int> kStereo = {EBUR128_LEFT, EBUR128_RIGHT};

TEST(HarnessLoudness, EbuTech3341Cases) {
  // In case 3 the ungated mean is about -24.2, so the relative gate sits near -34.2 and drops the
  // -36 parts. Case 4 adds -72 parts, which fall to the absolute gate at -70. In case 5 the -26
  // parts pass the gate and average with the -20 part to -23.
  const struct {
    const char* name;
    std::vector<float> signal;
    double expected;
  } cases[] = {
      {"1", steppedSine({{-23, 20}}), -23},
      {"2", steppedSine({{-33, 20}}), -33},
      {"3", steppedSine({{-36, 10}, {-23, 60}, {-36, 10}}), -23},
      {"4", steppedSine({{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}), -23},
      {"5", steppedSine({{-26, 20}, {-20, 20.1}, {-26, 20}}), -23},
  };
  for (const auto& c : cases) {
    const Channels stereo = {c.signal, c.signal};
    const double ours = Harness::integratedLUFS(stereo);
    EXPECT_NEAR(ours, c.expected, 0.1) << "case " << c.name;
    EXPECT_NEAR(ours, reference(stereo, kStereo), 0.01) << "case " << c.name;
  }
}

TEST(HarnessLoudness, EbuTech3341FiveChannels) {
  // Weighted powers add up: two at -28, one at -24 and two at -30 times 1.41 give about -20, and a
  // sine's mean square lies 3 dB below its peak, hence -23.
  const Channels five = {steppedSine({{-28, 20}}), steppedSine({{-28, 20}}), steppedSine({{-24, 20}}),
                         steppedSine({{-30, 20}}), steppedSine({{-30, 20}})};
  const double ours = Harness::integratedLUFS(five, std::vector<double>{1, 1, 1, 1.41, 1.41});
  EXPECT_NEAR(ours, -23, 0.1);
  EXPECT_NEAR(ours, reference(five, {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND,
                                     EBUR128_RIGHT_SURROUND}),
              0.01);
}

TEST(HarnessLoudness, CorpusProgrammesAgreeWithTheReference) {
  for (const Harness::Item& item :
       {Harness::dialogueFilm(288000, kFs), Harness::electronicBass(288000, kFs), Harness::hardPanned(288000, kFs)}) {
    const Channels stereo = {item.l, item.r};
    EXPECT_NEAR(Harness::integratedLUFS(stereo), reference(stereo, kStereo), 0.01) << item.name;
  }
}

}  // namespace
