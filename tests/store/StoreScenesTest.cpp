// Scenes and the scene watch: saving, applying and deleting scenes, their stored form, and the
// watch that holds devices joining after a scene was set.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "LinkStoreFixture.hpp"
#include "platform/Identifiers.hpp"

namespace {

using Codes = AppStore::RoleCodes;
using SceneDef = AppStore::SceneDef;

// Only roles, trims and preset vary between tests. The sound values are fixed, and the apply test
// checks them against DSPParams{0.9, 0.4, 0.3, 0.1, 90, 12, 0.8}, so a change here must be made
// there too.
SceneDef::SceneDevice sceneDevice(Codes roles, std::vector<double> trims = {}, std::string preset = "Music") {
  SceneDef::SceneDevice d;
  d.roles = std::move(roles);
  d.trims = std::move(trims);
  d.preset = std::move(preset);
  d.loud = 0.9;
  d.bass = 0.4;
  d.exciter = 0.3;
  d.bleed = 0.1;
  d.xover = 90;
  d.delay = 12;
  d.center = 0.8;
  return d;
}

// Builds a scene without putting it in a store; tests pass it straight to applyScene. Each call
// makes a new id, so two scenes of the same name stay distinct. The apply test expects the fixed
// master, separation and eqOn values in the store afterwards.
SceneDef scene(const std::string& name, std::map<std::string, SceneDef::SceneDevice> devices) {
  SceneDef s;
  s.id = Identifiers::newUUID();
  s.name = name;
  s.master = 0.5;
  s.separation = 0.25;
  s.eqOn = false;
  s.devices = std::move(devices);
  return s;
}

// The status follows from the channels: connected once the device is routed, ready otherwise. A
// test that needs a lost device sets that status afterwards, or it would be overwritten here.
SpeakerDevice sceneSpeaker(const std::string& id, std::vector<RoleSet> channels) {
  SpeakerDevice d = makeSpeaker(id, std::move(channels));
  d.status = d.isRouted() ? DeviceStatus::connected : DeviceStatus::ready;
  return d;
}

// An absent key gives a JSON null, which differs from a stored empty list. Malformed data makes
// parse throw, which fails the calling test.
nlohmann::json storedJSON(const Settings& settings, const std::string& key) {
  auto data = settings.dataValue(key);
  if (!data) return nullptr;
  return nlohmann::json::parse(data->begin(), data->end());
}

}  // namespace

class StoreScenes : public LinkStoreFixture {};

TEST_F(StoreScenes, SaveTrimsReplacesTheSameNameAndArmsTheWatch) {
  auto store = makeStore();
  // A lost speaker is still listed, so the save below includes it both in the scene's devices and
  // in the watch's members.
  SpeakerDevice lost = sceneSpeaker("usb:lost", {RoleSet{Role::R}});
  lost.status = DeviceStatus::lost;
  setSpeakers(*store, {sceneSpeaker("usb:a", {RoleSet{Role::L, Role::C}, RoleSet{}}), lost});

  // The no-break space is trimmed like the plain space and the tab, so the stored name is exactly
  // "Evening".
  store->saveScene(" \u00a0Evening\t");
  ASSERT_EQ(store->scenes->size(), 1u);
  // A copy, not a reference: the later save under the same name removes this entry, and its id is
  // still needed for comparison.
  const SceneDef first = store->scenes->at(0);
  EXPECT_EQ(first.name, "Evening");
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Scene \u201cEvening\u201d saved."));
  EXPECT_EQ(first.devices.size(), 2u);
  // The first channel was given as L, C and compares as C, L. The unrouted channel keeps an empty
  // slot, so roles and trims both have one entry per channel.
  EXPECT_EQ(first.devices.at("usb:a").roles, (Codes{{"C", "L"}, {}}));
  EXPECT_EQ(first.devices.at("usb:a").trims, (std::vector<double>{0, 0}));
  EXPECT_EQ(first.devices.at("usb:a").preset, "Movie");
  ASSERT_TRUE(store->sceneWatch.get());
  EXPECT_EQ(store->sceneWatch.get()->sceneID, first.id);
  EXPECT_EQ(store->sceneWatch.get()->members, (AppStore::IdSet{"usb:a", "usb:lost"}));

  // Another letter case is another scene; the same name replaces the old one at the end.
  store->saveScene("evening");
  // Changes the list before the second "Evening", so the new watch must take its members from the
  // devices listed now: usb:b comes in and usb:lost drops out.
  setSpeakers(*store, {sceneSpeaker("usb:a", {RoleSet{}, RoleSet{}}), sceneSpeaker("usb:b", {RoleSet{Role::SUB}})});
  store->saveScene("Evening");
  ASSERT_EQ(store->scenes->size(), 2u);
  // The list goes from [Evening, evening] to [evening] when the old entry is removed, then to
  // [evening, Evening] when the new one is appended.
  EXPECT_EQ(store->scenes->at(0).name, "evening");
  EXPECT_EQ(store->scenes->at(1).name, "Evening");
  EXPECT_NE(store->scenes->at(1).id, first.id);
  EXPECT_EQ(store->sceneWatch.get()->sceneID, store->scenes->at(1).id);
  EXPECT_EQ(store->sceneWatch.get()->members, (AppStore::IdSet{"usb:a", "usb:b"}));

  // Blanks only: nothing happens; line breaks are part of the name.
  const auto rows = store->activityLog->size();
  // The ideographic space U+3000 counts as blank too, so nothing is left of the name. The
  // unchanged row count shows that the refusal is not logged either.
  store->saveScene(" \t\u3000");
  EXPECT_EQ(store->scenes->size(), 2u);
  EXPECT_EQ(store->activityLog->size(), rows);
  store->saveScene("Late\n");
  EXPECT_EQ(store->scenes->back().name, "Late\n");
}

