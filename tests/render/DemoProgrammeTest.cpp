/*
 * Pins down the demo programme at three levels: the cue table with its time lookups, the rendered
 * lanes, and DemoSource, which hands those lanes out as interleaved frames. The cues serve as the
 * reference for the audio, so a change to the table moves the places where the render test expects
 * sound or silence. The lane enum's value is also the index into the rendered lanes, and the first
 * test guards that.
 */
#include "render/DemoProgramme.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "render/DemoSource.hpp"

using DemoProgramme::Cue;
using DemoProgramme::Kind;
using DemoProgramme::Lane;

TEST(demo, LanesAndTheirTexts) {
  const char* names[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
  for (size_t i = 0; i < DemoProgramme::allCases.size(); ++i) {
    EXPECT_EQ(size_t(DemoProgramme::allCases[i]), i);
    EXPECT_EQ(DemoProgramme::toRaw(DemoProgramme::allCases[i]), names[i]);
    EXPECT_EQ(fromRaw<Lane>(names[i]), DemoProgramme::allCases[i]);
  }
  // Lookup is case-sensitive: "LFE" is a lane, "lfe" is not.
  EXPECT_FALSE(fromRaw<Lane>("lfe"));
}

TEST(demo, CueTable) {
  const auto& cues = DemoProgramme::cues();
  ASSERT_EQ(cues.size(), 15u);
  const Lane walk[] = {Lane::L, Lane::C, Lane::R, Lane::Rs, Lane::Ls};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(cues[size_t(i)].lane, walk[i]);
    EXPECT_EQ(cues[size_t(i)].kind, Kind::sweep);
    EXPECT_NEAR(cues[size_t(i)].start, 0.25 + 1.9 * i, 1e-12);
    // Sweeps join end to end, so the fifth ends at 0.25 + 1.9 * 5 = 9.75 s.
    EXPECT_NEAR(cues[size_t(i)].end, 0.25 + 1.9 * (i + 1), 1e-12);
  }
  const double pulses[10][2] = {{0.25, 0.55}, {1.2, 1.5},   {2.15, 2.45}, {3.1, 3.4},
                                {4.05, 4.35}, {5.0, 5.3},   {5.95, 6.25}, {6.9, 7.2},
                                {7.85, 8.15}, {8.8, 9.1}};
  for (int i = 0; i < 10; ++i) {
    // The pulses follow the five sweeps in the table, so pulse i is cue 5 + i. They start 0.95 s
    // apart, two to a sweep.
    const Cue& c = cues[size_t(5 + i)];
    EXPECT_EQ(c.lane, Lane::LFE);
    EXPECT_EQ(c.kind, Kind::pulse);
    EXPECT_NEAR(c.start, pulses[i][0], 1e-9);
    EXPECT_NEAR(c.end, pulses[i][1], 1e-9);
  }
  for (const Cue& c : cues) {
    EXPECT_GE(c.start, 0.0);
    EXPECT_LE(c.end, 10.0);
  }
  // At 0.3 s the first sweep and the first pulse overlap; walkLane reports just the sweep.
  EXPECT_EQ(DemoProgramme::lanes(0.3), (std::set<Lane>{Lane::L, Lane::LFE}));
  EXPECT_EQ(DemoProgramme::walkLane(0.3), Lane::L);
  EXPECT_EQ(DemoProgramme::walkLane(2.15), Lane::C);  // a cue's end is outside it
  EXPECT_EQ(DemoProgramme::walkLane(9.7), Lane::Ls);
  EXPECT_EQ(DemoProgramme::walkLane(0.1), std::nullopt);
  EXPECT_EQ(DemoProgramme::walkLane(9.75), std::nullopt);
  EXPECT_TRUE(DemoProgramme::lanes(9.9).empty());
}

TEST(demo, RenderIsSilentOutsideItsCuesAndAudibleInside) {
  const auto lanes = DemoProgramme::render();
  ASSERT_EQ(lanes.size(), 6u);
  float peak = 0;
  for (size_t l = 0; l < lanes.size(); ++l) {
    ASSERT_EQ(lanes[l].size(), 480000u);
    for (size_t i = 0; i < lanes[l].size(); ++i) {
      const float v = lanes[l][i];
      ASSERT_TRUE(std::isfinite(v));
      peak = std::max(peak, std::fabs(v));
      const double t = double(i) / 48000;
      bool near = false;
      for (const Cue& c : DemoProgramme::cues()) {
        // Allows 2 ms, 96 frames, around a cue of this same lane. Beyond that the samples must be
        // exactly zero, not merely quiet.
        near = near || (size_t(c.lane) == l && t >= c.start - 0.002 && t < c.end + 0.002);
      }
      if (!near) {
        ASSERT_EQ(v, 0.f) << DemoProgramme::toRaw(Lane(l)) << " at " << t;
      }
    }
  }
  EXPECT_GE(peak, 0.2f);
  EXPECT_LE(peak, 0.5f);
  for (const Cue& c : DemoProgramme::cues()) {
    const auto& lane = lanes[size_t(c.lane)];
    const size_t from = size_t(c.start * 48000), to = size_t(c.end * 48000);
    if (c.kind == Kind::sweep) {
      // Every 0.4 s block inside the cue.
      for (size_t b = from; b + 19200 <= to; b += 19200) {
        double sq = 0;
        for (size_t i = b; i < b + 19200; ++i) sq += double(lane[i]) * lane[i];
        EXPECT_GE(std::sqrt(sq / 19200), 0.03) << c.start;
      }
    } else {
      float p = 0;
      // A pulse is judged by its peak, whereas a sweep must hold its RMS level in each full block.
      for (size_t i = from; i < to; ++i) p = std::max(p, std::fabs(lane[i]));
      EXPECT_GE(p, 0.2f) << c.start;
    }
  }
}

TEST(demo, SourcePlaysTheProgrammeOnceThenFinishes) {
  DemoSource src;
  const auto lanes = DemoProgramme::render();
  std::vector<float> buf(8192 * 6);
  int64_t frames = 0;
  bool checked = false;
  while (!src.finished()) {
    const int n = src.pull(buf.data(), 8192);
    // Waits for the pull that contains frame 12001. With full pulls of 8192 that is the second,
    // where f = 12001 - 8192 = 3809. The checked flag stops later pulls, for which the subtraction
    // would go negative.
    if (!checked && frames + n > 12000 + 1) {
      // frame 12000 (0.25 s): the first sweep's first sample is 0, the next ones are not
      const size_t f = size_t(12001 - frames);
      // Samples are interleaved by lane, so offset 0 is L and offset 3 is LFE.
      EXPECT_EQ(buf[f * 6 + 0], lanes[0][12001]);
      EXPECT_EQ(buf[f * 6 + 3], lanes[3][12001]);
      checked = true;
    }
    frames += n;
  }
  EXPECT_TRUE(checked);
  // 480000 is not a multiple of 8192, so the total is right only if the last pull reports its
  // shorter count: 4864 after 58 full ones.
  EXPECT_EQ(frames, 480000);
  EXPECT_EQ(src.position(), 480000);
  EXPECT_EQ(src.pull(buf.data(), 512), 0);
}
