/*
 * Checks the texts, control tables and wave drawing of the now-playing views against worked
 * values. The text and table cases call one function at a time and compare its result directly.
 * The wave is tested in two halves: WaveMotion carries time, phases and an eased level from frame
 * to frame, and waveGeometry turns a motion, a size and a played fraction into track ends, layers
 * and a knob. Snapshot mode and the WAVE_T variable are process-wide, so the motion tests share a
 * fixture that clears both after each run.
 */
#include "uilogic/NowPlayingRules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "model/SnapshotMode.hpp"

namespace N = NowPlayingRules;

TEST(NowPlayingLogic, MmssTable) {
  // Seconds are rounded before they are split: 59.5 becomes 60 and reads 1:00, 61.49 becomes 61
  // and reads 1:01. Minutes do not roll over into hours, so 3725 = 62 * 60 + 5 reads 62:05, and
  // negative input reads 0:00.
  const std::vector<std::pair<double, std::string>> table{
      {59.5, "1:00"}, {3725, "62:05"}, {0, "0:00"},   {0.4, "0:00"}, {-5, "0:00"},
      {0.5, "0:01"},  {600, "10:00"},  {-0.5, "0:00"}, {61.49, "1:01"},
  };
  for (const auto& [seconds, text] : table) EXPECT_EQ(N::mmss(seconds), text) << seconds;
  EXPECT_EQ(N::mmss(std::numeric_limits<double>::quiet_NaN()), "0:00");
  EXPECT_EQ(N::mmss(std::numeric_limits<double>::infinity()), "0:00");
  // The minutes shown, times 60, give 9e18 seconds, just under the signed 64-bit maximum of about
  // 9.22e18.
  EXPECT_EQ(N::mmss(1e300), "150000000000000000:00");  // clamped to the integer range
}

TEST(NowPlayingLogic, LayoutTextAndDiscreteBadge) {
  EXPECT_EQ(N::sourceLayoutText("discrete 7.1.4"), "7.1.4");
  EXPECT_EQ(N::sourceLayoutText("stereo 2.0 \u2192 upmix"), "2.0");
  // An empty layout text falls back to 2.0, so callers get a layout before a source is known.
  EXPECT_EQ(N::sourceLayoutText(""), "2.0");
  // The size counts bytes, not characters: in the badge below, the text before "7.1.4" has 23
  // characters, and its middle dot takes two bytes in UTF-8.
  EXPECT_EQ(N::kAtmosPrefix.size(), 24u);
  EXPECT_EQ(N::discreteBadge("discrete 7.1.4", true), "DOLBY ATMOS \u00B7 DISCRETE 7.1.4");
  EXPECT_EQ(N::discreteBadge("discrete 5.1", false), "DISCRETE 5.1");
  // The flag alone earns no badge; the layout text has to be a discrete one.
  EXPECT_FALSE(N::discreteBadge("stereo 2.0 \u2192 upmix", true));
}

TEST(NowPlayingLogic, TitleSubtitleAndTimes) {
  EXPECT_EQ(N::cardTitle(""), "System audio");
  EXPECT_EQ(N::cardTitle("Song"), "Song");
  EXPECT_EQ(N::listenSubtitle("Artist", "Album", "stereo"), "Artist \u2014 Album");
  EXPECT_EQ(N::listenSubtitle("Artist", "", "stereo"), "Artist");
  // Without an artist the line is built from the first word of the layout text, here "stereo".
  EXPECT_EQ(N::listenSubtitle("", "Album", "stereo 2.0"), "stereo PCM \u00B7 48 kHz");  // no album alone
  EXPECT_EQ(N::listenSubtitle("", "", "discrete 7.1.4"), "discrete PCM \u00B7 48 kHz");
  // A position past the end counts as nothing left, while slimTimeText below shows the same
  // position unclamped.
  EXPECT_EQ(N::remainingText(200, 180), "\u22120:00");
  EXPECT_EQ(N::remainingText(30, 180), "\u22122:30");
  EXPECT_EQ(N::slimTimeText(200, 180), "3:20 / 3:00");
  EXPECT_EQ(N::progressValue(65, 180), "1:05 of 3:00");
  // Without a duration there is no "of" part to name, so the whole text is empty.
  EXPECT_EQ(N::progressValue(65, 0), "");
}

