// Video mode: parking devices that cannot hold the deadline, restoring them, and the switch.
#include "StoreFixture.hpp"
#include "nodes/list/NodeList.hpp"

namespace {

// In these tests a USB output stays at 12 ms and is parked at 60, while a Bluetooth one is parked
// at 34.
SpeakerDevice output(const std::string& id, const std::string& conn, double lat, std::vector<RoleSet> chans,
                     DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d = makeSpeaker(id, std::move(chans), DeviceKind::portable, status);
  d.conn = conn;
  d.lat = lat;
  return d;
}

}  // namespace

class StoreVideoMode : public StoreFixture {
 protected:
  // The log is newest first, so inserting each text at the front turns it round. The check on
  // notice order depends on this.
  std::vector<std::string> notices(const AppStore& s) {  // oldest first
    std::vector<std::string> out;
    for (const auto& a : s.activityLog.get()) out.insert(out.begin(), a.text);
    return out;
  }
};

TEST_F(StoreVideoMode, NothingToParkStillAppliesAndTheSameValueDoesNothing) {
  auto store = makeStore();
  setSpeakers(*store, {output("usb:1", "USB", 12, {RoleSet{Role::L}})});
  engine->clearCalls();
  store->videoMode.set(true);
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Video mode — no high-latency devices to drop."));
  EXPECT_EQ(settings->boolValue("videoMode"), true);
  // Nothing was parked, yet the engine still has to hear about the new mode.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));

  engine->clearCalls();
  const auto count = store->activityLog->size();
  store->videoMode.set(true);
  EXPECT_TRUE(engine->calls().empty());
  EXPECT_EQ(store->activityLog->size(), count);
}

TEST_F(StoreVideoMode, ParksOnlyRoutedAwakeUnsafeNonZoneDevices) {
  // Nothing in the SpeakerDevice below marks it as a zone; the node registry does, so the entry
  // must exist before video mode is set.
  NetNode::upsert(NetNode::Entry("net:zone", "127.0.0.1", "Zone", quietNodePort(), true), true, false);
  auto store = makeStore();
  setSpeakers(*store, {output("bt:1", "Bluetooth", 34, {RoleSet{Role::R, Role::L}, RoleSet{}}),
                       output("bt:asleep", "Bluetooth", 34, {RoleSet{Role::L}}, DeviceStatus::asleep),
                       output("bt:idle", "Bluetooth", 34, {RoleSet{}}),
                       output("net:zone", "Wi-Fi node", 176, {RoleSet{Role::C}}),
                       output("usb:1", "USB", 12, {RoleSet{Role::C}})});
  store->videoMode.set(true);
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Video mode — dropped bt:1; array re-aligned tight."));
  const auto stash = store->videoStash();
  ASSERT_EQ(stash.size(), 1u);
  // Role codes are kept per channel in a fixed order, so R and L come back as L, R. The empty
  // second channel is kept too, so that positions still match when the roles are restored.
  EXPECT_EQ(stash.at("bt:1"), (AppStore::RoleCodes{{"L", "R"}, {}}));
  EXPECT_FALSE(listedDevice(*store, "bt:1").isRouted());
  EXPECT_TRUE(listedDevice(*store, "net:zone").isRouted());
  EXPECT_EQ(store->grade(listedDevice(*store, "bt:1")).label, "parked · video mode");

  // A node whose debounced lock is known is judged by it.
  setSpeakers(*store, {output("net:pi2", "Wi-Fi node", 176, {RoleSet{Role::L}})});
  // The same node with the same 176 ms is spared while its lock is stable and parked once it
  // isn't, so a known lock outweighs the latency.
  store->lockState["net:pi2"].stable = true;
  EXPECT_TRUE(store->parkHighLatencyDevices(true).empty());
  store->lockState["net:pi2"].stable = false;
  EXPECT_EQ(store->parkHighLatencyDevices(true), std::vector<std::string>{"net:pi2"});
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Video mode parked net:pi2."));
}