TEST_F(StoreScenes, ApplyWritesWhatEachDeviceHasAndCountsMissingOnes) {
  auto store = makeStore();
  SpeakerDevice four = sceneSpeaker("usb:four", {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::RL}, RoleSet{Role::RR}});
  // This trim sits on a channel that the scene below does not describe, so it must survive the
  // apply.
  four.chans[2].trim = -3;
  four.x = 0.1;
  four.userPlaced = true;
  SpeakerDevice two = sceneSpeaker("usb:two", {RoleSet{}, RoleSet{}});
  SpeakerDevice untouched = sceneSpeaker("usb:other", {RoleSet{Role::C}});
  untouched.preset = Preset::night;
  setSpeakers(*store, {four, two, untouched});

  // The entries differ in shape from the devices. usb:four has four channels but two entries, one
  // with an unknown code; usb:two has two channels but four entries. usb:gone is absent without
  // roles and is not counted, while usb:away is absent with a role in one channel, which gives the
  // 1 in the notice.
  SceneDef s = scene("Evening", {{"usb:four", sceneDevice({{"R"}, {"L", "bogus"}}, {1, 2}, "Bogus")},
                                 {"usb:two", sceneDevice({{"C"}, {"SUB"}, {"L"}, {"R"}}, {4, 5, 6, 7}, "Party")},
                                 {"usb:gone", sceneDevice({{}, {}})},
                                 {"usb:away", sceneDevice({{}, {"L"}})}});
  store->applyScene(s);
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Scene \u201cEvening\u201d applied \u2014 1 speaker(s) not connected."));

  const SpeakerDevice& f = listedDevice(*store, "usb:four");
  // Channels 0 and 1 take the scene's roles, with "bogus" dropped. Channels 2 and 3 lie past the
  // end of the scene's entries and keep RL and RR.
  EXPECT_EQ(AppStore::roleCodes(f), (Codes{{"R"}, {"L"}, {"RL"}, {"RR"}}));
  EXPECT_EQ(f.chans[0].trim, 1);
  EXPECT_EQ(f.chans[1].trim, 2);
  EXPECT_EQ(f.chans[2].trim, -3);
  EXPECT_EQ(f.preset, Preset::movie);
  EXPECT_EQ(f.dsp, (DSPParams{0.9, 0.4, 0.3, 0.1, 90, 12, 0.8}));
  // Applying a scene leaves a speaker's position alone.
  EXPECT_EQ(f.x, 0.1);
  const SpeakerDevice& t = listedDevice(*store, "usb:two");
  // The scene's entries for channels 2 and 3 have no channel to go to and are ignored; the first
  // two are applied as they stand.
  EXPECT_EQ(AppStore::roleCodes(t), (Codes{{"C"}, {"SUB"}}));
  EXPECT_EQ(t.chans[1].trim, 5);
  EXPECT_EQ(t.preset, Preset::party);
  // The device began as ready; gaining roles must also move its status to connected.
  EXPECT_EQ(t.status, DeviceStatus::connected);
  // The new roles reach the device's saved record, not just the list in memory.
  EXPECT_EQ(AppStore::roleCodes(restored(t)), (Codes{{"C"}, {"SUB"}}));
  const SpeakerDevice& other = listedDevice(*store, "usb:other");
  EXPECT_EQ(other.chans, untouched.chans);
  EXPECT_EQ(other.preset, untouched.preset);
  EXPECT_EQ(other.dsp, untouched.dsp);

  EXPECT_EQ(store->master.get(), 0.5);
  EXPECT_EQ(store->separation.get(), 0.25);
  EXPECT_FALSE(store->eqOn.get());
  EXPECT_EQ(store->sceneWatch.get()->sceneID, s.id);
  // Members come from the listed devices, not from the scene's map: usb:other is in although the
  // scene does not name it, and the absent usb:gone and usb:away are out.
  EXPECT_EQ(store->sceneWatch.get()->members, (AppStore::IdSet{"usb:four", "usb:two", "usb:other"}));

  // A second apply within 1.5 s shares the undo entry; undo restores the first snapshot.
  EXPECT_EQ(store->undoStack->size(), 1u);
  store->applyScene(scene("Night", {{"usb:two", sceneDevice({{}, {}})}}));
  EXPECT_EQ(store->undoStack->size(), 1u);
  store->undo();
  EXPECT_EQ(AppStore::roleCodes(listedDevice(*store, "usb:four")), (Codes{{"L"}, {"R"}, {"RL"}, {"RR"}}));
}

