/*
 * Checks the scenes button and its menu against a store arranged with scenes, a watch, a newcomer
 * and a node held back for link budget. The rules turn the store into a list of items, and the
 * button row builds a QMenu from them whose actions operate on the store again. A built menu is a
 * snapshot: its titles do not follow later changes, so a test that wants to see a change builds
 * another. The button itself follows the store when the loop drains.
 */
#include <gtest/gtest.h>

#include <QMenu>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitMenu.hpp"
#include "ui/chrome/UtilityButtons.hpp"

namespace U = UtilityButtonRules;
using Op = U::MenuAction::Op;

namespace {

AppStore::SceneDef scene(std::string id, std::string name) {
  AppStore::SceneDef s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

// Separators come out as "---", so one comparison covers both the entries and their grouping.
std::vector<QString> titles(const QMenu& menu) {
  std::vector<QString> out;
  for (QAction* a : menu.actions()) out.push_back(a->isSeparator() ? QString("---") : a->text());
  return out;
}

// Looks at one level only and gives the first exact match, or null. "Leave it out" occurs in two
// submenus, so callers go to the right submenu first; titles with "&" are looked up in doubled
// form.
QAction* find(const QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

}  // namespace

class ScenesMenuTest : public UiFixture {
 protected:
  // Two scenes, a watch on the first with newcomer "n", a link-held node "w".
  void arrange(bool withNewcomerAndHold = true, std::optional<std::string> watchedID = "s1") {
    UiContext& ctx = context();
    (void)ctx;
    auto newcomer = makeSpeaker("n");
    newcomer.name = "Kitchen";
    // The held node has no role yet; it only waits.
    auto wifi = netNode("w", RoleSet{});
    wifi.name = "Porch";
    setSpeakers(*store, {makeSpeaker("a", {{Role::L}}), newcomer, wifi});
    store->scenes.set({scene("s1", "Evening"), scene("s2", "Rock & Roll")});
    AppStore::SceneWatch watch;
    watch.sceneID = watchedID;
    // The watch keeps a name of its own besides the scene's id, so it can still be named when the
    // id is empty.
    watch.name = "Evening";
    watch.members = {"a"};
    // "n" is not among the members and is listed as the newcomer; without the flag it is an
    // ordinary speaker the watch says nothing of.
    if (withNewcomerAndHold) watch.newcomers = {{"n", {{"L"}}}};
    store->sceneWatch.set(watch);
    if (withNewcomerAndHold) store->linkHold.set({{"w", {{"R"}}}});
    drainLoop();
  }
};

TEST_F(ScenesMenuTest, NewcomersAndHeldNodesGiveOneBadgeRuleOneAndBothSectionsInOrder) {
  arrange();
  UtilityButtons row(context());
  EXPECT_TRUE(row.scenesButton()->badgeShown());
  EXPECT_TRUE(row.scenesButton()->isOn());
  // Newcomer and held node are both present, and the tooltip speaks of the held node: that rule
  // goes first.
  EXPECT_EQ(row.scenesButton()->toolTip(),
            "A Wi-Fi node is waiting for link budget \u2014 open to use it or leave it out");
  auto menu = row.buildScenesMenu();
  const auto shown = titles(*menu);
  // QMenu takes a single "&" as the mark of a shortcut letter, so the title carries two.
  const std::vector<QString> expected = {"Evening", "Rock && Roll", "---", "New since \u201CEvening\u201D", "Kitchen", "---",
                                         QString::fromStdString("Waiting for link budget \u2014 " + store->linkBudgetText()),
                                         "Porch", "---", "Save Current as Scene\u2026", "Forget Set Scene", "Delete Scene"};
  EXPECT_EQ(shown, expected);
  EXPECT_TRUE(find(*menu, "Evening")->isChecked());
  EXPECT_FALSE(find(*menu, "Rock && Roll")->isChecked());
  // The section heading is an entry that cannot be chosen.
  EXPECT_FALSE(find(*menu, "New since \u201CEvening\u201D")->isEnabled());
  EXPECT_EQ(titles(*find(*menu, "Kitchen")->menu()), (std::vector<QString>{"Use Kitchen in this scene", "Leave it out"}));
  EXPECT_EQ(titles(*find(*menu, "Porch")->menu()), (std::vector<QString>{"Use Porch now", "Leave it out"}));
  // A scene named with "&" reads so in the list and in "Delete Scene" (the title doubles it).
  EXPECT_EQ(titles(*find(*menu, "Delete Scene")->menu()), (std::vector<QString>{"Evening", "Rock && Roll"}));
}

TEST_F(ScenesMenuTest, EveryItemCarriesItsStoreOperationWithTheRightId) {
  arrange();
  std::vector<U::MenuAction> actions;
  // A std::function, since the lambda calls itself for submenus. An action is noted before its
  // children, which gives the order in which the menu reads.
  std::function<void(const std::vector<U::MenuItem>&)> collect = [&](const std::vector<U::MenuItem>& items) {
    for (const auto& item : items) {
      if (item.kind == U::MenuItem::Kind::action) actions.push_back(item.action);
      collect(item.children);
    }
  };
  collect(U::scenesMenu(*store));
  // Operations that concern no single scene or speaker carry an empty id.
  const std::vector<U::MenuAction> expected = {
      {Op::applyScene, "s1"}, {Op::applyScene, "s2"},     {Op::sceneAdmit, "n"},   {Op::sceneDismiss, "n"},
      {Op::linkAdmit, "w"},   {Op::linkDismiss, "w"},     {Op::saveScenePrompt, ""}, {Op::forgetWatch, ""},
      {Op::deleteScene, "s1"}, {Op::deleteScene, "s2"},
  };
  EXPECT_EQ(actions, expected);

  UtilityButtons row(context());
  // One menu serves the whole sequence. Its entries stay usable while the store changes under
  // them, because each already carries its own id.
  auto menu = row.buildScenesMenu();
  find(*menu, "Save Current as Scene\u2026")->trigger();
  EXPECT_TRUE(store->sceneSavePrompt.get());
  find(*find(*menu, "Kitchen")->menu(), "Leave it out")->trigger();
  drainLoop();
  EXPECT_TRUE(store->sceneNewcomerIDs().empty());
  find(*find(*menu, "Porch")->menu(), "Leave it out")->trigger();
  drainLoop();
  EXPECT_TRUE(store->linkHeldIDs().empty());
  // Checked after both the newcomer and the held node are gone, as either of them is something
  // that waits.
  EXPECT_FALSE(row.scenesButton()->badgeShown());
  find(*menu, "Forget Set Scene")->trigger();
  drainLoop();
  EXPECT_FALSE(store->sceneWatch.get());
  // The button was on because of the watch, so forgetting the watch turns it off.
  EXPECT_FALSE(row.scenesButton()->isOn());
}

TEST_F(ScenesMenuTest, AWatchWithoutASceneChecksNothingButNamesTheWatch) {
  arrange(false, std::nullopt);
  UtilityButtons row(context());
  EXPECT_TRUE(row.scenesButton()->isOn());
  EXPECT_FALSE(row.scenesButton()->badgeShown());
  EXPECT_EQ(row.scenesButton()->toolTip(),
            "Scenes \u2014 \u201CEvening\u201D is set; speakers that join later wait here");
  auto menu = row.buildScenesMenu();
  // Covers the separators and headings too: without a scene id no entry may look chosen.
  for (QAction* a : menu->actions()) EXPECT_FALSE(a->isChecked()) << a->text().toStdString();
}

TEST_F(ScenesMenuTest, DeletingTheWatchedSceneDropsItEverywhere) {
  arrange(false);
  UtilityButtons row(context());
  auto menu = row.buildScenesMenu();
  find(*find(*menu, "Delete Scene")->menu(), "Evening")->trigger();
  drainLoop();
  // The watch goes together with the scene it points to, though only the scene was deleted.
  EXPECT_FALSE(store->sceneWatch.get());
  EXPECT_FALSE(row.scenesButton()->isOn());
  // Built anew, since the first menu still lists the deleted scene.
  auto after = row.buildScenesMenu();
  EXPECT_EQ(find(*after, "Evening"), nullptr);
  EXPECT_EQ(find(*after, "Forget Set Scene"), nullptr);
  EXPECT_EQ(titles(*find(*after, "Delete Scene")->menu()), (std::vector<QString>{"Rock && Roll"}));
}

// The checked scene carries the kit's checkmark and no platform check box; "Delete Scene" lists
// its scenes in the alert red, the rest of the menu keeps the menu's text colour.
TEST_F(ScenesMenuTest, ChecksAreTheKitsMarkAndDeletionsAreRed) {
  arrange(false);
  UtilityButtons row(context());
  auto menu = row.buildScenesMenu();
  QMenu* deletions = find(*menu, "Delete Scene")->menu();
  // The red is taken from the submenu's own palette, so the test holds in a light or a dark
  // scheme.
  const QColor red = alertColour(deletions->palette());
  auto drawn = PaintRecorder::record(*deletions, deletions->sizeHint());
  // Painting turns the doubled "&" back into one, so recorded text is looked up by the plain name.
  for (const QString name : {"Evening", "Rock & Roll"}) {
    const PaintRecord* text = drawn->findText(name);
    ASSERT_NE(text, nullptr) << name.toStdString();
    EXPECT_EQ(text->colour, red) << name.toStdString();
  }

  drawn = PaintRecorder::record(*menu, menu->sizeHint());
  const PaintRecord* save = drawn->findText("Save Current as Scene\u2026");
  ASSERT_NE(save, nullptr);
  // Guards the other direction: a menu painted red throughout would pass the loop above.
  EXPECT_NE(save->colour, red);
  // Marks left of each scene's name: the checkmark (filled in the text colour) for the set scene
  // only, and nothing stroked (no box) for either.
  for (const auto& [name, checked] : {std::pair{QString("Evening"), true}, std::pair{QString("Rock & Roll"), false}}) {
    const PaintRecord* text = drawn->findText(name);
    ASSERT_NE(text, nullptr);
    int marks = 0;
    for (const PaintRecord& r : drawn->records()) {
      // Counts as beside the name if it ends left of the text and its middle lies within the
      // text's height; this keeps marks of neighbouring rows out.
      const bool beside = r.rect.right() < text->rect.left() && r.rect.center().y() > text->rect.top() &&
                          r.rect.center().y() < text->rect.bottom();
      if (!beside) continue;
      EXPECT_NE(r.kind, PaintRecord::Kind::stroke) << name.toStdString();
      if (r.kind == PaintRecord::Kind::fill && r.colour == text->colour) ++marks;
    }
    EXPECT_EQ(marks, checked ? 1 : 0) << name.toStdString();
  }
}

// Nothing is arranged: no scenes and no watch, so neither the forget nor the delete entry appears.
TEST_F(ScenesMenuTest, NoScenesGivesTheInertLineAndSaveOnly) {
  UiContext& ctx = context();
  UtilityButtons row(ctx);
  auto menu = row.buildScenesMenu();
  EXPECT_EQ(titles(*menu), (std::vector<QString>{"No scenes saved yet", "---", "Save Current as Scene\u2026"}));
  EXPECT_FALSE(menu->actions()[0]->isEnabled());
  EXPECT_EQ(row.scenesButton()->toolTip(), "Scenes \u2014 save and recall named array layouts");
}
