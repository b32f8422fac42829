/*
 * Checks the wording of a playback format summary: the chain line with its lossy links and node
 * depths, the format line and the title. Small builders make speakers and node tiers, and each
 * chain case hands chainLine a speaker list with a map from speaker id to tier, then compares the
 * whole string. One test takes that map from the tier state that the NetNode functions share, so
 * it clears the state before and after itself.
 */
#include <gtest/gtest.h>

#include "nodes/link/TierBook.hpp"
#include "uilogic/FormatHeroRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace FormatHeroRulesTestCases {

using namespace FormatHeroRules;

namespace {

// Channel 1 carries the left role when routed and channel 2 has no role, so one channel with a
// role is enough to count as routed. The defaults give a routed, ready speaker; the cases override
// them to get an unrouted or a lost one.
SpeakerDevice heroSpeaker(const std::string& id, const std::string& name, const std::string& conn, bool routed = true,
                      DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d;
  d.id = id;
  d.name = name;
  d.conn = conn;
  d.status = status;
  d.chans = {ChannelState{1, routed ? RoleSet{Role::L} : RoleSet{}}, ChannelState{2, RoleSet{}}};
  return d;
}

// Only the depth flag is set, since the chain line reads it as 24-bit when true and 16-bit when
// false.
NetNode::Tier tier(bool wide) {
  NetNode::Tier t;
  t.wide = wide;
  return t;
}

}  // namespace

TEST(FormatHeroLogic, ChainLine) {
  const auto builtIn = heroSpeaker("b1", "MacBook Speakers", "Built-in");
  const auto usb = heroSpeaker("u1", "Desk", "USB");
  const auto bt = heroSpeaker("bt", "Boom", "Bluetooth");
  const auto air = heroSpeaker("ap", "Kitchen", "AirPlay");
  const auto wideNode = heroSpeaker("net:a", "Den", "Wi-Fi");
  const auto narrowNode = heroSpeaker("net:b", "Porch", "Ethernet");
  const auto untiered = heroSpeaker("net:c", "Attic", "Wi-Fi");
  // "net:c" has no entry, so its cases show that a node without a tier adds no depth: next to
  // "net:b" the line names 16-bit alone, and by itself it has no node part.
  const std::map<std::string, NetNode::Tier> tiers{{"net:a", tier(true)}, {"net:b", tier(false)}};
  struct Case {
    const char* name;
    std::vector<SpeakerDevice> speakers;
    std::string line;
  } cases[] = {
      {"nothing routed", {heroSpeaker("b1", "Laptop", "Built-in", false)},
       "Float32 engine \u00b7 nothing routed \u00b7 speaker DSP downstream"},
      {"built-in and a wide node", {builtIn, usb, wideNode},
       "Float32 engine \u00b7 no lossy codec \u00b7 node 24-bit PCM \u00b7 speaker DSP downstream"},
      {"bluetooth and airplay", {bt, air},
       "Float32 engine \u00b7 lossy Bluetooth link: Boom \u00b7 codec not measured: Kitchen \u00b7 speaker DSP "
       "downstream"},
      {"lost routed speaker left out", {builtIn, heroSpeaker("bt2", "Gone", "Bluetooth", true, DeviceStatus::lost)},
       "Float32 engine \u00b7 no lossy codec \u00b7 speaker DSP downstream"},
      {"only a lost speaker", {heroSpeaker("bt2", "Gone", "Bluetooth", true, DeviceStatus::lost)},
       "Float32 engine \u00b7 nothing routed \u00b7 speaker DSP downstream"},
      {"two depths", {wideNode, narrowNode},
       "Float32 engine \u00b7 no lossy codec \u00b7 nodes 24-bit and 16-bit PCM \u00b7 speaker DSP downstream"},
      {"a node without a tier", {narrowNode, untiered},
       "Float32 engine \u00b7 no lossy codec \u00b7 node 16-bit PCM \u00b7 speaker DSP downstream"},
      {"only an untiered node", {untiered},
       "Float32 engine \u00b7 no lossy codec \u00b7 speaker DSP downstream"},
      {"names joined", {bt, heroSpeaker("bt3", "Mini", "Bluetooth"), air},
       "Float32 engine \u00b7 lossy Bluetooth link: Boom, Mini \u00b7 codec not measured: Kitchen \u00b7 speaker DSP "
       "downstream"},
  };
  // All cases share the one map, so a tier whose speaker is not in the case must not show: the
  // built-in speaker with a lost one gets no node part.
  for (const auto& c : cases) EXPECT_EQ(chainLine(c.speakers, tiers), c.line) << c.name;
}

TEST(FormatHeroLogic, WithheldNodeTierStillCounts) {
  // The card reads every sent tier, a withheld stream's too.
  NetNode::clearSentTiers();
  NetNode::setSentTier("net:w", tier(true));
  NetNode::setWithheld("net:w", true);
  // Withholding takes the tier out of the streaming view but leaves it in the sent one, so the
  // card must be given sentTiers() to keep the node's depth.
  EXPECT_TRUE(NetNode::streamingTiers().empty());
  EXPECT_EQ(chainLine({heroSpeaker("net:w", "Den", "Wi-Fi")}, NetNode::sentTiers()),
            "Float32 engine \u00b7 no lossy codec \u00b7 node 24-bit PCM \u00b7 speaker DSP downstream");
  // The withheld mark and the tier are both taken back, so that later tests in the same process do
  // not meet them.
  NetNode::setWithheld("net:w", false);
  NetNode::clearSentTiers();
}

TEST(FormatHeroLogic, TitleAndFormatLine) {
  // The suffix brings its own separator and is appended as it stands, so an empty one leaves no
  // trailing dot.
  EXPECT_EQ(formatLine("discrete 9.1.6", " \u00b7 24-bit link"), "discrete PCM \u00b7 48 kHz \u00b7 24-bit link");
  EXPECT_EQ(formatLine("stereo 2.0 \u2192 upmix", ""), "stereo PCM \u00b7 48 kHz");
  EXPECT_EQ(title("Song", false), "Song");
  // Without a track title the flag decides the fallback; a real title wins even when the flag is
  // false.
  EXPECT_EQ(title("", true), "System audio");
  EXPECT_EQ(title("", false), "Stopped");
}

}  // namespace FormatHeroRulesTestCases
