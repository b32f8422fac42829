/*
 * Builds the Scenes menu as plain data and later carries out whichever item the user picked.
 * scenesMenu reads the store and gives actionable items a MenuAction, an operation plus the id of
 * a scene or device. perform takes such an action and turns it into a call or a set on the store.
 * Because items hold ids and not references, a menu can stay open while the store changes.
 * scenesHelp picks the tooltip from flags passed in, without reading the store itself.
 */
#include "uilogic/UtilityButtonRules.hpp"

namespace UtilityButtonRules {

// The first match wins: with a held node and a newcomer both waiting, the link budget sentence is
// shown. watchName is dereferenced only after the empty case has returned.
std::string scenesHelp(bool linkHeld, bool newcomers, const std::optional<std::string>& watchName) {
  if (linkHeld) return "A Wi-Fi node is waiting for link budget \u2014 open to use it or leave it out";
  if (newcomers) return "A speaker joined after the scene was set \u2014 open to use it or leave it out";
  if (!watchName) return "Scenes \u2014 save and recall named array layouts";
  return "Scenes \u2014 \u201C" + *watchName + "\u201D is set; speakers that join later wait here";
}

namespace {

MenuItem action(std::string title, MenuAction::Op op, std::string id = {}) {
  MenuItem item;
  item.title = std::move(title);
  item.action = MenuAction{op, std::move(id)};
  return item;
}

MenuItem inert(std::string title) {
  MenuItem item;
  item.kind = MenuItem::Kind::inert;
  item.title = std::move(title);
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}

MenuItem submenu(std::string title, std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = MenuItem::Kind::submenu;
  item.title = std::move(title);
  item.children = std::move(children);
  return item;
}

}  // namespace

std::vector<MenuItem> scenesMenu(const AppStore& store) {
  using Op = MenuAction::Op;
  std::vector<MenuItem> menu;
  const auto& scenes = store.scenes.get();
  const auto& watch = store.sceneWatch.get();
  if (scenes.empty()) menu.push_back(inert("No scenes saved yet"));
  for (const auto& scene : scenes) {
    MenuItem item = action(scene.name, Op::applyScene, scene.id);
    // The mark follows the id, not the name. A set scene without an id marks nothing, even when a
    // saved scene has the same name.
    item.checked = watch && watch->sceneID && *watch->sceneID == scene.id;
    menu.push_back(std::move(item));
  }
  const auto newcomers = store.sceneNewcomers();
  // The heading quotes the set scene's name, so newcomers are listed only while a scene is set;
  // without this test watch would be dereferenced empty.
  if (!newcomers.empty() && watch) {
    menu.push_back(separator());
    menu.push_back(inert("New since \u201C" + watch->name + "\u201D"));
    for (const auto& d : newcomers) {
      menu.push_back(submenu(d.name, {action("Use " + d.name + " in this scene", Op::sceneAdmit, d.id),
                                      action("Leave it out", Op::sceneDismiss, d.id)}));
    }
  }
  const auto held = store.linkHeld();
  // Unlike the newcomers, held nodes need no set scene, so this section can appear alone.
  if (!held.empty()) {
    menu.push_back(separator());
    menu.push_back(inert("Waiting for link budget \u2014 " + store.linkBudgetText()));
    for (const auto& d : held) {
      menu.push_back(submenu(d.name, {action("Use " + d.name + " now", Op::linkAdmit, d.id),
                                      action("Leave it out", Op::linkDismiss, d.id)}));
    }
  }
  menu.push_back(separator());
  menu.push_back(action("Save Current as Scene\u2026", Op::saveScenePrompt));
  if (watch) menu.push_back(action("Forget Set Scene", Op::forgetWatch));
  if (!scenes.empty()) {
    std::vector<MenuItem> deletions;
    for (const auto& scene : scenes) {
      MenuItem item = action(scene.name, Op::deleteScene, scene.id);
      item.destructive = true;
      deletions.push_back(std::move(item));
    }
    menu.push_back(submenu("Delete Scene", std::move(deletions)));
  }
  return menu;
}

void perform(AppStore& store, const MenuAction& a) {
  using Op = MenuAction::Op;
  switch (a.op) {
    // Inert lines, separators and submenu parents keep the default action, so performing one of
    // them changes nothing.
    case Op::none: return;
    case Op::applyScene:
      // The scene as it is stored now (the menu may have been built before a change).
      for (const auto& scene : store.scenes.get()) {
        if (scene.id == a.id) {
          // The copy keeps the argument independent of the stored list while the store applies it.
          const auto copy = scene;
          store.applyScene(copy);
          return;
        }
      }
      // The scene was deleted after the menu was built: nothing is applied.
      return;
    case Op::deleteScene: store.deleteScene(a.id); return;
    case Op::sceneAdmit: store.sceneAdmit(a.id); return;
    case Op::sceneDismiss: store.sceneDismiss(a.id); return;
    case Op::linkAdmit: store.linkAdmit(a.id); return;
    case Op::linkDismiss: store.linkDismiss(a.id); return;
    case Op::saveScenePrompt: store.sceneSavePrompt.set(true); return;
    case Op::forgetWatch: store.sceneWatch.set(std::nullopt); return;
  }
}

}  // namespace UtilityButtonRules