TEST_F(StoreScenes, ApplyIsRefusedWhileATaskRuns) {
  auto store = makeStore();
  setSpeakers(*store, {sceneSpeaker("usb:a", {RoleSet{}})});
  // The refusal has to come before any change: the checks below find no new roles, no undo entry
  // and no watch.
  store->task.set(TaskKind::cal);
  store->applyScene(scene("Evening", {{"usb:a", sceneDevice({{"L"}})}}));
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Wait for the running task to finish."));
  EXPECT_FALSE(listedDevice(*store, "usb:a").isRouted());
  EXPECT_TRUE(store->undoStack->empty());
  EXPECT_FALSE(store->sceneWatch.get());
}

TEST_F(StoreScenes, ApplyOnALiveArrayRestartsOnlyWhenTheRoutedSetChanges) {
  auto store = liveStore({sceneSpeaker("usb:a", {RoleSet{Role::L}}), sceneSpeaker("usb:b", {RoleSet{Role::R}}),
                          sceneSpeaker("usb:c", {RoleSet{}})});
  // Counts engine calls since the last clearCalls, so each case must clear them first. A matching
  // name adds 1, any other adds 0.
  auto stopsAndStarts = [&] {
    int stops = 0, starts = 0;
    for (const auto& name : engine->callNames()) {
      stops += name == "stop";
      starts += name == "start";
    }
    return std::pair{stops, starts};
  };

  // Same routed set, other roles: the array keeps playing.
  engine->clearCalls();
  // usb:a goes from L to C and usb:b is not named, so the routed set is {usb:a, usb:b} before and
  // after.
  store->applyScene(scene("Same", {{"usb:a", sceneDevice({{"C"}})}}));
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Scene \u201cSame\u201d applied."));
  EXPECT_EQ(stopsAndStarts(), (std::pair{0, 0}));

  // The routed set changes, two absent devices carried roles.
  engine->clearCalls();
  // usb:c gains a role, so the routed set grows from two devices to three and forces a restart.
  // usb:y counts as missing although just one of its channels has a role.
  store->applyScene(scene("Evening", {{"usb:c", sceneDevice({{"SUB"}})},
                                      {"usb:x", sceneDevice({{"L"}})},
                                      {"usb:y", sceneDevice({{}, {"R"}})}}));
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Scene \u201cEvening\u201d applied \u2014 2 speaker(s) not connected; array "
                                       "restarted for the new layout."));
  // The notice above is already set before the loop runs. The calls and the live flag are read
  // once the queued work has finished.
  loop.drain();
  EXPECT_EQ(stopsAndStarts(), (std::pair{1, 1}));
  EXPECT_TRUE(store->live.get());

  // Nothing routed: the array stops.
  engine->clearCalls();
  // All three devices must be named with empty roles, because a device left out of the scene keeps
  // its routing and the array would go on playing.
  store->applyScene(scene("Quiet", {{"usb:a", sceneDevice({{}})},
                                    {"usb:b", sceneDevice({{}})},
                                    {"usb:c", sceneDevice({{}})}}));
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Scene \u201cQuiet\u201d applied; array stopped (nothing routed)."));
  // Read without draining the loop: the stop has taken effect by the time applyScene returns.
  EXPECT_FALSE(store->live.get());
  EXPECT_EQ(stopsAndStarts(), (std::pair{1, 0}));
}