TEST(NowPlayingLogic, TransportAndDemoTables) {
  // The arguments are compact, playing, shuffle and repeat in that order, as the results show:
  // playing gives the pause button, shuffle false reads "Off" and repeat true reads "On".
  const auto full = N::transportButtons(false, true, false, true);
  ASSERT_EQ(full.size(), 5u);
  EXPECT_EQ(full[0], (N::TransportButton{"shuffle", "Shuffle", 13, true, "Off", "shuffle"}));
  EXPECT_EQ(full[2], (N::TransportButton{"pause.fill", "Pause", 20, false, std::nullopt, "playpause"}));
  EXPECT_EQ(full[4], (N::TransportButton{"repeat", "Repeat", 13, false, "On", "repeat"}));
  // The compact row drops shuffle and repeat even though both are on here, and its play button is
  // 16 instead of 20.
  const auto compact = N::transportButtons(true, false, true, true);
  ASSERT_EQ(compact.size(), 3u);
  EXPECT_EQ(compact[0].command, "prev");
  EXPECT_EQ(compact[1], (N::TransportButton{"play.fill", "Play", 16, false, std::nullopt, "playpause"}));
  EXPECT_EQ(compact[2].label, "Next track");
  EXPECT_EQ(N::transportSpacing(true), 16);
  EXPECT_EQ(N::transportSpacing(false), 26);
  EXPECT_EQ(N::transportHelp("Shuffle", false, "Spotify"), "Spotify can't be controlled by script");
  EXPECT_EQ(N::transportHelp("Shuffle", true, "Spotify"), "Shuffle");

  SpeakerDevice asleep, lost, ready;
  asleep.status = DeviceStatus::asleep;
  lost.status = DeviceStatus::lost;
  ready.status = DeviceStatus::ready;
  // Only a ready device counts; one that is asleep or lost is still in the list but cannot play.
  EXPECT_FALSE(N::hasSpeakers({asleep, lost}));
  EXPECT_TRUE(N::hasSpeakers({asleep, ready}));
  EXPECT_EQ(N::demoLabel(true), "Playing the demo\u2026");
  EXPECT_EQ(N::demoLabel(false), "Play the demo");
  EXPECT_EQ(N::demoHelp(false), "Connect or switch on a speaker first");
  EXPECT_EQ(N::demoCaption(false), "Connect a speaker to hear the demo");
  EXPECT_EQ(N::demoCaption(true), "Ten seconds \u00B7 hear each speaker in turn");
  // The two calls differ only in the second argument, which blocks the demo when it is true.
  EXPECT_FALSE(N::demoEnabled(false, true, true));
  EXPECT_TRUE(N::demoEnabled(false, false, true));
  // The text is a quarter of the art's side: 160 / 4 = 40.
  EXPECT_EQ(N::artTextSize(160), 40);
  EXPECT_EQ(N::artTextSize(100), 25);
}

TEST(NowPlayingLogic, LevelTarget) {
  // 0.5 is the resting level, returned whatever the three levels are when the first flag is false
  // or the second is true. WaveMotion also starts at 0.5.
  EXPECT_EQ(N::levelTarget(false, false, 0.3, 0.1, 0.1), 0.5);
  EXPECT_EQ(N::levelTarget(true, true, 0.3, 0.1, 0.1), 0.5);
  EXPECT_DOUBLE_EQ(N::levelTarget(true, false, 0.1, 0.2, 0.15), 0.44);
  // A loud input is capped, so the target never passes 1.0 here.
  EXPECT_EQ(N::levelTarget(true, false, 0.9, 0, 0), 1.0);
}

class WaveMotionTest : public ::testing::Test {
 protected:
  // The flag and the variable would outlive the test, so both are cleared before the reset; a
  // later test then starts on live time.
  void TearDown() override {
    SnapshotMode::enabled = false;
    unsetenv("WAVE_T");
    N::WaveMotion::resetSnapshotTForTesting();
  }
  // The flag and the variable are set before the reset, so that the next read of the pinned time
  // is made under the new values.
  void pin(const char* value) {
    SnapshotMode::enabled = true;
    setenv("WAVE_T", value, 1);
    N::WaveMotion::resetSnapshotTForTesting();
  }
};

