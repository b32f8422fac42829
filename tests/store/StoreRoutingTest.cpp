/*
 * Drives the store's routing edits, its undo stack and its speaker selection, and checks the
 * effects on the device list, the notices and the recorded engine calls. An accepted edit changes
 * roles and status, pushes applyLive and then apply to the engine, and leaves an undo entry; a
 * live array left without roles is stopped after that push. Engine calls are cleared just before
 * the step under test, so that the expected list holds that step alone. Time and deferred work run
 * on the fixture's loop, which the tests advance or drain themselves.
 */
#include <gtest/gtest.h>

#include "StoreFixture.hpp"

namespace {

class StoreRouting : public StoreFixture {
 protected:
  // The channel here is an index from 0, while toggleRole takes channel numbers from 1: what
  // toggleRole("a", 1, ...) changes is read at index 0. An id that is not listed gives an empty
  // set, and an index past the last channel throws.
  static RoleSet rolesAt(const AppStore& store, const std::string& id, std::size_t channel) {
    for (const auto& d : store.speakers.get()) {
      if (d.id == id) return d.chans.at(channel).roles;
    }
    return {};
  }
  static const SpeakerDevice& device(const AppStore& store, const std::string& id) { return listedDevice(store, id); }
};
// Undo and selection tests use the same helpers and differ from the routing tests in suite name
// alone.
class StoreUndo : public StoreRouting {};
class StoreSelection : public StoreRouting {};

}  // namespace

TEST_F(StoreRouting, AToggleFlipsOneRoleRecomputesStatusPlacesAndPushesAtOnce) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}, {Role::R}})});
  engine->clearCalls();
  store->toggleRole("a", 1, Role::L);
  EXPECT_EQ(rolesAt(*store, "a", 0), (RoleSet{Role::L}));
  EXPECT_EQ(device(*store, "a").status, DeviceStatus::connected);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));
  // Placed from its roles {L, R}: centre front.
  EXPECT_EQ(device(*store, "a").x, 0.5);
  EXPECT_EQ(device(*store, "a").y, 0.34);

  // Takes L and then R off again. With the last role gone the status falls back from connected to
  // ready.
  store->toggleRole("a", 1, Role::L);
  store->toggleRole("a", 2, Role::R);
  EXPECT_EQ(device(*store, "a").status, DeviceStatus::ready);

  // Unknown device or channel: nothing, not even an undo entry.
  std::size_t entries = store->undoStack->size();
  store->toggleRole("a", 9, Role::L);
  store->toggleRole("zz", 1, Role::L);
  EXPECT_EQ(store->undoStack->size(), entries);
}

TEST_F(StoreRouting, EditsAreRefusedDuringATaskWithoutAnEntry) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}, {}})});
  store->task.set(TaskKind::cal);
  store->toggleRole("a", 1, Role::L);
  EXPECT_EQ(store->lastNotice.get(), "Routing is locked while a measurement runs.");
  store->dropRole(Role::L, "a");
  EXPECT_EQ(store->lastNotice.get(), "Wait for the running task to finish.");
  // Making a proposal is allowed during a task; applying it is what gets refused.
  store->applyArrange(store->arrangeProposal(AppStore::ArrangeLayout::stereo));
  EXPECT_EQ(store->lastNotice.get(), "Routing is locked while a measurement runs.");
  EXPECT_TRUE(store->undoStack->empty());
  EXPECT_TRUE(rolesAt(*store, "a", 0).empty());

  // Solo and mute are not routing: they go through.
  engine->clearCalls();
  store->toggleMute("a");
  store->toggleSolo("a");
  EXPECT_TRUE(device(*store, "a").muted);
  EXPECT_TRUE(device(*store, "a").solo);
  // Mute and solo each push on their own, hence the pair of calls twice.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply", "applyLive", "apply"}));
  EXPECT_TRUE(store->undoStack->empty());
}