TEST_F(StoreScenes, ApplyWithVideoModeListsTheReparkedDevices) {
  auto store = makeStore();
  SpeakerDevice bt = sceneSpeaker("bt:phones", {RoleSet{}, RoleSet{}});
  bt.name = "Headphones";
  bt.conn = "Bluetooth";
  bt.lat = 34;
  setSpeakers(*store, {bt, sceneSpeaker("usb:a", {RoleSet{}})});
  // Switches the mode on without running its change hook, so the parking seen below comes from
  // applyScene itself.
  store->videoMode.initialise(true);
  store->applyScene(scene("Film", {{"bt:phones", sceneDevice({{"L"}, {"R"}})}, {"usb:a", sceneDevice({{"C"}})}}));
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Scene \u201cFilm\u201d applied; video mode re-parked Headphones."));
  // The scene did give the headphones L and R; the parking that follows takes them away again. The
  // notice names this device and not the wired usb:a.
  EXPECT_FALSE(listedDevice(*store, "bt:phones").isRouted());
}

TEST_F(StoreScenes, ApplyingASceneThatRoutesAHeldNodeEndsItsHold) {
  auto store = makeStore();
  setSpeakers(*store, {sceneSpeaker("net:k", {RoleSet{}, RoleSet{}})});
  // The node waits here with L and R held for it, which differ from the roles in the scene below.
  store->linkHold.set({{"net:k", {{"L"}, {"R"}}}});
  store->applyScene(scene("Kitchen", {{"net:k", sceneDevice({{"L"}, {}})}}));
  EXPECT_TRUE(store->linkHold->empty());
  // The scene's roles win over the held ones: R does not come back from the hold.
  EXPECT_EQ(AppStore::roleCodes(listedDevice(*store, "net:k")), (Codes{{"L"}, {}}));
}

TEST_F(StoreScenes, DeleteRemovesTheWatchOnlyForTheSetScene) {
  auto store = makeStore();
  setSpeakers(*store, {sceneSpeaker("usb:a", {RoleSet{Role::L}})});
  // Each save arms the watch for its own scene, so after these two it belongs to "Two", and
  // deleting "One" must leave it alone.
  store->saveScene("One");
  store->saveScene("Two");
  // Both ids are copied up front, since deleting the first scene shifts the positions in the list.
  const std::string one = store->scenes->at(0).id, two = store->scenes->at(1).id;
  const auto rows = store->activityLog->size();

  store->deleteScene(one);
  EXPECT_EQ(store->scenes->size(), 1u);
  EXPECT_TRUE(store->sceneWatch.get());
  EXPECT_TRUE(settings->contains("scene.watch"));
  store->deleteScene(two);
  EXPECT_TRUE(store->scenes->empty());
  EXPECT_FALSE(store->sceneWatch.get());
  EXPECT_FALSE(settings->contains("scene.watch"));
  // Deleting the last scene stores an empty list and keeps the key, whereas the watch's key is
  // removed altogether.
  EXPECT_EQ(storedJSON(*settings, "scenes"), nlohmann::json::array());
  EXPECT_EQ(store->activityLog->size(), rows);

  // A watch without a scene id stays.
  store->sceneWatch.set(AppStore::SceneWatch{std::nullopt, "Old", {"usb:a"}, {}});
  store->deleteScene(two);
  EXPECT_TRUE(store->sceneWatch.get());
}

