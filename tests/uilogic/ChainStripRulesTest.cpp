/*
 * Covers the rules behind the chain strip: which source item appears, how a format mode is split
 * into code and kind, which details are shown, how healthy the network link is and where the
 * moving highlight stands. Most tests are tables whose rows sit on either side of a rule's limit
 * or put two conditions in conflict, so the order in which the rules are applied is pinned too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "uilogic/ChainStripRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace ChainStripRulesTestCases {

using namespace ChainStripRules;
using Health = AppStore::LinkHealth;
using Mic = PermissionProbe::MicAuthorization;

TEST(ChainStripLogic, SourceItemFirstMatchWins) {
  using K = SourceItem::Kind;
  // A missing tap wins over any microphone state. A denied or restricted microphone matters only
  // while stopped: the same denial with live true gives the ordinary chip. For that chip, live
  // alone decides between "system audio" and "waiting".
  struct Case {
    bool tap;
    Mic mic;
    bool live;
    K kind;
    std::string detail;
  } cases[] = {
      {false, Mic::authorized, false, K::tapMissing, ""},
      {false, Mic::denied, true, K::tapMissing, ""},
      {true, Mic::denied, false, K::microphoneOff, ""},
      {true, Mic::restricted, false, K::microphoneOff, ""},
      {true, Mic::denied, true, K::chip, "system audio"},
      {true, Mic::notDetermined, false, K::chip, "waiting"},
      {true, Mic::authorized, true, K::chip, "system audio"},
      {true, Mic::other, false, K::chip, "waiting"},
  };
  for (const auto& c : cases) {
    const SourceItem item = sourceItem(c.tap, c.mic, c.live);
    EXPECT_EQ(item.kind, c.kind) << c.tap << int(c.mic) << c.live;
    EXPECT_EQ(item.detail, c.detail) << c.tap << int(c.mic) << c.live;
  }
  const SourceItem tap = sourceItem(false, Mic::authorized, false);
  EXPECT_EQ(tap.title, "System audio not connected");
  EXPECT_EQ(tap.accessibleName, "System audio not connected. Set up");
  EXPECT_EQ(tap.help, "Open Setup \u2014 the array can't hear what your computer plays until system audio is "
                      "connected");
  const SourceItem mic = sourceItem(true, Mic::denied, false);
  EXPECT_EQ(mic.title, "Microphone access is off");
  EXPECT_EQ(mic.accessibleName, "Microphone access is off. Set up");
  // Even with live true, a missing tap decides the text.
  EXPECT_EQ(sourceDetail(false, true), "system audio not connected");
}

// While the audio system is away its installed tap is away too: the chip says the system is not
// running and no Setup is offered (Setup would install what is installed); the twin below shows
// the offer when the tap is missing with the system running.
TEST(ChainStripLogic, NoSetupOfferWhileTheAudioSystemIsAway) {
  // The fourth argument marks the audio system as away. It must override the missing tap whether
  // or not the array is live, so both values are tried.
  for (bool live : {false, true}) {
    const SourceItem away = sourceItem(false, Mic::authorized, live, true);
    EXPECT_EQ(away.kind, SourceItem::Kind::chip);
    EXPECT_EQ(away.detail, "audio system not running");
    EXPECT_TRUE(away.title.empty());
    const SourceItem missing = sourceItem(false, Mic::authorized, live, false);
    EXPECT_EQ(missing.kind, SourceItem::Kind::tapMissing);
  }
}

TEST(ChainStripLogic, FormatCodeAndKind) {
  // A mode without the word discrete falls back to "2.0", even when empty. Otherwise the code is
  // what remains after the leading word, which may be repeated; "discrete" with nothing after it
  // stays as its own code.
  struct Case {
    std::string mode, code;
    bool discrete;
  } cases[] = {
      {"discrete 7.1.4", "7.1.4", true},
      {"stereo 2.0 \u2192 upmix", "2.0", false},
      {"discrete", "discrete", true},
      {"discrete 5.1", "5.1", true},
      {"discrete discrete 5.1", "5.1", true},
      {"", "2.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatCode(c.mode), c.code) << c.mode;
    EXPECT_EQ(isDiscrete(c.mode), c.discrete) << c.mode;
  }
  EXPECT_EQ(formatKind(true), "Discrete");
  EXPECT_EQ(formatKind(false), "Stereo");
}

TEST(ChainStripLogic, DetailsAndHelps) {
  EXPECT_EQ(formatChipDetail("PCM", " \u00b7 24-bit link", false), "PCM \u00b7 24-bit link");
  EXPECT_EQ(formatChipDetail("PCM", " \u00b7 24-bit link", true), "PCM");
  EXPECT_EQ(roomDetail(false, false, "chip", "compact"), "stopped");
  // Being stopped wins over the compact form, so neither supplied text is used.
  EXPECT_EQ(roomDetail(false, true, "chip", "compact"), "stopped");
  EXPECT_EQ(roomDetail(true, false, "chip", "compact"), "chip");
  EXPECT_EQ(roomDetail(true, true, "chip", "compact"), "compact");
  EXPECT_EQ(roomFullDetail(true, "regime"), std::optional<std::string>("regime"));
  EXPECT_EQ(roomFullDetail(false, "regime"), std::nullopt);
}

TEST(ChainStripLogic, LinkHealth) {
  // Sets only the two recent frame counts and leaves the rest of the telemetry at its defaults.
  auto t = [](int64_t healed, int64_t unhealed) {
    NetNodeTelemetry telemetry;
    telemetry.recentHealedFrames = healed;
    telemetry.recentUnhealedFrames = unhealed;
    return telemetry;
  };
  // The limit is exclusive: 480 unhealed frames are still clean and 481 are wounded. A wounded
  // node outranks a healing one wherever it sits in the list, and a link that is not both live and
  // routed is clean whatever its counters say.
  struct Case {
    bool live, routed;
    std::vector<NetNodeTelemetry> nodes;
    Health health;
  } cases[] = {
      {true, true, {t(0, 480)}, Health::clean},
      {true, true, {t(0, 481)}, Health::wounded},
      {true, true, {t(5, 0), t(0, 481)}, Health::wounded},
      {true, true, {t(5, 0), t(0, 0)}, Health::healing},
      {true, true, {}, Health::clean},
      {false, true, {t(0, 10000)}, Health::clean},
      {true, false, {t(0, 10000)}, Health::clean},
  };
  for (const auto& c : cases) EXPECT_EQ(linkHealth(c.live, c.routed, c.nodes), c.health);

  // The walk stops at the first wounded node.
  std::vector<size_t> copied;
  // This overload fetches nodes by index through the callback, which records each request. Node 1
  // is wounded, so index 2 must never be asked for.
  linkHealth(true, true, 3, [&](size_t i) {
    copied.push_back(i);
    return i == 1 ? t(0, 999) : t(0, 0);
  });
  EXPECT_EQ(copied, (std::vector<size_t>{0, 1}));
}

TEST(ChainStripLogic, HighlightOffsetFollowsThePeriod) {
  const double w = 100;
  struct Case {
    Health health;
    double period;
  } cases[] = {{Health::healing, 1.1}, {Health::clean, 2.6}};
  // At this size t / 1.1 is about 7.5e8, where neighbouring doubles lie some 1.2e-7 apart.
  // Multiplied by the 145 of travel that is about 1.7e-5, more than the 1e-6 tolerance, so the
  // phase has to be derived by the same division and floor as here.
  const double t = 820000000.25;  // a pinned frame time
  for (const auto& c : cases) {
    const double ratio = t / c.period;
    const double phase = ratio - std::floor(ratio);
    EXPECT_NEAR(highlightOffset(w, t, c.health), (w + 45) * phase - 45, 1e-6);
    EXPECT_NEAR(highlightOffset(w, 0, c.health), -45, 1e-9);
    // Half a period is half the travel: 145 * 0.5 - 45 = 27.5 for a width of 100.
    EXPECT_NEAR(highlightOffset(w, c.period / 2, c.health), (w + 45) * 0.5 - 45, 1e-9);
  }
  EXPECT_TRUE(showsHighlight(true, Health::healing, false));
  EXPECT_FALSE(showsHighlight(true, Health::wounded, false));
  EXPECT_FALSE(showsHighlight(false, Health::clean, false));
  EXPECT_FALSE(showsHighlight(true, Health::clean, true));
}

}  // namespace ChainStripRulesTestCases
