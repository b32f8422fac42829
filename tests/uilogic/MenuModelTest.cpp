/*
 * Checks the menu bar and the tray menu as pure functions of a Facts value, and what choosing an
 * item does. Menus are built from the facts, an item is picked by title or position, and perform
 * turns it into calls on a MenuTarget. The target here is a recorder, so a test can compare the
 * exact calls and their order, including the case of no call at all.
 */
#include <gtest/gtest.h>

#include "uilogic/MenuModel.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace MenuModelTestCases {

using namespace MenuModel;

namespace {

// Writes each call down as one string, with its argument in the text, so a single vector
// comparison covers which calls were made, with what, and in which order.
struct Recorder final : MenuTarget {
  std::vector<std::string> calls;
  void setMode(ConsoleMode m) override { calls.push_back("mode " + std::string(toRaw(m))); }
  void setShowSetup() override { calls.push_back("showSetup"); }
  void startStop() override { calls.push_back("startStop"); }
  void rescan() override { calls.push_back("rescan"); }
  void selectAll() override { calls.push_back("selectAll"); }
  void clearSelection() override { calls.push_back("clearSelection"); }
  void toggleSolo(const std::string& id) override { calls.push_back("solo " + id); }
  void toggleMute(const std::string& id) override { calls.push_back("mute " + id); }
  void undo() override { calls.push_back("undo"); }
  void setVideoMode(bool on) override { calls.push_back(on ? "video on" : "video off"); }
  void applyScene(int index) override { calls.push_back("scene " + std::to_string(index)); }
};

// Returns the first item with this title across all menus and throws if there is none, which fails
// the test. The reference points into the given vector, so the menus must outlive it; the tests
// therefore keep the menu bar in a local.
const Item& find(const std::vector<Menu>& menus, const std::string& title) {
  for (const auto& m : menus)
    for (const auto& i : m.items)
      if (i.title == title) return i;
  throw std::runtime_error("no item " + title);
}

// Flattens a menu into one string, with "---" for a separator and a bar after each entry, so that
// order, grouping and titles are compared together. Enabled and checked states do not show and
// need their own checks.
std::string shape(const std::vector<Item>& items) {
  std::string s;
  for (const auto& i : items) s += (i.kind == Item::Kind::separator ? std::string("---") : i.title) + "|";
  return s;
}

}  // namespace

// The menu rules as one table: facts, the item chosen, whether it is enabled, and the calls that
// choosing it makes.
TEST(MenuModel, ItemsEnableAndActAsTheStoreStands) {
  Facts none;  // idle, cannot start, nothing selected, nothing to undo, Listen shown
  Facts two = none;
  two.anySelected = true;
  // The order matters: solo and mute must visit the ids in just this sequence, once each.
  two.selectionIds = {"muted-jbl", "open-mac"};
  // Live with canStart false separates the two conditions: stopping has to stay possible when
  // starting is not.
  Facts live = none;
  live.live = true;
  live.canStart = false;
  Facts ready = none;
  ready.canStart = true;
  Facts undoable = none;
  undoable.undoEmpty = false;
  Facts tune = none;
  tune.mode = ConsoleMode::tune;

  struct Case {
    const char* name;
    Facts facts;
    std::string title;
    bool enabled;
    std::vector<std::string> calls;
  } cases[] = {
      {"no selection: solo off", none, "Solo Selection", false, {}},
      {"no selection: mute off", none, "Mute Selection", false, {}},
      {"two selected: solo each once", two, "Solo Selection", true, {"solo muted-jbl", "solo open-mac"}},
      {"two selected: mute each once", two, "Mute Selection", true, {"mute muted-jbl", "mute open-mac"}},
      {"idle, cannot start", none, "Start Array", false, {}},
      {"idle, can start", ready, "Start Array", true, {"startStop"}},
      {"live, cannot start: stop on", live, "Stop Array", true, {"startStop"}},
      {"listen while listening writes nothing", none, "Listen", true, {}},
      {"tune from listen", none, "Tune", true, {"mode tune"}},
      {"listen from tune", tune, "Listen", true, {"mode listen"}},
      {"undo after the last undo: off", none, "Undo Array Edit", false, {}},
      {"undo with entries", undoable, "Undo Array Edit", true, {"undo"}},
      {"clear selection", two, "Clear Selection", true, {"clearSelection"}},
      {"setup", none, "Setup\u2026", true, {"showSetup"}},
  };
  for (const auto& c : cases) {
    const auto menus = menuBar(c.facts);
    const Item& item = find(menus, c.title);
    EXPECT_EQ(item.enabled, c.enabled) << c.name;
    Recorder r;
    // Disabled items are performed too. Start Array with canStart false and undo with nothing to
    // undo must make no call, so perform itself holds the rule and does not lean on a greyed-out
    // item. Listen while listening is enabled, yet also makes no call.
    perform(item, c.facts, r);
    EXPECT_EQ(r.calls, c.calls) << c.name;
  }
  // The tray's start item follows the same rule, without a shortcut.
  EXPECT_FALSE(trayMenu(none)[0].enabled);
  EXPECT_TRUE(trayMenu(live)[0].enabled);
  EXPECT_EQ(trayMenu(live)[0].shortcut, "");
  const auto liveMenus = menuBar(live);
  EXPECT_EQ(find(liveMenus, "Stop Array").shortcut, "Ctrl+Return");
}

TEST(MenuModel, TrayMenuShape) {
  Facts f;
  // With no scenes, the scene block and its separator are both left out, and an empty notice takes
  // no row.
  EXPECT_EQ(shape(trayMenu(f)), "Start Array|Video Mode|---|Stopped|Quit Quillary|");
  f.lastNotice = "Bar joined";
  EXPECT_EQ(shape(trayMenu(f)), "Start Array|Video Mode|---|Stopped|Bar joined|Quit Quillary|");

  f.live = true;
  f.syncRegime = "locked";
  f.videoMode = true;
  f.sceneNames = {"Movie & TV", "Party"};
  const auto items = trayMenu(f);
  EXPECT_EQ(shape(items), "Stop Array|Video Mode|---|Scene: Movie & TV|Scene: Party|---|Live \u00B7 sync locked|"
                          "Bar joined|Quit Quillary|");
  EXPECT_TRUE(items[1].checkable && items[1].checked);
  // Index 6 counts the separators as items: two controls, a separator, two scenes, a separator,
  // then the status.
  EXPECT_FALSE(items[6].enabled);  // the status line is text

  // Video mode is on in these facts, so choosing the item asks for off. Item 4 is the second scene
  // and passes its zero-based position, 1.
  Recorder r;
  perform(items[1], f, r);
  perform(items[4], f, r);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"video off", "scene 1"}));
}

}  // namespace MenuModelTestCases