TEST_F(StoreScenes, StoredFormAndReadingBack) {
  {
    // Each block ends its store before the next one starts. The blocks share the same settings, so
    // a later store sees what an earlier one wrote.
    auto store = makeStore();
    SpeakerDevice a = sceneSpeaker("usb:a", {RoleSet{Role::R, Role::L}, RoleSet{}});
    a.chans[0].trim = -1.5;
    setSpeakers(*store, {a});
    store->saveScene("Evening");
    const nlohmann::json stored = storedJSON(*settings, "scenes");
    ASSERT_EQ(stored.size(), 1u);
    const std::string id = stored[0]["id"];
    EXPECT_EQ(id, store->scenes->at(0).id);
    EXPECT_TRUE(Identifiers::parseUUID(id));
    // The stored id uses capital hex digits; a lowercase one would fail here.
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(stored[0]["devices"]["usb:a"]["roles"], nlohmann::json::parse(R"([["L","R"],[]])"));
    // Trims are written for every channel, including 0.0 for the unrouted one.
    EXPECT_EQ(stored[0]["devices"]["usb:a"]["trims"], nlohmann::json::parse("[-1.5,0.0]"));
    EXPECT_EQ(storedJSON(*settings, "scene.watch")["members"], nlohmann::json::parse(R"(["usb:a"])"));
    EXPECT_EQ(storedJSON(*settings, "scene.watch")["sceneID"], id);

    // A number that JSON cannot hold: the stored list stays as it was.
    store->master.set(std::nan(""));
    store->saveScene("Broken");
    // Memory and storage part here: the store lists two scenes while the settings still hold one,
    // which is what the next store reads.
    EXPECT_EQ(store->scenes->size(), 2u);
    EXPECT_EQ(storedJSON(*settings, "scenes"), stored);
  }
  {
    auto store = makeStore();
    ASSERT_EQ(store->scenes->size(), 1u);
    EXPECT_EQ(store->scenes->at(0).name, "Evening");
    EXPECT_EQ(store->scenes->at(0).devices.at("usb:a").trims, (std::vector<double>{-1.5, 0}));
    // The watch was stored when the unstorable scene was set.
    ASSERT_TRUE(store->sceneWatch.get());
    EXPECT_EQ(store->sceneWatch.get()->name, "Broken");
    EXPECT_EQ(store->sceneWatch.get()->members, (AppStore::IdSet{"usb:a"}));

    // A watch without a scene id is written without the key and reads back without it.
    store->sceneWatch.set(AppStore::SceneWatch{std::nullopt, "Old", {"usb:a"}, {{"usb:b", {{"L", "C"}, {}}}}});
    EXPECT_FALSE(storedJSON(*settings, "scene.watch").contains("sceneID"));
  }
  {
    auto store = makeStore();
    // The newcomer's roles were set as L, C and read back as C, L; its empty second channel
    // survives the round trip.
    EXPECT_EQ(store->sceneWatch.get(),
              (std::optional<AppStore::SceneWatch>{{std::nullopt, "Old", {"usb:a"}, {{"usb:b", {{"C", "L"}, {}}}}}}));
  }

  // Unreadable data reads as no scenes and no watch, and stays stored.
  const std::string badScenes = R"([{"id":"not-a-uuid","name":"X","master":1,"separation":1,"eqOn":true,"devices":{}}])";
  // Both texts are valid JSON and fail on their content: the scene's id is not a UUID, and members
  // here is a string instead of a list.
  const std::string badWatch = R"({"name":"X","members":"usb:a","newcomers":{}})";
  settings->setData("scenes", AppStore::Bytes(badScenes.begin(), badScenes.end()));
  settings->setData("scene.watch", AppStore::Bytes(badWatch.begin(), badWatch.end()));
  // Made after the data is written, because a store reads its scenes and watch when it is created.
  auto store = makeStore();
  EXPECT_TRUE(store->scenes->empty());
  EXPECT_FALSE(store->sceneWatch.get());
  EXPECT_TRUE(settings->contains("scene.watch"));
}