TEST_F(StoreVideoMode, ExitRestoresExistingChannelsAndKnownRolesOnlyRestartingALiveArray) {
  auto store = makeStore();
  setSpeakers(*store, {output("usb:1", "USB", 60, {RoleSet{}})});
  // The stash names two channels but usb:1 has one: L is restored, the unknown code NOPE is
  // skipped and the second channel's R has nowhere to go. The entry for gone stays, since that
  // device isn't listed and may come back.
  store->setVideoStash({{"usb:1", {{"L", "NOPE"}, {"R"}}}, {"gone", {{"C"}}}});
  // The switch must already stand on, because setting a value it already has does nothing.
  store->videoMode.initialise(true);
  store->videoMode.set(false);
  EXPECT_EQ(listedDevice(*store, "usb:1").chans[0].roles, RoleSet{Role::L});
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Video mode off — restored usb:1."));
  EXPECT_EQ(store->videoStash().count("gone"), 1u);
  EXPECT_EQ(store->videoStash().count("usb:1"), 0u);

  auto live = liveStore({output("usb:2", "USB", 12, {RoleSet{Role::L}}), output("usb:3", "USB", 60, {RoleSet{}})});
  live->setVideoStash({{"usb:3", {{"R"}}}});
  live->videoMode.initialise(true);
  engine->clearCalls();
  live->videoMode.set(false);
  EXPECT_EQ(live->lastNotice.get(), std::optional<std::string>(
                                        "Video mode off — restored usb:3. Restarting the array to include them…"));
  // The running array was started without usb:3, so it has to stop and start again to include it.
  // The stopped store above only posts its notice.
  EXPECT_EQ(engine->callNames().front(), "stop");
}

TEST_F(StoreVideoMode, ParkingTheLastRoutedDeviceStopsTheArray) {
  auto store = liveStore({output("bt:1", "Bluetooth", 34, {RoleSet{Role::L}})});
  // With its only routed device parked the array has nothing left to play, so it stops instead of
  // re-aligning, and the notice says so.
  store->videoMode.set(true);
  EXPECT_FALSE(store->live.get());
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Video mode dropped every routed device — array stopped."));
}

TEST_F(StoreVideoMode, RefusedDuringATaskSpringsBackUnwritten) {
  auto store = makeStore();
  // A task set by hand is enough for the refusal. The switch goes back to off, the reverting flag
  // must be down again afterwards, and neither the refused value nor the return to off may be
  // written to the settings.
  store->task.set(TaskKind::tun);
  store->videoMode.set(true);
  EXPECT_FALSE(store->videoMode.get());
  EXPECT_FALSE(store->revertingVideoMode.get());
  EXPECT_FALSE(settings->contains("videoMode"));
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Wait for the running task to finish."));
}

TEST_F(StoreVideoMode, WholeHomeNoticeComesBeforeTheParkingNotice) {
  auto store = makeStore();
  store->wholeHome.set(true);
  store->videoMode.set(true);
  EXPECT_FALSE(store->wholeHome.get());
  const auto texts = notices(*store);
  auto wh = std::find(texts.begin(), texts.end(),
                      "Whole-home step off — video mode keeps the array's own timing; zones keep playing, lagging.");
  auto park = std::find(texts.begin(), texts.end(), "Video mode — no high-latency devices to drop.");
  // Both must be found before they are compared: a missing parking notice would be end(), and the
  // order check would still pass.
  ASSERT_NE(wh, texts.end());
  ASSERT_NE(park, texts.end());
  EXPECT_LT(wh, park);
}

TEST_F(StoreVideoMode, ParkedAtQuitIsRestoredByTheFirstRefreshOfTheNextLaunch) {
  RealOutputDevice usb;
  usb.uid = "usb:slow";
  usb.coreAudioID = 7;
  usb.name = "Slow USB";
  usb.channels = 2;
  usb.sampleRate = 48000;
  usb.transport = DeviceTransport::usb;
  usb.latencyMs = 60;
  discovery->devices = {usb};
  {
    // The scope ends the first launch while the device is parked, so its roles survive only in the
    // stored stash.
    auto store = makeStore();
    store->refreshDevices();
    store->setSpeakerRole("usb:slow", Role::L, true);
    ASSERT_TRUE(listedDevice(*store, "usb:slow").isRouted());
    store->videoMode.set(true);
    ASSERT_EQ(store->videoStash().count("usb:slow"), 1u);
    ASSERT_FALSE(listedDevice(*store, "usb:slow").isRouted());
  }
  // Stores the switch as off, so the next launch starts outside video mode with a stash left over.
  // Its first refresh lists the device again and can give the roles back.
  settings->setBool("videoMode", false);
  auto next = makeStore();
  next->refreshDevices();
  EXPECT_TRUE(listedDevice(*next, "usb:slow").isRouted());
  const auto texts = notices(*next);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Restored Slow USB from video-mode parking."), texts.end());
  // The entry is used up, so a later refresh can't restore the same roles over newer choices.
  EXPECT_TRUE(next->videoStash().empty());
}
