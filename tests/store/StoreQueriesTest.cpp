/*
 * Builds small speaker lists and reads back what the store derives from them: short names, counts,
 * role coverage, solo state, audibility and link grades. The device helper makes each speaker;
 * setSpeakers puts a list in place before the queries run, while the grade test hands its devices
 * straight to the store. Audibility also depends on the live flag, which the coverage test
 * switches on partway through.
 */
#include <gtest/gtest.h>

#include "StoreFixture.hpp"

namespace {

using StoreQueries = StoreFixture;

SpeakerDevice device(std::string id, RoleSet roles, bool solo = false, bool muted = false,
                     DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d;
  d.id = id;
  d.name = id;
  d.status = status;
  d.solo = solo;
  d.muted = muted;
  // The roles go on the first channel and the second stays empty, so a device built with an empty
  // set counts as not routed.
  d.chans = {ChannelState{1, roles, 0}, ChannelState{2, {}, 0}};
  return d;
}

}  // namespace

TEST_F(StoreQueries, ShortNameCutsByUserPerceivedCharacters) {
  EXPECT_EQ(AppStore::shortName("Eighteen chars abc"), "Eighteen chars abc");
  // 19 characters are one more than fits: the first 16 stay and the ellipsis makes 17.
  EXPECT_EQ(AppStore::shortName("Nineteen characters"), "Nineteen charact\u2026");
  EXPECT_EQ(AppStore::shortName("Living Room Soundbar Pro"), "Living Room Soun\u2026");
  // 18 accented letters (two code points each) stay whole.
  std::string accented;
  for (int i = 0; i < 18; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(AppStore::shortName(accented), accented);
}

TEST_F(StoreQueries, CountsCoverageAndAudibilityLeaveLostDevicesOut) {
  auto store = makeStore(true);
  setSpeakers(*store, {device("a", {Role::L}), device("b", {Role::R}, false, true),
                       device("lostSolo", {Role::SUB}, true, false, DeviceStatus::lost), device("c", {})});
  EXPECT_EQ(store->routedCount(), 3);
  EXPECT_EQ(store->liveRoutedCount(), 2);
  EXPECT_EQ(store->inArrayCount(), 3);
  EXPECT_FALSE(store->anySolo());  // the soloed device is lost
  EXPECT_EQ(store->roleCoverage(), (RoleSet{Role::L, Role::R, Role::SUB}));
  EXPECT_EQ(store->audibleRoleCoverage(), RoleSet{Role::L});  // every unmuted device not lost
  EXPECT_FALSE(store->isAudible(store->speakers->at(0)));      // not live
  store->live.set(true);
  EXPECT_TRUE(store->isAudible(store->speakers->at(0)));
  EXPECT_FALSE(store->isAudible(store->speakers->at(1)));  // muted
  EXPECT_FALSE(store->isAudible(store->speakers->at(3)));  // not routed

  auto list = store->speakers.get();
  list[1].muted = false;
  list[1].solo = true;
  setSpeakers(*store, list);
  EXPECT_TRUE(store->anySolo());
  // b is now the soloed device, so a's L drops out of the coverage although a is neither muted nor
  // lost.
  EXPECT_EQ(store->audibleRoleCoverage(), RoleSet{Role::R});
  EXPECT_FALSE(store->isAudible(store->speakers->at(0)));  // silenced by the solo
  EXPECT_TRUE(store->isAudible(store->speakers->at(1)));
}

TEST_F(StoreQueries, GradeOfALocalOutputIsItsLinkClassAndANodeIsUnseen) {
  auto store = makeStore(true);
  SpeakerDevice wired = device("usb", {Role::L});
  wired.conn = "USB";
  wired.lat = 5;
  SpeakerDevice bt = device("bt", {Role::R});
  bt.conn = "Bluetooth";
  SpeakerDevice node = device("net:den", {Role::C});
  EXPECT_EQ(store->grade(wired).link, GradeLink::array);
  EXPECT_EQ(store->grade(bt).link, GradeLink::bestEffort);
  EXPECT_EQ(store->grade(node).link, GradeLink::unseen);
  EXPECT_EQ(store->grade(bt), AppStore::grade(AppStore::linkSample(bt)));
}
