/*
 * Turns store state into menu contents, and a chosen item back into a store call. facts() takes a
 * snapshot, menuBar() and trayMenu() build plain items from it, and perform() maps an item's
 * command to one or more MenuTarget calls. StoreMenuTarget forwards those calls to the store.
 * Building reads only the snapshot, so a change in the store shows up only after facts() is taken
 * and the menus are built again. perform() needs facts that match the item, because the mode test,
 * the video flip, the scene bounds and the selected ids come from them.
 */
#include "uilogic/MenuModel.hpp"

#include "store/AppStore.hpp"

namespace MenuModel {

namespace {

Item action(std::string title, Command command, std::string shortcut = {}, bool enabled = true) {
  Item i;
  i.title = std::move(title);
  i.command = command;
  i.shortcut = std::move(shortcut);
  i.enabled = enabled;
  return i;
}

// Disabled and without a command, so perform() ignores it; text() rows work the same way.
Item separator() {
  Item i;
  i.kind = Item::Kind::separator;
  i.enabled = false;
  return i;
}

Item text(std::string title) {
  Item i;
  i.kind = Item::Kind::text;
  i.title = std::move(title);
  i.enabled = false;
  return i;
}

}  // namespace

Facts facts(const AppStore& store) {
  Facts f;
  f.live = store.live.get();
  // Asked only while stopped: a live array's item is Stop, enabled whatever a start would find
  // (the question walks the audio system's devices, and the menus read the facts on every tick).
  f.canStart = !f.live && store.canStart();
  // The raw selection decides whether the solo and mute items are enabled; the ids gathered next
  // decide which speakers they toggle.
  f.anySelected = !store.selected.get().empty();
  for (const auto& d : store.selectionDevices()) f.selectionIds.push_back(d.id);
  f.undoEmpty = store.undoStack.get().empty();
  f.mode = store.mode.get();
  f.videoMode = store.videoMode.get();
  for (const auto& s : store.scenes.get()) f.sceneNames.push_back(s.name);
  // Stays empty while stopped; the tray prints it only when live.
  if (f.live) f.syncRegime = store.syncStatusRegime();
  f.lastNotice = store.lastNotice.get();
  return f;
}

Item startItem(const Facts& f, bool withShortcut) {
  // The live test is needed here because canStart is false while live; without it, Stop Array
  // would be disabled.
  return action(f.live ? "Stop Array" : "Start Array", Command::startStop, withShortcut ? "Ctrl+Return" : "",
                f.live || f.canStart);
}

std::vector<Menu> menuBar(const Facts& f) {
  std::vector<Menu> menus;
  menus.push_back({"Quillary",
                   {action("About Quillary", Command::about), action("Check for Updates\u2026", Command::checkForUpdates),
                    separator(), action("Quit Quillary", Command::quit, "Ctrl+Q")}});
  menus.push_back({"File", {action("Setup\u2026", Command::setup)}});
  menus.push_back({"Edit", {action("Undo Array Edit", Command::undo, "Ctrl+Z", !f.undoEmpty)}});
  menus.push_back({"View",
                   {action("Listen", Command::listen, "Ctrl+1"), action("Tune", Command::tune, "Ctrl+2"),
                    action("Engineer", Command::engineer, "Ctrl+3"), separator()}});
  menus.push_back({"Array",
                   {startItem(f, true), action("Rescan Speakers", Command::rescan, "Ctrl+R"), separator(),
                    action("Select All Speakers", Command::selectAll, "Shift+Ctrl+A"),
                    action("Clear Selection", Command::clearSelection, "Ctrl+."), separator(),
                    action("Solo Selection", Command::soloSelection, "Shift+Ctrl+S", f.anySelected),
                    action("Mute Selection", Command::muteSelection, "Shift+Ctrl+M", f.anySelected)}});
  return menus;
}

std::vector<Item> trayMenu(const Facts& f) {
  std::vector<Item> items;
  items.push_back(startItem(f, false));
  Item video = action("Video Mode", Command::videoMode);
  video.checkable = true;
  // The check mark shows the snapshot's value, and perform() writes its opposite, so both must
  // come from the same facts.
  video.checked = f.videoMode;
  items.push_back(video);
  if (!f.sceneNames.empty()) {
    items.push_back(separator());
    for (size_t i = 0; i < f.sceneNames.size(); ++i) {
      Item scene = action("Scene: " + f.sceneNames[i], Command::applyScene);
      // The item carries the scene's position in the list, not its name, so two scenes with equal
      // names stay distinct. The index is only meaningful for the list it was built from.
      scene.scene = int(i);
      items.push_back(scene);
    }
  }
  items.push_back(separator());
  items.push_back(text(f.live ? "Live \u00B7 sync " + f.syncRegime : "Stopped"));
  if (f.lastNotice) items.push_back(text(*f.lastNotice));
  items.push_back(action("Quit Quillary", Command::quit));
  return items;
}

void perform(const Item& item, const Facts& f, MenuTarget& target) {
  // The enabled flag is tested here as well as shown in the menu, so a caller that passes a
  // disabled item, such as Undo with an empty stack, changes nothing.
  if (item.kind != Item::Kind::action || !item.enabled) return;
  auto mode = [&](ConsoleMode m) {
    if (f.mode != m) target.setMode(m);
  };
  switch (item.command) {
    case Command::listen: return mode(ConsoleMode::listen);
    case Command::tune: return mode(ConsoleMode::tune);
    case Command::engineer: return mode(ConsoleMode::engineer);
    case Command::setup: return target.setShowSetup();
    case Command::startStop: return target.startStop();
    case Command::rescan: return target.rescan();
    case Command::selectAll: return target.selectAll();
    case Command::clearSelection: return target.clearSelection();
    case Command::soloSelection:
      // Each speaker is flipped by itself, so a mixed selection stays mixed: one soloed and one
      // not simply swap. The linked group's chips in ListenPanelLogic behave differently and bring
      // the group to one state.
      for (const auto& id : f.selectionIds) target.toggleSolo(id);
      return;
    case Command::muteSelection:
      for (const auto& id : f.selectionIds) target.toggleMute(id);
      return;
    case Command::undo: return target.undo();
    case Command::videoMode: return target.setVideoMode(!f.videoMode);
    case Command::applyScene:
      // Rejects the default index of -1 and any index past the snapshot's scenes.
      if (item.scene >= 0 && size_t(item.scene) < f.sceneNames.size()) target.applyScene(item.scene);
      return;
    // These return without touching the target; the window handles about, checkForUpdates and quit
    // itself. With no default label, a compiler that checks enum switches can point out a newly
    // added command that has no case.
    case Command::none:
    case Command::about:
    case Command::checkForUpdates:
    case Command::quit: return;
  }
}

void StoreMenuTarget::setMode(ConsoleMode mode) { store_.mode.set(mode); }
void StoreMenuTarget::setShowSetup() { store_.showSetup.set(true); }
void StoreMenuTarget::startStop() { store_.startStop(); }
void StoreMenuTarget::rescan() { store_.rescan(); }
void StoreMenuTarget::selectAll() { store_.selectAll(); }
void StoreMenuTarget::clearSelection() { store_.selected.set({}); }
void StoreMenuTarget::toggleSolo(const std::string& id) { store_.toggleSolo(id); }
void StoreMenuTarget::toggleMute(const std::string& id) { store_.toggleMute(id); }
void StoreMenuTarget::undo() { store_.undo(); }
void StoreMenuTarget::setVideoMode(bool on) { store_.videoMode.set(on); }
void StoreMenuTarget::applyScene(int index) {
  // Takes a local copy, so the scene passed on stays valid even if the store's list changes during
  // the call. The index is checked again because the list may have become shorter since the facts
  // were taken.
  const auto scenes = store_.scenes.get();
  if (index >= 0 && size_t(index) < scenes.size()) store_.applyScene(scenes[size_t(index)]);
}

}  // namespace MenuModel