TEST_F(StoreRouting, SetSpeakerRoleTogglesOnlyChannelsNotInTheWantedState) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{Role::C}, {}, {Role::C}})});
  // Channels 1 and 3 already carry C. Toggling all three would take it away there, so just channel
  // 2 is flipped, and the whole edit makes one undo entry.
  store->setSpeakerRole("a", Role::C, true);
  EXPECT_EQ(rolesAt(*store, "a", 1), (RoleSet{Role::C}));
  EXPECT_EQ(store->undoStack->size(), 1u);

  setSpeakers(*store, {makeSpeaker("b", {{Role::C}, {Role::C}})});
  store->undoStack.set({});
  // The tag is cleared with the stack, so that a new push could not be folded into the earlier
  // edit and go unnoticed.
  store->lastUndoTag.set("");
  engine->clearCalls();
  store->setSpeakerRole("b", Role::C, true);
  EXPECT_TRUE(store->undoStack->empty());
  EXPECT_TRUE(engine->calls().empty());
  store->setSpeakerRole("b", Role::C, false);
  EXPECT_TRUE(rolesAt(*store, "b", 0).empty());
  EXPECT_TRUE(rolesAt(*store, "b", 1).empty());
}

TEST_F(StoreRouting, DropsPutLeftAndRightOnTheirChannelsAndPushAtOnce) {
  auto store = makeStore();
  auto placed = makeSpeaker("two", {{}, {}});
  placed.x = 0.3;
  placed.y = 0.6;
  setSpeakers(*store, {makeSpeaker("one", {{}}), placed, makeSpeaker("none", {})});
  engine->clearCalls();
  // A device with a single channel takes R on that channel, as it has no second one.
  store->dropRole(Role::R, "one");
  EXPECT_EQ(rolesAt(*store, "one", 0), (RoleSet{Role::R}));
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));

  store->dropRole(Role::R, "two");
  // With two channels R goes to the second and leaves the first free, which is where the SUB
  // dropped next lands.
  EXPECT_TRUE(rolesAt(*store, "two", 0).empty());
  EXPECT_EQ(rolesAt(*store, "two", 1), (RoleSet{Role::R}));
  store->dropRole(Role::SUB, "two");
  EXPECT_EQ(rolesAt(*store, "two", 0), (RoleSet{Role::SUB}));
  store->dropRole(Role::R, "two");  // already there: stays, nothing removed
  EXPECT_EQ(rolesAt(*store, "two", 1), (RoleSet{Role::R}));
  EXPECT_EQ(device(*store, "two").status, DeviceStatus::connected);
  // A drop does not re-place the stage.
  EXPECT_EQ(device(*store, "two").x, 0.3);
  EXPECT_EQ(device(*store, "two").y, 0.6);

  // A device without channels has nowhere to put the role, so the drop is ignored and leaves no
  // undo entry.
  std::size_t entries = store->undoStack->size();
  store->dropRole(Role::L, "none");
  EXPECT_EQ(store->undoStack->size(), entries);
}

TEST_F(StoreRouting, RemovingTheLastRoleOfALiveArrayStopsIt) {
  auto store = liveStore({makeSpeaker("a", {{Role::L}})});
  engine->clearCalls();
  store->toggleRole("a", 1, Role::L);
  EXPECT_FALSE(store->live.get());
  // The emptied routing is pushed first and the engine stopped after it.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply", "stop"}));
}

TEST_F(StoreRouting, RoutingEditsReleaseHoldsAdmitSceneNewcomersAndWarnInVideoMode) {
  auto store = makeStore();
  auto bt = makeSpeaker("bt", {{}, {}});
  bt.name = "Bluetooth Boombox Pro";
  bt.conn = "Bluetooth";
  bt.lat = 200;
  auto wired = makeSpeaker("wired", {{}});
  wired.conn = "USB";
  wired.lat = 5;
  setSpeakers(*store, {bt, wired});
  store->linkHold.set({{"bt", {{"L"}, {}}}});
  // bt is both held by its link and a newcomer to the scene. One routing edit by hand settles
  // both: the hold is released, and bt moves from the newcomers to the members.
  store->sceneWatch.set(AppStore::SceneWatch{std::nullopt, "Film", {"wired"}, {{"bt", {{"L"}}}}});
  store->toggleRole("bt", 1, Role::L);
  EXPECT_TRUE(store->linkHold->empty());
  EXPECT_TRUE(store->sceneWatch.get()->newcomers.empty());
  EXPECT_EQ(store->sceneWatch.get()->members, (AppStore::IdSet{"bt", "wired"}));

  store->videoMode.set(true);
  // Counted after video mode is on, so that a notice caused by the wired edit would show as a new
  // row.
  std::size_t notices = store->activityLog->size();
  store->toggleRole("wired", 1, Role::R);  // a wired output keeps its array link: no notice
  EXPECT_EQ(store->activityLog->size(), notices);
  store->toggleRole("bt", 2, Role::R);
  EXPECT_EQ(store->lastNotice.get(), "Bluetooth Boombo… re-joins with its full latency — video mode no longer covers it.");
}

