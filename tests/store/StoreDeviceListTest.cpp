/*
 * Follows a device through the store's list: found by a scan, merged with its known settings,
 * lost, released, hidden and restored. A scripted discovery decides what each scan returns,
 * refreshDevices merges that into the list, and the test loop's clock drives how long a lost
 * device is kept. The tests read the list, the recorded events, the notices and the settings. The
 * saved record is checked both directly through Persistence and through the store edits that must
 * write it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "DeviceStoreFixture.hpp"
#include "model/Lifecycle.hpp"

namespace {

// Four empty fixtures with the same setup; they only sort the tests into suites.
class StoreDeviceList : public DeviceStoreFixture {};
class StoreFirstScan : public DeviceStoreFixture {};
class StoreHidden : public DeviceStoreFixture {};
class StorePersistence : public DeviceStoreFixture {};

}  // namespace

TEST_F(StoreDeviceList, KnownDevicesKeepTheirSettingsWhileNameConnLatencyAndRateFollowTheScan) {
  discovery->devices = {output("a", "Speaker A", 2, DeviceTransport::usb, 12.5, 44100)};
  auto store = makeStore();
  const SpeakerDevice* a = device(*store, "a");
  ASSERT_TRUE(a);
  // Halves round up: 12.5 gives 13 and 40.5 below gives 41, where rounding to even would give 12
  // and 40.
  EXPECT_EQ(a->lat, 13);
  EXPECT_EQ(a->sr, 44);  // 44.1 rounds to 44
  EXPECT_EQ(a->conn, "USB");
  EXPECT_EQ(a->status, DeviceStatus::ready);
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a"}));

  store->toggleRole("a", 2, Role::R);
  store->setPosition("a", 0.7, 0.2);
  store->speakers.mutate([](std::vector<SpeakerDevice>& list) {
    list[0].chans[1].trim = -2;
    list[0].dsp.bass = 0.3;
    list[0].preset = Preset::night;
  });
  // Taken after the edits, so it holds everything the next scans must preserve.
  SpeakerDevice edited = *device(*store, "a");

  discovery->devices = {output("a", "Renamed", 2, DeviceTransport::airplay, 40.5, 96000)};
  // Repeated scans must give the same result as one; a merge that adds to or resets a setting
  // would show here.
  for (int i = 0; i < 3; ++i) store->refreshDevices();
  a = device(*store, "a");
  EXPECT_EQ(a->name, "Renamed");
  EXPECT_EQ(a->conn, "AirPlay");
  EXPECT_EQ(a->lat, 41);
  EXPECT_EQ(a->sr, 96);
  SpeakerDevice expected = edited;
  expected.name = "Renamed";
  expected.conn = "AirPlay";
  expected.lat = 41;
  expected.sr = 96;
  // Comparing the whole device also catches a change in a field this test does not mention.
  EXPECT_EQ(*a, expected);
}

TEST_F(StoreDeviceList, NewDevicesGetDefaultsSlotsScalesKindsAndAtLeastOneChannel) {
  // The channel count of 0 checks the minimum, and the last name contains words for two kinds.
  discovery->devices = {output("a", "Party Boombox", 0),      output("b", "Living Room Arc", 1),
                        output("c", "MacBook Pro Speakers", 2), output("d", "Kitchen Subwoofer", 3),
                        output("e", "Desk Speaker", 4),         output("f", "Soundbar Sub", 2)};
  auto store = makeStore();
  const auto& list = store->speakers.get();
  ASSERT_EQ(list.size(), 6u);
  // "Soundbar Sub" becomes a woofer, so the word for bass wins over the one for soundbar. "Desk
  // Speaker" names no kind and ends up as mini.
  const DeviceKind kinds[] = {DeviceKind::portable, DeviceKind::soundbar, DeviceKind::laptop,
                              DeviceKind::woofer,   DeviceKind::mini,     DeviceKind::woofer};
  // Each further device is drawn 0.03 smaller until 0.88; the sixth would be 0.85 but stays at
  // that floor.
  const double scales[] = {1.0, 0.97, 0.94, 0.91, 0.88, 0.88};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].kind, kinds[i]) << list[i].name;
    EXPECT_NEAR(list[i].scale, scales[i], 1e-12) << i;
    EXPECT_EQ(list[i].x, StageLayout::position(static_cast<int>(i)).x) << i;
    EXPECT_EQ(list[i].y, StageLayout::position(static_cast<int>(i)).y) << i;
    EXPECT_EQ(list[i].preset, Preset::movie);
    EXPECT_EQ(list[i].dsp, DSPParams{});
  }
  ASSERT_EQ(list[0].chans.size(), 1u);
  EXPECT_EQ(list[0].chans[0].id, 1);
  ASSERT_EQ(list[1].chans.size(), 1u);
  EXPECT_EQ(list[3].chans.size(), 3u);
  EXPECT_EQ(list[3].chans[2].id, 3);
  EXPECT_EQ(store->discoveryEpoch.get(), 1);

  // A new device later takes the first slot nobody stands on.
  discovery->devices.push_back(output("g", "Seventh", 2));
  store->refreshDevices();
  // Six devices hold slots 0 to 5, so the seventh gets 6.
  EXPECT_EQ(device(*store, "g")->x, StageLayout::position(6).x);
  EXPECT_EQ(store->discoveryEpoch.get(), 2);
}

TEST_F(StoreDeviceList, MetersShowTwoToSixChannelsWhileHeard) {
  auto store = makeStore();
  // The engine counts channels from 0, while a device's channel ids start at 1.
  engine->script.channelRms[{"a", 0}] = 0.5;
  engine->script.channelRms[{"a", 1}] = 0.9;
  auto three = makeSpeaker("a", {{Role::L}, {}, {}});
  EXPECT_EQ(store->meters(three), std::vector<double>(3, 0.0));  // not live
  // Eight channels are cut to six bars and a single one is filled up to two, whatever the device
  // has.
  EXPECT_EQ(store->meters(makeSpeaker("a", std::vector<RoleSet>(8, RoleSet{Role::L}))).size(), 6u);
  EXPECT_EQ(store->meters(makeSpeaker("a", {{Role::L}})).size(), 2u);
  store->live.set(true);
  auto levels = store->meters(three);
  ASSERT_EQ(levels.size(), 3u);
  // The bars show more than the raw level: 0.5 reads as 0.8 and 0.9 already fills the bar. The
  // third channel has no scripted level and reads 0.
  EXPECT_NEAR(levels[0], 0.8, 1e-12);
  EXPECT_EQ(levels[1], 1.0);
  EXPECT_EQ(levels[2], 0.0);
  three.muted = true;
  EXPECT_EQ(store->meters(three), std::vector<double>(3, 0.0));
}

TEST_F(StoreDeviceList, ARoutedDeviceThatLeavesIsKeptLostThenReleasedAfterNinetySeconds) {
  discovery->devices = {output("a", "Left One"), output("b", "Right One")};
  auto store = makeStore();
  // Having a role is what earns a device its kept seat. The other device is routed too, so the
  // array is not left without speakers.
  store->toggleRole("a", 1, Role::L);
  store->toggleRole("b", 1, Role::R);
  store->toggleRole("a", 2, Role::C);

  discovery->devices = {output("b", "Right One")};
  store->refreshDevices();
  ASSERT_TRUE(device(*store, "a"));
  EXPECT_EQ(device(*store, "a")->status, DeviceStatus::lost);
  // A lost device moves behind those the scan returned; when it comes back it takes its place in
  // scan order again.
  EXPECT_EQ(store->speakers->back().id, "a");
  auto leave = eventsOfKind("leave");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].uid, "a");
  // The event carries the length of the seat, in seconds, that the lost device still has.
  EXPECT_EQ(leave[0].n, (std::map<std::string, double>{{"seat_s", 90}, {"silent_s", 0}}));
  EXPECT_EQ(leave[0].text, Lifecycle::dropNotice("Left One", false, true, std::nullopt));

  // Back within 90 s with its settings and the back-in-array notice (a wired link).
  loop.advance(30);
  // After 30 of the 90 seconds, so the device is still listed and its roles can be picked up
  // again.
  discovery->devices = {output("a", "Left One"), output("b", "Right One")};
  store->refreshDevices();
  EXPECT_EQ(device(*store, "a")->status, DeviceStatus::connected);
  EXPECT_EQ(device(*store, "a")->chans[0].roles, (RoleSet{Role::L}));
  EXPECT_EQ(store->speakers->front().id, "a");
  auto back = eventsOfKind("toast");
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back().text, "Left One is back in the array.");
  EXPECT_FALSE(back.back().uid);
  EXPECT_TRUE(back.back().n.empty());

  // Gone again: kept until the first refresh more than 90 s later.
  discovery->devices = {output("b", "Right One")};
  store->refreshDevices();
  // The seat is timed from the second loss: 120 s have passed since the first, and the device is
  // still there. Exactly 90 s is not enough; the half second after it is.
  loop.advance(90);
  store->refreshDevices();
  EXPECT_TRUE(device(*store, "a"));
  loop.advance(0.5);
  store->refreshDevices();
  EXPECT_FALSE(device(*store, "a"));
  auto release = eventsOfKind("release");
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].n, (std::map<std::string, double>{{"seat_s", 90}}));
  EXPECT_EQ(release[0].text, Lifecycle::releaseNotice("Left One", 90, true));
  // The entry with the time of loss must go with the device, or it would outlive the seat it
  // belongs to.
  EXPECT_TRUE(store->lostSince->empty());
}

TEST_F(StoreDeviceList, AnUnroutedDeviceLeavesSilentlyAndARoutedBluetoothReturnGetsNoBackNotice) {
  discovery->devices = {output("a", "Quiet"), output("bt", "Boombox", 2, DeviceTransport::bluetooth, 200),
                        output("b", "Other")};
  auto store = makeStore();
  store->toggleRole("bt", 1, Role::L);
  store->toggleRole("b", 1, Role::R);
  discovery->devices = {output("b", "Other")};
  store->refreshDevices();
  // Without a role there is no seat to keep, so the device is gone at the first refresh.
  EXPECT_FALSE(device(*store, "a"));
  EXPECT_EQ(device(*store, "bt")->status, DeviceStatus::lost);
  // Earlier toasts are counted so that only those caused by the return are examined.
  std::size_t toasts = eventsOfKind("toast").size();
  discovery->devices = {output("bt", "Boombox", 2, DeviceTransport::bluetooth, 200), output("b", "Other")};
  store->refreshDevices();
  EXPECT_EQ(device(*store, "bt")->status, DeviceStatus::connected);
  auto after = eventsOfKind("toast");
  for (std::size_t i = toasts; i < after.size(); ++i) EXPECT_EQ(after[i].text.find("is back in the array"), std::string::npos);
  // Its latency changed notice instead (a returning routed device without an array link).
  ASSERT_GT(after.size(), toasts);
  EXPECT_EQ(after.back().text, "Boombox reconnected — its latency changed; sync tracking will re-lock it.");
}

TEST_F(StoreDeviceList, ReleasingTheLastRoutedDeviceWhileLiveStopsTheArray) {
  discovery->devices = {output("a", "Only")};
  discovery->tapIsPresent = true;
  auto store = makeStore();
  store->toggleRole("a", 1, Role::L);
  store->startStop();
  // The start finishes on the loop, so the queued work has to run before live is read.
  loop.drain();
  ASSERT_TRUE(store->live.get());
  discovery->devices = {};
  store->refreshDevices();
  EXPECT_TRUE(store->live.get());  // lost, still counted as routed
  // One second past the seat. The release removes the last routed device, and an array with
  // nothing to play to must not stay live.
  loop.advance(91);
  store->refreshDevices();
  EXPECT_FALSE(store->live.get());
}

TEST_F(StoreFirstScan, TheFirstScannedDeviceIsSelectedAndTheHookRefreshesAfterwards) {
  discovery->devices = {output("a", "First"), output("b", "Second")};
  auto store = makeStore();
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a"}));
  // Creating the store scans once. A later change reported by discovery triggers a further scan by
  // itself, with no call to refreshDevices.
  EXPECT_EQ(discovery->scanCount(), 1);
  EXPECT_TRUE(store->theaterStarted.get());
  discovery->devices.push_back(output("c", "Third"));
  discovery->fireDevicesChanged();
  EXPECT_EQ(discovery->scanCount(), 2);
  EXPECT_EQ(store->speakers->size(), 3u);

  // With nothing found there is no first device, so the selection stays empty.
  auto empty = std::make_shared<ScriptedDiscovery>();
  auto none = makeStore(false, nullptr, empty);
  EXPECT_TRUE(none->selected->empty());
}

TEST_F(StoreFirstScan, AVanishedSelectedDeviceLeavesTheSelection) {
  discovery->devices = {output("a", "First"), output("b", "Second")};
  auto store = makeStore();
  store->selectAll();
  discovery->devices = {output("b", "Second")};
  store->refreshDevices();
  // The id is dropped from the selection along with the device, while the other selected one
  // stays.
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"b"}));
}

TEST_F(StorePersistence, SaveWritesRolesForRoutedChannelsAndEveryTrim) {
  auto d = makeSpeaker("a", {{Role::SUB, Role::L, Role::C}, {}});
  // The second channel has a trim but no role, which separates the two rules for what is written.
  d.chans[1].trim = -3;
  Persistence::save(d);
  auto data = settings->dataValue("dev:a");
  ASSERT_TRUE(data);
  auto o = nlohmann::json::parse(data->begin(), data->end());
  // Pins the number of fields in the record; a new field has to be added here as well.
  EXPECT_EQ(o.size(), 14u);
  // Roles are written in a fixed order, not the order given, and a channel without roles is left
  // out. Trims are written for both channels.
  EXPECT_EQ(o["rolesV2"], nlohmann::json::parse(R"({"1": ["C", "L", "SUB"]})"));
  EXPECT_EQ(o["trims"], nlohmann::json::parse(R"({"1": 0, "2": -3})"));
  EXPECT_EQ(o["preset"], "Movie");
  EXPECT_EQ(o["userPlaced"], false);

  // Not a finite number: nothing written, the old record still restores.
  auto broken = d;
  broken.dsp.bass = std::nan("");
  // A valid change made along with the NaN. It must not be saved either, because one bad number
  // rejects the whole record.
  broken.chans[0].roles = {Role::R};
  Persistence::save(broken);
  EXPECT_EQ(restored(d).chans[0].roles, (RoleSet{Role::L, Role::C, Role::SUB}));
  broken = d;
  // A trim is checked like the voicing values: infinity keeps the earlier -3 in place.
  broken.chans[1].trim = INFINITY;
  Persistence::save(broken);
  EXPECT_EQ(restored(d).chans[1].trim, -3);
}

TEST_F(StorePersistence, RestoreReadsBothRecordFormsAndFillsWhatIsMissing) {
  // The starting values differ from what a record would bring, so it shows whether a field was
  // replaced or left alone.
  auto shape = makeSpeaker("a", {{Role::R}, {Role::R}, {Role::R}});
  shape.x = 0.3;
  shape.y = 0.4;
  shape.userPlaced = true;
  shape.eqOn = false;
  auto put = [&](const std::string& text) { settings->setData("dev:a", Settings::Bytes(text.begin(), text.end())); };
  auto apply = [&] {
    // Each call starts from a fresh copy, so one record cannot affect the next check.
    SpeakerDevice d = shape;
    Persistence::restore(d);
    return d;
  };
  // The voicing values shared by the good records; the first bad record below is refused without
  // them.
  const std::string voicing = R"("loud": 0.9, "bass": 0.6, "exciter": 0.4, "bleed": 0.1, "xover": 100, "delay": 4)";

  put(R"({"rolesV2": {"1": ["L", "ZZ"], "9": ["C"]}, "trims": {"1": -1.5}, "preset": "Cinema", )" + voicing +
      R"(, "posX": 0.8})");
  SpeakerDevice d = apply();
  // The unknown role "ZZ" is dropped without losing L, and channel 9, which this device lacks, is
  // ignored.
  EXPECT_EQ(d.chans[0].roles, (RoleSet{Role::L}));
  EXPECT_EQ(d.chans[0].trim, -1.5);
  EXPECT_TRUE(d.chans[1].roles.empty());  // missing from the record: no roles, trim 0
  EXPECT_EQ(d.chans[1].trim, 0);
  // An unknown preset name falls back to movie instead of making the record invalid.
  EXPECT_EQ(d.preset, Preset::movie);
  EXPECT_EQ(d.dsp.xover, 100);
  // Missing fields are not treated alike: center becomes 1.0 and userPlaced becomes false,
  // although the device had it set.
  EXPECT_EQ(d.dsp.center, 1.0);
  EXPECT_FALSE(d.userPlaced);
  EXPECT_EQ(d.x, 0.3);  // posX without posY
  EXPECT_FALSE(d.eqOn);

  put(R"({"rolesV2": {}, "trims": {}, "preset": "movie", )" + voicing +
      R"(, "posX": 0.8, "posY": 0.2, "eqOn": true, "center": 0.5, "userPlaced": true})");
  d = apply();
  EXPECT_EQ(d.preset, Preset::movie);
  EXPECT_EQ(d.x, 0.8);
  EXPECT_EQ(d.y, 0.2);
  EXPECT_TRUE(d.eqOn);
  EXPECT_EQ(d.dsp.center, 0.5);

  put(R"({"roles": {"3": "SUB", "1": "X"}, "trims": {"3": 2}, "preset": "Night", )" + voicing + "}");
  d = apply();
  // This form holds a single role per channel as plain text; an unknown one leaves the channel
  // empty.
  EXPECT_EQ(d.chans[2].roles, (RoleSet{Role::SUB}));
  EXPECT_TRUE(d.chans[0].roles.empty());
  EXPECT_EQ(d.chans[2].trim, 2);
  EXPECT_EQ(d.preset, Preset::night);
  EXPECT_EQ(d.x, 0.3);
  EXPECT_TRUE(d.userPlaced);  // the old form leaves it

  // Neither form: unchanged.
  for (const char* bad : {R"({"rolesV2": {}, "trims": {}, "preset": "Music"})", "not json", R"({"rolesV2": {"1": [1]}})"}) {
    put(bad);
    // A refused record changes nothing at all, not even the fields that could be read.
    EXPECT_EQ(apply(), shape) << bad;
  }
}

TEST_F(StorePersistence, EveryEditSavesTheDevice) {
  discovery->devices = {output("a", "A"), output("b", "B")};
  auto store = makeStore();
  auto saved = [&](const std::string& id) {
    SpeakerDevice d = *device(*store, id);
    SpeakerDevice blank = d;
    // Roles, position and delay are overwritten first, so a matching value afterwards can only
    // come from the saved record.
    for (auto& c : blank.chans) c.roles = {};
    blank.x = blank.y = -1;
    blank.dsp.delay = -1;
    Persistence::restore(blank);
    return blank;
  };
  store->toggleRole("a", 1, Role::L);
  EXPECT_EQ(saved("a").chans[0].roles, (RoleSet{Role::L}));
  store->dropRole(Role::R, "a");
  // The dropped role goes to channel 2, since channel 1 already carries L.
  EXPECT_EQ(saved("a").chans[1].roles, (RoleSet{Role::R}));
  store->undo();
  // Undo has to save as well, or the undone role would come back with the next restore.
  EXPECT_TRUE(saved("a").chans[1].roles.empty());
  store->applyArrange(store->arrangeProposal(AppStore::ArrangeLayout::stereo));
  EXPECT_EQ(saved("b").chans[1].roles, (RoleSet{Role::R}));
  store->setPosition("b", 0.9, 0.9);
  EXPECT_EQ(saved("b").x, 0.9);
  EXPECT_TRUE(saved("b").userPlaced);
  store->applyPlacementAlignment();
  EXPECT_EQ(saved("a").dsp.delay, device(*store, "a")->dsp.delay);
  store->excludeDevice("a");
  // Filled with roles on purpose: they vanish only if hiding the device saved a record without
  // any.
  SpeakerDevice hidden = makeSpeaker("a", {{Role::C}, {Role::C}});
  Persistence::restore(hidden);
  EXPECT_TRUE(hidden.chans[0].roles.empty());
}

TEST_F(StoreHidden, HidingAndRestoringADevice) {
  discovery->devices = {output("a", "Living Room Soundbar Pro")};
  discovery->tapIsPresent = true;
  auto store = makeStore();
  // A running task blocks hiding: the device stays, no undo step is made, and only a notice
  // explains it.
  store->task.set(TaskKind::cal);
  store->excludeDevice("a");
  EXPECT_EQ(store->lastNotice.get(), "Wait for the running task to finish.");
  EXPECT_TRUE(device(*store, "a"));
  EXPECT_TRUE(store->undoStack->empty());
  store->task.set(std::nullopt);

  store->toggleRole("a", 1, Role::L);
  store->startStop();
  loop.drain();
  ASSERT_TRUE(store->live.get());
  store->excludeDevice("a");
  // This was the only routed device, so hiding it has to stop the array too.
  EXPECT_FALSE(store->live.get());
  EXPECT_FALSE(device(*store, "a"));
  EXPECT_TRUE(store->selected->empty());
  // The notice cuts the name to 16 characters and an ellipsis, while the stored name stays
  // complete for later display.
  EXPECT_EQ(store->lastNotice.get(), "Living Room Soun… removed from the array — restore it from the Hidden menu.");
  EXPECT_EQ(store->excludedNames.get(), (AppStore::NameMap{{"a", "Living Room Soundbar Pro"}}));
  EXPECT_EQ(settings->stringArrayForKey("excludedDevices"), (std::vector<std::string>{"a"}));

  // Still scanned, never listed; both lists survive a new store.
  store->refreshDevices();
  EXPECT_FALSE(device(*store, "a"));
  // A second store on the same settings stands for a restart.
  auto again = makeStore();
  EXPECT_EQ(again->excludedDevices.get(), (AppStore::IdSet{"a"}));
  EXPECT_EQ(again->excludedNames.get(), (AppStore::NameMap{{"a", "Living Room Soundbar Pro"}}));
  EXPECT_FALSE(device(*again, "a"));

  store->restoreDevice("a");
  EXPECT_EQ(store->lastNotice.get(), "Restored — it will appear if connected.");
  ASSERT_TRUE(device(*store, "a"));
  // Restoring scans at once, so the device is back without a separate refresh, but its roles were
  // cleared when it was hidden.
  EXPECT_FALSE(device(*store, "a")->isRouted());
  EXPECT_TRUE(store->excludedNames->empty());
  // An empty list is written; the key itself is not removed.
  EXPECT_EQ(settings->stringArrayForKey("excludedDevices"), std::vector<std::string>{});
}

TEST_F(StoreHidden, RestoringADisconnectedDeviceOnlyUnhidesIt) {
  discovery->devices = {output("a", "A"), output("b", "B")};
  auto store = makeStore();
  store->excludeDevice("a");
  // Gone from the scan before it is restored, so there is nothing to list yet. Removing the hidden
  // mark must still work, and the next scan that finds the device adds it.
  discovery->devices = {output("b", "B")};
  store->restoreDevice("a");
  EXPECT_FALSE(device(*store, "a"));
  EXPECT_TRUE(store->excludedDevices->empty());
  discovery->devices = {output("a", "A"), output("b", "B")};
  store->refreshDevices();
  EXPECT_TRUE(device(*store, "a"));
}
