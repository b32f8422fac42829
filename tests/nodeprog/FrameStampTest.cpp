// The frame-stamped signal's decoder on recordings made by hand: each planted fault is found at
// its place and length, and what an output does on purpose (steering, a fade, the ramp's wrap)
// is none of them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/FrameStamp.hpp"

namespace {

using FrameStamp::Kind;

// Plays stream frames [from, to) in order into the recording.
void play(std::vector<float>& rec, int64_t from, int64_t to) {
  for (int64_t f = from; f < to; ++f) rec.push_back(FrameStamp::sample(f));
}
void quiet(std::vector<float>& rec, int n) { rec.insert(rec.end(), std::size_t(n), 0.0f); }

struct Expected {
  Kind kind;
  int64_t at, position, frames;
};

}  // namespace

// Each row a recording with one planted fault (stretches of the stream played in turn, a
// stretch from −1 being silence that long) and the events the decoder must report.
TEST(FrameStamp, FindsEachPlantedFaultAtItsPlaceAndLength) {
  struct Row {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> stretches;  // [from, to), or {−1, samples of silence}
    std::vector<Expected> expected;
  };
  const Row rows[] = {
      {"clean", {{0, 48000}}, {}},
      {"repeat of 100 frames", {{0, 1000}, {900, 2000}}, {{Kind::repeat, 1000, 900, 100}}},
      {"repeat of one frame", {{0, 1000}, {999, 2000}}, {{Kind::repeat, 1000, 999, 1}}},
      {"drop of 100 frames", {{0, 1000}, {1100, 2000}}, {{Kind::drop, 1000, 1000, 100}}},
      {"reorder: 100 frames played late",
       {{0, 1000}, {1100, 2000}, {1000, 1100}, {2000, 3000}},
       {{Kind::drop, 1000, 1000, 100}, {Kind::reorder, 1900, 1000, 100}}},
      {"a pause: silence, the stream resumes where it stopped",
       {{0, 1000}, {-1, 480}, {1000, 2000}},
       {{Kind::silence, 1000, 1000, 480}}},
      {"a hole: silence and the frames due in it gone",
       {{0, 1000}, {-1, 480}, {1480, 2000}},
       {{Kind::silence, 1000, 1000, 480}, {Kind::drop, 1480, 1000, 480}}},
      // Longer than the ramp's period would allow without the recording's clock.
      {"a 3 s outage",
       {{0, 1000}, {-1, 144000}, {145000, 146000}},
       {{Kind::silence, 1000, 1000, 144000}, {Kind::drop, 145000, 1000, 144000}}},
      {"a step back of 25 ms a stream later", {{0, 300000}, {298800, 310000}}, {{Kind::repeat, 300000, 298800, 1200}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> rec;
    for (const auto& [from, to] : row.stretches) {
      if (from < 0) quiet(rec, int(to));
      else play(rec, from, to);
    }
    const FrameStamp::Decoded d = FrameStamp::decode(rec);
    ASSERT_EQ(d.events.size(), row.expected.size()) << d.describe();
    for (std::size_t i = 0; i < d.events.size(); ++i) {
      EXPECT_EQ(d.events[i].kind, row.expected[i].kind) << d.describe();
      EXPECT_EQ(d.events[i].at, row.expected[i].at) << d.describe();
      EXPECT_EQ(d.events[i].position, row.expected[i].position) << d.describe();
      EXPECT_EQ(d.events[i].frames, row.expected[i].frames) << d.describe();
    }
  }
}

// An output that steers (linear interpolation at a rate off one), glides, fades in from silence
// after a late start and crosses the ramp's wrap plays the stream once and in order.
TEST(FrameStamp, SteeringFadesAndTheWrapAreNoFault) {
  std::vector<float> rec;
  quiet(rec, 300);
  const int64_t start = FrameStamp::kPeriod - 20000;
  double pos = double(start);
  for (int i = 0; i < 96000; ++i) {
    const double rate = i < 48000 ? 0.998 : 1.004;
    const double fl = std::floor(pos);
    const float a = FrameStamp::sample(int64_t(fl)), b = FrameStamp::sample(int64_t(fl) + 1);
    const float gain = i < 60 ? float(i) / 60.0f : 1.0f;
    rec.push_back((a + (b - a) * float(pos - fl)) * gain);
    pos += rate;
  }
  quiet(rec, 500);
  FrameStamp::Options o;
  o.expectedFirst = start;
  const FrameStamp::Decoded d = FrameStamp::decode(rec, o);
  EXPECT_EQ(d.count(Kind::repeat), 0) << d.describe();
  EXPECT_EQ(d.count(Kind::reorder), 0) << d.describe();
  EXPECT_EQ(d.count(Kind::drop), 0) << d.describe();
  EXPECT_EQ(d.count(Kind::silence), 0) << d.describe();
  EXPECT_EQ(d.trailingSilence, 500);
  EXPECT_NEAR(double(d.leadingSilence), 300 + 60, 10);
  ASSERT_FALSE(d.runs.empty());
  EXPECT_NEAR(d.runs.front().from, double(start) + 60 * 0.998, 10);
  EXPECT_NEAR(double(d.heardEnd()), pos, 2);
}

// A concealment (the last packet played backwards at a falling gain) reads as garbled, not as
// the stream; the frames it stood for are a drop once the stream comes back past them. One
// channel of an interleaved recording is decoded.
TEST(FrameStamp, ConcealmentIsGarbledAndTheStereoChannelIsRead) {
  std::vector<float> mono;
  play(mono, 0, 1000);
  for (int f = 0; f < 120; ++f) mono.push_back(FrameStamp::sample(999 - f % 60) * std::pow(0.5f, float(f) / 60.0f));
  play(mono, 1120, 2000);
  std::vector<float> stereo;
  for (float v : mono) {
    stereo.push_back(0.0f);
    stereo.push_back(v);
  }
  FrameStamp::Options o;
  o.channels = 2;
  o.channel = 1;
  const FrameStamp::Decoded d = FrameStamp::decode(stereo, o);
  EXPECT_EQ(d.count(Kind::repeat), 0) << d.describe();
  EXPECT_EQ(d.count(Kind::garbled), 1) << d.describe();
  EXPECT_EQ(d.frames(Kind::drop), 120) << d.describe();
}
