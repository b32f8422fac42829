#pragma once
// MenuModel: the main window's menus and the tray menu as values of the store's state: titles,
// shortcuts, enabled flags and the items' order. The window binds Qt actions to these items and
// builds them again whenever the store changes; perform() carries out an item's command through a
// MenuTarget (the store in the window, a recorder in tests). No state of its own. Main thread.
#include <optional>
#include <string>
#include <vector>

#include "model/ConsoleMode.hpp"

class AppStore;

namespace MenuModel {

enum class Command {
  none,  // a separator or a plain text line
  about,
  checkForUpdates,
  quit,
  setup,
  listen,
  tune,
  engineer,
  startStop,
  rescan,
  selectAll,
  clearSelection,
  soloSelection,
  muteSelection,
  undo,
  videoMode,
  applyScene,
};

struct Item {
  enum class Kind { action, separator, text };
  Kind kind = Kind::action;
  std::string title;
  // Portable key sequence text ("Ctrl+Return"); empty for none.
  std::string shortcut;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  Command command = Command::none;
  // The scene's index in `scenes` for applyScene.
  int scene = -1;

  bool operator==(const Item&) const = default;
};

struct Menu {
  std::string title;
  std::vector<Item> items;
};

// What the menus read of the store.
struct Facts {
  bool live = false;
  bool canStart = false;  // read while stopped only (false while live)
  // The ids of selectionDevices, in its order; `selected` tells whether anything is selected.
  bool anySelected = false;
  std::vector<std::string> selectionIds;
  bool undoEmpty = true;
  ConsoleMode mode = ConsoleMode::listen;
  bool videoMode = false;
  std::vector<std::string> sceneNames;
  std::string syncRegime;
  std::optional<std::string> lastNotice;
  bool operator==(const Facts&) const = default;
};

Facts facts(const AppStore& store);

// The menu bar: "Quillary", "File", "Edit", "View", "Array".
std::vector<Menu> menuBar(const Facts& f);
// The tray menu, top to bottom.
std::vector<Item> trayMenu(const Facts& f);
// The start item ("Stop Array" while live, else "Start Array") with or without its shortcut.
Item startItem(const Facts& f, bool withShortcut);

// Where the store-facing commands go. about, checkForUpdates and quit are the window's own.
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  virtual void setMode(ConsoleMode mode) = 0;
  virtual void setShowSetup() = 0;
  virtual void startStop() = 0;
  virtual void rescan() = 0;
  virtual void selectAll() = 0;
  virtual void clearSelection() = 0;
  virtual void toggleSolo(const std::string& id) = 0;
  virtual void toggleMute(const std::string& id) = 0;
  virtual void undo() = 0;
  virtual void setVideoMode(bool on) = 0;
  virtual void applyScene(int index) = 0;
};

// The store as a MenuTarget.
class StoreMenuTarget final : public MenuTarget {
 public:
  explicit StoreMenuTarget(AppStore& store) : store_(store) {}
  void setMode(ConsoleMode mode) override;
  void setShowSetup() override;
  void startStop() override;
  void rescan() override;
  void selectAll() override;
  void clearSelection() override;
  void toggleSolo(const std::string& id) override;
  void toggleMute(const std::string& id) override;
  void undo() override;
  void setVideoMode(bool on) override;
  void applyScene(int index) override;

 private:
  AppStore& store_;
};

// Carries out an enabled item's command as the facts stand. A disabled item does nothing; a
// mode item for the mode already shown writes nothing; the solo and mute items toggle each
// selected speaker once, in selection order; the video-mode switch writes the flipped value.
void perform(const Item& item, const Facts& f, MenuTarget& target);

}  // namespace MenuModel