// Drives the watch through device scans: discovery->devices is what a scan finds, and
// refreshDevices brings the store's list into line with it. A change to the scan has no effect on
// the store until that call.
class StoreSceneWatch : public LinkStoreFixture {
 protected:
  // A store listing the scanned outputs, with a scene "Film" set over them.
  std::shared_ptr<AppStore> filmStore(std::vector<RealOutputDevice> outputs) {
    // The order matters: the scan is filled and read before the save, so these outputs are listed
    // in time to become members. Devices that join after the save are the newcomers.
    discovery->devices = std::move(outputs);
    auto store = makeStore();
    store->refreshDevices();
    store->saveScene("Film");
    return store;
  }
  // A device joins the scan with these roles saved from an earlier session.
  void joins(AppStore& store, const RealOutputDevice& output, std::vector<RoleSet> savedRoles) {
    SpeakerDevice saved = makeSpeaker(output.uid, std::move(savedRoles));
    saved.name = output.name;
    // The record must be saved before the refresh, which restores the roles from it when it lists
    // the device. This overwrites any earlier record for the same uid.
    Persistence::save(saved);
    discovery->devices.push_back(output);
    store.refreshDevices();
  }
  void leaves(AppStore& store, const std::string& uid) {
    // Only the scan entry goes; the saved record stays and applies when the device returns.
    std::erase_if(discovery->devices, [&](const RealOutputDevice& d) { return d.uid == uid; });
    store.refreshDevices();
  }
};

TEST_F(StoreSceneWatch, JoiningDeviceIsHeldAndListedDevicesNeverAre) {
  auto store = filmStore({output("usb:a", "Alpha")});
  joins(*store, output("usb:b", "Living Room Speaker"), {RoleSet{Role::L}, RoleSet{Role::R}});

  const SpeakerDevice& b = listedDevice(*store, "usb:b");
  EXPECT_FALSE(b.isRouted());
  EXPECT_EQ(b.status, DeviceStatus::ready);
  EXPECT_EQ(store->sceneNewcomerIDs(), (AppStore::IdSet{"usb:b"}));
  ASSERT_EQ(store->sceneNewcomers().size(), 1u);
  // The roles are parked in the watch while the listed device is unrouted, so that sceneAdmit can
  // give them back.
  EXPECT_EQ(store->sceneWatch.get()->newcomers.at("usb:b"), (Codes{{"L"}, {"R"}}));
  // The notice shortens the name: "Living Room Speaker" has 19 characters, of which the first 16
  // and an ellipsis are shown.
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Living Room Spea\u2026 joined \u2014 held out of scene "
                                                                "\u201cFilm\u201d. Use the Scenes menu to add it."));
  EXPECT_EQ(AppStore::roleCodes(restored(b)), (Codes{{"L"}, {"R"}}));  // the record keeps its roles

  // A member that leaves and comes back is not held, even unrouted when the scene was set.
  leaves(*store, "usb:a");
  joins(*store, output("usb:a", "Alpha"), {RoleSet{Role::C}, RoleSet{}});
  EXPECT_EQ(AppStore::roleCodes(listedDevice(*store, "usb:a")), (Codes{{"C"}, {}}));
  EXPECT_EQ(store->sceneNewcomerIDs(), (AppStore::IdSet{"usb:b"}));

  // A newcomer that leaves keeps its entry, which is not reported while it is away.
  leaves(*store, "usb:b");
  // The ids are filtered by what is listed now, so an absent newcomer is left out although the
  // watch still holds its roles.
  EXPECT_TRUE(store->sceneNewcomerIDs().empty());
  EXPECT_EQ(store->sceneWatch.get()->newcomers.count("usb:b"), 1u);
}