TEST_F(WaveMotionTest, SnapshotPinsTimeAndPhases) {
  pin("2.5");
  N::WaveMotion a, b;
  const double W = 400, L = 100, Lc = 170;
  a.advance(10, true, W, L, 1);
  EXPECT_EQ(a.t, 2.5);
  // 400 * 0.0425 * 2.5 = 42.5, and 42.5 / 170 gives a phase of 0.25.
  EXPECT_DOUBLE_EQ(a.phase[0], N::frac1(W * 0.0425 * 2.5 / Lc));
  EXPECT_DOUBLE_EQ(a.phase[1], N::frac1(W * 0.05 * 2.5 / Lc));
  EXPECT_EQ(a.level, 0.5);
  EXPECT_FALSE(a.last);
  a.advance(20, true, W, L, 1);
  // A fresh motion with another date, paused and with another target lands on the same picture,
  // since pinned phases depend on the pinned time and not on earlier frames.
  b.advance(99, false, W, L, 0);
  EXPECT_EQ(a.phase, b.phase);
  EXPECT_EQ(a.t, b.t);

  // The whole string must be a number: trailing text, an empty value and a leading space each
  // leave the time unpinned.
  for (const char* bad : {"2.5x", "", " 2.5"}) {
    pin(bad);
    EXPECT_FALSE(N::WaveMotion::snapshotT()) << bad;
  }
  SnapshotMode::enabled = false;
  setenv("WAVE_T", "2.5", 1);
  N::WaveMotion::resetSnapshotTForTesting();
  EXPECT_FALSE(N::WaveMotion::snapshotT());  // only while snapshotting
}

TEST_F(WaveMotionTest, LiveStepsAreBoundedAndLevelEases) {
  N::WaveMotion m;
  m.advance(100, true, 400, 100, 1);  // the first frame only records the date
  EXPECT_EQ(m.t, 0);
  EXPECT_EQ(m.last, 100);
  m.advance(99, true, 400, 100, 1);  // stepped back: dt 0
  EXPECT_EQ(m.t, 0);
  // The backward step above still moved the recorded date to 99, which is why the gap is 5 s here
  // and not 4.
  m.advance(104, true, 400, 100, 1);  // a 5 s gap advances 0.1 s
  EXPECT_DOUBLE_EQ(m.t, 0.1);
  EXPECT_DOUBLE_EQ(m.phase[0], N::frac1(0.1 * 400 * 0.0425 / 170));

  N::WaveMotion rising;
  // Presetting the date makes the next call a real step of 0.05 s instead of a first frame.
  rising.last = 0;
  rising.advance(0.05, true, 400, 100, 1);
  // The level rises with a time constant of 0.15 s, to about 0.642 here, and falls below with 0.6
  // s, to about 0.460, so the wave swells faster than it settles.
  EXPECT_DOUBLE_EQ(rising.level, 0.5 + 0.5 * (1 - std::exp(-0.05 / 0.15)));
  N::WaveMotion falling;
  falling.last = 0;
  falling.advance(0.05, true, 400, 100, 0);
  EXPECT_DOUBLE_EQ(falling.level, 0.5 - 0.5 * (1 - std::exp(-0.05 / 0.6)));

  N::WaveMotion paused;
  paused.last = 0;
  paused.advance(0.05, false, 400, 100, 1);
  EXPECT_EQ(paused.t, 0);
  EXPECT_EQ(paused.level, 0.5);
  // The date moves on during a pause, so the time spent paused is not counted as a step on
  // resuming.
  EXPECT_EQ(paused.last, 0.05);
}