TEST_F(StoreRouting, CoverageWarningsFollowTheirOrder) {
  auto store = makeStore();
  EXPECT_FALSE(store->coverageWarning());
  setSpeakers(*store, {makeSpeaker("a", {{}})});
  EXPECT_FALSE(store->coverageWarning());  // nothing routed

  // The checks run from the widest problem to the narrowest: no front pair, half a front pair, SUB
  // on speakers that cannot play it, SUB on a slow link. The first that applies is the one
  // reported.
  setSpeakers(*store, {makeSpeaker("a", {{Role::C}})});
  EXPECT_EQ(store->coverageWarning(), "No front left or front right routed — the array has no stereo field.");
  setSpeakers(*store, {makeSpeaker("a", {{Role::R}})});
  EXPECT_EQ(store->coverageWarning(), "Only one of front left / front right is routed — the image will pull to one side.");

  auto laptop = makeSpeaker("mac", {{}, {}}, DeviceKind::laptop);
  laptop.name = "MacBook Pro Speaker";  // 19 characters
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {Role::R}}), laptop});
  store->toggleRole("mac", 1, Role::SUB);
  EXPECT_EQ(store->coverageWarning(),
            "Bass (SUB) on MacBook Pro Spea… sends the low band to speakers that physically can't play it — and "
            "high-passes its mains. Untick SUB there.");

  auto bt = makeSpeaker("bt", {{Role::SUB}});
  bt.conn = "Bluetooth";
  auto builtin = makeSpeaker("Desk", {{Role::SUB}}, DeviceKind::mini, DeviceStatus::lost);
  builtin.conn = "Built-in";
  // bt comes earlier in the list, yet Desk is named, because the check for unsuitable speakers
  // runs before the one for slow links. Desk is lost and is warned about all the same.
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {Role::R}}), bt, builtin});
  EXPECT_EQ(store->coverageWarning(),
            "Bass (SUB) on Desk sends the low band to speakers that physically can't play it — and high-passes its "
            "mains. Untick SUB there.");
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {Role::R}}), bt});
  EXPECT_EQ(store->coverageWarning(), "SUB rides bt's high-latency link — the bass handoff will smear. Prefer a wired woofer.");
  auto slow = makeSpeaker("slow", {{Role::SUB}});
  // The limit lies just above 40: a latency of 41 draws the warning and 40 does not.
  slow.lat = 41;
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {Role::R}}), slow});
  EXPECT_TRUE(store->coverageWarning()->starts_with("SUB rides slow's"));
  slow.lat = 40;
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}, {Role::R}}), slow});
  EXPECT_FALSE(store->coverageWarning());
}

TEST_F(StoreUndo, SameTagEditsInASlidingWindowShareOneEntry) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}, {}})});
  // Five edits a second apart span 4 seconds, longer than the window itself, and still share one
  // entry, because each edit starts the window again. A gap of 2 seconds is enough to end it.
  for (int i = 0; i < 5; ++i) {
    store->toggleRole("a", 1, Role::L);
    loop.advance(1.0);
  }
  EXPECT_EQ(store->undoStack->size(), 1u);
  loop.advance(1.0);  // 2 s after the fifth
  store->toggleRole("a", 1, Role::L);
  EXPECT_EQ(store->undoStack->size(), 2u);

  // Another tag between two toggles splits them.
  store->pushUndo("trim:a:1");
  store->toggleRole("a", 1, Role::L);
  // The trim entry is the third. The toggle after it follows the previous toggle without any
  // delay, but the tag in between differs, so it becomes the fourth.
  EXPECT_EQ(store->undoStack->size(), 4u);
}