TEST_F(StoreSceneWatch, AdmitGivesTheHeldRolesBack) {
  auto store = filmStore({output("usb:a", "Alpha")});
  joins(*store, output("usb:b", "Bravo"), {RoleSet{Role::SUB}, RoleSet{}});
  // A device without saved roles is held as a newcomer too, with empty channels.
  joins(*store, output("usb:c", "Charlie"), {RoleSet{}, RoleSet{}});

  store->sceneAdmit("usb:b");
  const SpeakerDevice& b = listedDevice(*store, "usb:b");
  EXPECT_EQ(AppStore::roleCodes(b), (Codes{{"SUB"}, {}}));
  EXPECT_EQ(b.status, DeviceStatus::connected);
  // Admitting moves the device from the newcomers to the members, so a later return is not held.
  EXPECT_TRUE(store->sceneWatch.get()->members.count("usb:b"));
  EXPECT_EQ(store->sceneNewcomerIDs(), (AppStore::IdSet{"usb:c"}));

  // No roles before: the notice, no restart.
  store->live.set(true);
  store->sceneAdmit("usb:c");
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Charlie is in the scene now \u2014 it had no roles "
                                                                "before; assign some to hear it."));
  // The array is marked live, yet no restart is pending: the device brings no roles, so there is
  // nothing to add to the playing array.
  EXPECT_FALSE(store->membershipRestartPending.get());
  EXPECT_TRUE(store->sceneNewcomerIDs().empty());

  // Ids that are not newcomers: nothing.
  const auto watch = store->sceneWatch.get();
  // usb:a is already a member and usb:zzz is unknown; comparing the whole watch shows that neither
  // call changes members or newcomers.
  store->sceneAdmit("usb:a");
  store->sceneAdmit("usb:zzz");
  EXPECT_EQ(store->sceneWatch.get(), watch);
}

TEST_F(StoreSceneWatch, AdmittingANodeTheBudgetCannotCarryMovesItIntoTheLinkHold) {
  auto store = makeStore();
  answerNodes({{"net:kitchen", "Kitchen", "mode=2 ch=2 dup=0"}});
  // The limit is set below the node's need: 0.0 in use plus 1.8 exceeds 1.0, so even an idle link
  // cannot take it.
  NetNode::setLinkBudgetOverride(1.0);
  setSpeakers(*store, {nodeSpeaker("net:kitchen", "Kitchen", {RoleSet{}, RoleSet{}})});
  // The watch is set by hand with the node already a newcomer, so no scan or saved scene is
  // needed.
  store->sceneWatch.set(AppStore::SceneWatch{std::nullopt, "Film", {}, {{"net:kitchen", {{"L"}, {"R"}}}}});
  store->sceneAdmit("net:kitchen");
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Kitchen is waiting: this computer\u2019s Wi-Fi would be full at 0.0 of 1.0 "
                                       "Mbps, and it needs 1.8 Mbps. Free a speaker, or raise the limit in Engineer "
                                       "\u2014 then use it from the Scenes menu."));
  // The roles pass unchanged from the scene's hold to the link's hold. The node counts as a member
  // from now on, but stays unrouted while it waits for room.
  EXPECT_EQ(store->linkHold->at("net:kitchen"), (Codes{{"L"}, {"R"}}));
  EXPECT_FALSE(listedDevice(*store, "net:kitchen").isRouted());
  EXPECT_TRUE(store->sceneWatch.get()->members.count("net:kitchen"));
  EXPECT_EQ(store->linkHeldIDs(), (AppStore::IdSet{"net:kitchen"}));
}

TEST_F(StoreSceneWatch, DismissedNewcomerStaysSilentAndIsNotHeldAgain) {
  auto store = filmStore({output("usb:a", "Alpha")});
  joins(*store, output("usb:b", "Bravo"), {RoleSet{Role::L}});
  // Counted after the join, so only rows added from the dismissal onwards would show up.
  const auto rows = store->activityLog->size();
  store->sceneDismiss("usb:b");
  // Dismissing makes the device a member just as admitting does, but does not give its held roles
  // back.
  EXPECT_FALSE(listedDevice(*store, "usb:b").isRouted());
  EXPECT_TRUE(store->sceneWatch.get()->members.count("usb:b"));
  EXPECT_TRUE(store->sceneNewcomerIDs().empty());
  EXPECT_EQ(store->activityLog->size(), rows);

  leaves(*store, "usb:b");
  // Added to the scan directly and not through joins, which would write a new record over the
  // saved one. The device now returns as a member, so it is neither held nor reported.
  discovery->devices.push_back(output("usb:b", "Bravo"));
  store->refreshDevices();
  EXPECT_TRUE(store->sceneNewcomerIDs().empty());
  EXPECT_EQ(store->activityLog->size(), rows);
}