TEST(WaveGeometry, TracksWaveAndKnob) {
  N::WaveMotion still;
  EXPECT_EQ(N::playedFraction(0.4, 1), 0.4);  // a duration ≤ 1 uses the position itself
  EXPECT_EQ(N::playedFraction(3, 0), 1.0);
  EXPECT_EQ(N::playedFraction(-1, 100), 0.0);

  // Position 0: no played track, no wave; the knob's disk starts where the track does, and the
  // remaining track starts 13 right of its centre.
  auto g = N::waveGeometry(428, 34, 0, 1, false, still);
  EXPECT_FALSE(g.played);
  EXPECT_TRUE(g.layers.empty());
  ASSERT_TRUE(g.remaining);
  EXPECT_EQ(g.remaining->from, (N::WavePoint{37, 17}));
  EXPECT_EQ(g.knob, (N::WavePoint{24, 17}));
  // Anywhere on the track the disk (radius 10) stays between its ends, 14 and 414; the played
  // track ends under it.
  for (double frac : {0.0, 0.01, 0.5, 0.99, 1.0}) {
    // At 0.01 the played length is 4, which would put the centre at 18; it is held at 24 so that
    // the disk does not stick out on the left.
    g = N::waveGeometry(428, 34, frac, 1, false, still);
    EXPECT_GE(g.knob.x - 10, 14.0) << frac;
    EXPECT_LE(g.knob.x + 10, 414.0) << frac;
    if (g.played) {
      EXPECT_EQ(g.played->to, g.knob) << frac;
    }
  }

  // L between 0.5 and 8: a played track but no wave.
  g = N::waveGeometry(428, 34, 5.0 / 400, 1, false, still);
  EXPECT_TRUE(g.played);
  EXPECT_TRUE(g.layers.empty());

  // The knob's centre within 13 of the end: no remaining track.
  g = N::waveGeometry(428, 34, 398.0 / 400, 1, false, still);
  EXPECT_FALSE(g.remaining);
  ASSERT_EQ(g.layers.size(), 2u);

  // A flat wave: nothing drawn when amp is down.
  EXPECT_TRUE(N::waveGeometry(428, 34, 0.5, 0.001, false, still).layers.empty());

  // W = 0: only the knob.
  g = N::waveGeometry(20, 34, 0.5, 1, false, still);
  EXPECT_FALSE(g.remaining);
  EXPECT_FALSE(g.played);
  EXPECT_TRUE(g.layers.empty());
  // A width of 20 is used up by the margins of 14 on each side, and the knob then sits at 14
  // without its usual inset of 10.
  EXPECT_EQ(g.knob, (N::WavePoint{14, 17}));
}

TEST(WaveGeometry, HeightsAreCappedAndPathsClosed) {
  N::WaveMotion loud;
  loud.level = 1;
  for (double t : {0.0, 0.7, 1.9, 3.3}) {
    loud.t = t;
    // Time and phases are set by hand, so the shapes are checked at chosen moments without running
    // advance().
    loud.phase = {N::frac1(t * 0.3), N::frac1(t * 0.4)};
    for (bool still : {false, true}) {
      const auto g = N::waveGeometry(428, 34, 0.6, 1, still, loud);
      ASSERT_EQ(g.layers.size(), 2u);
      for (const auto& layer : g.layers) {
        const int n = std::max(8, int(0.6 * 400 / 2));
        // 0.6 * 400 / 2 = 120 steps, so each layer has 123 points, and it begins and ends on the
        // middle line at 17.
        ASSERT_EQ(layer.size(), std::size_t(n + 3));
        EXPECT_EQ(layer.front(), (N::WavePoint{14, 17}));
        EXPECT_EQ(layer.back(), (N::WavePoint{0.6 * 400 + 14, 17}));
        // The smallest y allowed is 2, which is 15 above the middle line; the 1e-9 only absorbs
        // rounding.
        for (const auto& p : layer) EXPECT_GE(p.y, 15.0 - 13.0 - 1e-9);
      }
    }
  }
}

TEST(WaveGeometry, PaletteWrapsHues) {
  // -30 and 330 are the same angle, so both have to give the same colours in either appearance.
  const auto a = N::wavePalette(-30.0), b = N::wavePalette(330.0);
  for (Appearance look : {Appearance::dark, Appearance::light}) {
    EXPECT_EQ(a.accent.resolve(look), b.accent.resolve(look));
    EXPECT_EQ(a.layer0.resolve(look), b.layer0.resolve(look));
  }
  const auto plain = N::wavePalette(std::nullopt);
  // Without a hue the palette uses the ink token at reduced opacity, so it follows the theme.
  EXPECT_EQ(plain.accent.token, &D::ink);
  EXPECT_EQ(plain.accent.opacity, 0.7);
  EXPECT_EQ(plain.layer0.opacity, 0.22);
  EXPECT_EQ(plain.layer1.opacity, 0.36);
  EXPECT_EQ(plain.halo.opacity, 0.5);
  EXPECT_EQ(b.remaining.token, &D::ink);
  EXPECT_EQ(b.layer0.opacity, 0.7);
  EXPECT_EQ(b.layer1.opacity, 0.75);
  // Hue 0: a red accent at the given saturation and brightness.
  const Rgba red = N::wavePalette(0.0).accent.rgb;
  EXPECT_DOUBLE_EQ(red.r, 0.9076);
  // The weaker channel is brightness * (1 - saturation), about 0.2524.
  EXPECT_NEAR(red.g, 0.9076 * (1 - 0.7219039224327899), 1e-12);
}