TEST_F(StoreUndo, TheStackKeepsTwentyAndAnUndoRestoresRoutingVoicingAndPlace) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}, {}})});
  // Each tag differs from the one before, so none of the 21 pushes are merged and the limit of 20
  // is what cuts the stack.
  for (int i = 0; i < 21; ++i) store->pushUndo("tag" + std::to_string(i));
  EXPECT_EQ(store->undoStack->size(), 20u);

  store->undoStack.set({});
  auto before = makeSpeaker("a", {{Role::L}, {}});
  before.dsp.delay = 3;
  before.x = 0.3;
  before.y = 0.4;
  before.userPlaced = true;
  before.muted = true;
  setSpeakers(*store, {before, makeSpeaker("b", {{Role::R}})});
  // The entry records the state at the moment of the push, so it has to be made before the list is
  // changed.
  store->pushUndo("preset");
  auto after = makeSpeaker("a", {{}, {Role::C}});
  after.name = "Renamed";
  after.status = DeviceStatus::connected;
  // The list now differs from the entry in both directions: b has left and c has joined. The undo
  // restores a, which is in both, and leaves c listed.
  setSpeakers(*store, {after, makeSpeaker("c", {{Role::R}})});
  engine->clearCalls();
  store->undo();
  const SpeakerDevice& a = device(*store, "a");
  EXPECT_EQ(a.chans, before.chans);
  EXPECT_EQ(a.dsp.delay, 3);
  EXPECT_EQ(a.x, 0.3);
  EXPECT_TRUE(a.userPlaced);
  EXPECT_TRUE(a.muted);
  EXPECT_EQ(a.name, "Renamed");                   // not part of an undo
  EXPECT_EQ(a.status, DeviceStatus::connected);  // recomputed
  EXPECT_EQ(store->speakers->size(), 2u);        // b is not brought back
  EXPECT_EQ(store->lastUndoTag.get(), "");
  EXPECT_EQ(store->lastNotice.get(), "Undone.");
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));

  // The stack is empty by now, and an undo with nothing to take back adds no notice.
  std::size_t notices = store->activityLog->size();
  store->undo();
  EXPECT_EQ(store->activityLog->size(), notices);
}

TEST_F(StoreUndo, AnUndoThatLeavesNothingRoutedStopsALiveArray) {
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("a", {{}})});
  // This edit's entry holds the state with no role at all. The array is started after it, so
  // undoing the edit takes the last role from a live array.
  store->toggleRole("a", 1, Role::L);
  discovery->tapIsPresent = true;
  store->startStop();
  loop.drain();
  ASSERT_TRUE(store->live.get());
  engine->clearCalls();
  store->undo();
  EXPECT_FALSE(store->live.get());
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply", "stop"}));
}

TEST_F(StoreSelection, ClicksSelectLinkAndClear) {
  auto store = makeStore();
  EXPECT_EQ(store->selectionHint(), "No output devices found");
  setSpeakers(*store, {makeSpeaker("a", {}, DeviceKind::mini, DeviceStatus::asleep),
                       makeSpeaker("net:b", {}, DeviceKind::mini, DeviceStatus::asleep), makeSpeaker("c")});
  EXPECT_EQ(store->selectionHint(), "Click a speaker to tune it");

  store->tapDevice("a", false);
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a"}));
  // Selecting a sleeping local speaker makes it ready, whereas the node net:b below stays asleep
  // when it is clicked.
  EXPECT_EQ(device(*store, "a").status, DeviceStatus::ready);
  EXPECT_EQ(store->selectionHint(), "1 selected — Ctrl-click others to link them");
  // A plain click on the sole selected speaker clears the selection.
  store->tapDevice("a", false);
  EXPECT_TRUE(store->selected->empty());

  store->tapDevice("net:b", false);
  EXPECT_EQ(device(*store, "net:b").status, DeviceStatus::asleep);
  // The second argument stands for the linking click: it adds a speaker to the selection or, if it
  // is already in, takes it out, as net:b shows further down.
  store->tapDevice("c", true);
  store->tapDevice("a", true);
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a", "c", "net:b"}));
  EXPECT_EQ(store->selectionHint(), "3 linked");
  store->mode.set(ConsoleMode::tune);
  EXPECT_EQ(store->selectionHint(), "3 linked — edits apply to all");
  store->tapDevice("net:b", true);
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a", "c"}));
  // With two speakers linked, a plain click on one of them narrows the selection to it and does
  // not clear it.
  store->tapDevice("a", false);
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a"}));
  store->tapDevice("zz", false);
  EXPECT_EQ(store->selected.get(), (AppStore::IdSet{"a"}));

  store->selectAll();
  // The selection may still hold an id that is no longer listed. It is skipped when the devices
  // are looked up, so callers get two devices for three ids.
  store->selected.set({"c", "gone", "a"});
  auto devices = store->selectionDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, "a");
  EXPECT_EQ(devices[1].id, "c");
}
