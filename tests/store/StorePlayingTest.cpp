// What a speaker plays now: the engine's rows, the dropped height rows of a source without
// heights, and the role-worded rows with their shares.
#include <gtest/gtest.h>

#include "StoreFixture.hpp"

namespace {

// Checks the rows AppStore::playingNow gives for a speaker, which come from one of two sources.
// The engine's own report is used first, less its height rows when the source has none. If no row
// is left, the speaker's roles are worded to suit the source mode, each with a share of one over
// the number of channels carrying that role. Tests script the report and the mode on the engine
// and compare whole rows, so order, wording and share all count.
class StorePlaying : public StoreFixture {};

using Row = AppStore::PlayingNowRow;

// Takes one RoleSet per channel; muted is set afterwards because makeSpeaker gets no such
// argument.
SpeakerDevice speaker(const std::string& id, std::vector<RoleSet> channels, bool muted = false,
                      DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d = makeSpeaker(id, std::move(channels), DeviceKind::portable, status);
  d.muted = muted;
  return d;
}

}  // namespace

TEST_F(StorePlaying, EngineRowsComeFirstAndLoseTheirHeightsOnlyWithoutHeightsInTheSource) {
  auto store = makeStore();
  auto lost = speaker("lost", {{Role::L}}, false, DeviceStatus::lost);
  auto top = speaker("top", {{Role::TL}, {Role::TR}});
  setSpeakers(*store, {lost, top});
  // The lost speaker has a scripted report, so the empty result below comes from its status and
  // not from a lack of rows.
  engine->script.playingReport["lost"] = {{"L", "film left, direct", "1×"}};
  EXPECT_TRUE(store->playingNow(lost).empty());

  const std::vector<PlayingRow> heights{{"TL", "height left", "1×"}, {"TR", "height right", "1×"}};
  engine->script.playingReport["top"] = heights;
  EXPECT_EQ(store->playingNow(top), (std::vector<Row>{{"TL", "height left", "1×"}, {"TR", "height right", "1×"}}));
  EXPECT_EQ(engine->reportDiscrete, false);

  engine->script.sourceMode = "discrete 7.1.4";
  EXPECT_EQ(store->playingNow(top).size(), 2u);
  EXPECT_EQ(engine->reportDiscrete, true);

  // A 5.1 source drops the height rows; with nothing left the roles are worded.
  engine->script.sourceMode = "discrete 5.1";
  EXPECT_EQ(store->playingNow(top),
            (std::vector<Row>{{"TL", "height ambience", "1×"}, {"TR", "height ambience", "1×"}}));
  // Only TL is dropped. One engine row remains, so the roles aren't worded, and C is shown
  // although this speaker has no such role.
  engine->script.playingReport["top"] = {{"TL", "height left", "1×"}, {"C", "dialogue", "1/2"}};
  EXPECT_EQ(store->playingNow(top), (std::vector<Row>{{"C", "dialogue", "1/2"}}));
}

TEST_F(StorePlaying, RolesAreWordedInDisplayOrderWithSharesOverUnmutedPresentSpeakers) {
  auto store = makeStore();
  // SUB sits on the first channel, yet L is expected first: rows follow the display order, not the
  // channel order.
  auto a = speaker("a", {{Role::SUB}, {Role::L}});
  auto b = speaker("b", {{Role::L}});
  auto muted = speaker("muted", {{Role::L, Role::SUB}}, true);
  auto lost = speaker("lost", {{Role::SUB}}, false, DeviceStatus::lost);
  auto none = speaker("none", {{}, {}});
  setSpeakers(*store, {a, b, muted, lost, none});

  // L is shared by a and b, hence 1/2. SUB counts a alone, because the other two carriers are
  // muted or lost.
  EXPECT_EQ(store->playingNow(a), (std::vector<Row>{{"L", "left side", "1/2"}, {"SUB", "array bass", "1×"}}));
  // A muted speaker counts neither itself nor its channels.
  EXPECT_EQ(store->playingNow(muted), (std::vector<Row>{{"L", "left side", "1/2"}, {"SUB", "array bass", "1×"}}));
  // Two channels without roles give no rows at all.
  EXPECT_TRUE(store->playingNow(none).empty());

  // One channel carrying two roles counts once for each.
  setSpeakers(*store, {a, b, speaker("c", {{Role::L, Role::SUB}})});
  // L is now on a, b and c, giving 1/3; SUB is on a and c, giving 1/2.
  EXPECT_EQ(store->playingNow(a), (std::vector<Row>{{"L", "left side", "1/3"}, {"SUB", "array bass", "1/2"}}));
}

TEST_F(StorePlaying, WordingFollowsTheSource) {
  auto store = makeStore();
  // Roles are listed out of display order on purpose of the comparison, and each appears once, so
  // every share is 1×.
  auto all = speaker("all", {{Role::TR, Role::TL}, {Role::SUB, Role::RR, Role::RL}, {Role::R, Role::C, Role::L}});
  setSpeakers(*store, {all});
  const std::vector<std::string> codes{"L", "C", "R", "RL", "RR", "TL", "TR", "SUB"};
  // The words in each row match codes by index. Height roles stay ambience under 5.1, while 7.1.4
  // also rewords RL and RR.
  const std::pair<const char*, std::vector<std::string>> table[] = {
      {"stereo 2.0 → upmix",
       {"left side", "extracted voice", "right side", "ambience side", "ambience side", "height ambience",
        "height ambience", "array bass"}},
      {"discrete 5.1",
       {"film left, direct", "dialogue channel", "film right, direct", "surround channel", "surround channel",
        "height ambience", "height ambience", "LFE + array bass"}},
      {"discrete 7.1.4",
       {"film left, direct", "dialogue channel", "film right, direct", "surround + heights", "surround + heights",
        "height channels, direct", "height channels, direct", "LFE + array bass"}},
  };
  for (const auto& [mode, words] : table) {
    // The mode changes on the same store without a refresh, so playingNow must read it on each
    // call.
    engine->script.sourceMode = mode;
    std::vector<Row> expected;
    for (std::size_t i = 0; i < codes.size(); ++i) expected.push_back({codes[i], words[i], "1×"});
    EXPECT_EQ(store->playingNow(all), expected) << mode;
  }
}
