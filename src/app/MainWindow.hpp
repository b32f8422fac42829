#pragma once
// MainWindow: the application's one window, titled "Quillary", 1440 x 900 by default, holding the
// root view (at least 1180 x 820), with the menu bar of the menu model and, where the desktop has
// a tray host, the tray icon with its menu. The window manager's title bar stays (the console's
// chrome bar is the first row of the content). Closing the window quits the application through
// the same quit as "Quit Quillary". The actions follow the store: they are re-read on every
// store change. GUI thread.
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/RootView.hpp"
#include "uilogic/MenuModel.hpp"

class QAction;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;

class MainWindow final : public QMainWindow {
 public:
  static constexpr int kDefaultWidth = 1440;
  static constexpr int kDefaultHeight = 900;
  static constexpr int kMinContentWidth = 1180;
  static constexpr int kMinContentHeight = 820;

  MainWindow(UiContext& context, RootView::Services services = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  RootView* rootView() const { return root_; }
  // The menu bar's action with this title (none when there is none).
  QAction* action(const QString& title) const;
  // The tray menu (built also where no tray host exists, so it can be inspected).
  QMenu* trayMenu() const { return trayMenu_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }

  // Shows the window (also when hidden or minimised), raises and activates it.
  void bringForward();
  // What a second copy's activation runs on the main loop: bringForward() while this window lives.
  std::function<void()> activationHook();

  // The About panel's credits as rich text: 11 points in the secondary text colour of the
  // palette given, one paragraph per paragraph of the credits text.
  static QString aboutCredits(const QPalette& palette);
  // The About panel ("About Quillary": the application's icon and the credits), not yet shown.
  static std::unique_ptr<QMessageBox> makeAboutBox(QWidget* parent);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Bound {
    QAction* action;
    size_t menu;
    size_t item;
  };
  void buildMenuBar();
  // On every store change: the menus are made again only when the facts they are made of changed.
  void followStore();
  void refreshMenus(const MenuModel::Facts& facts);
  void rebuildTrayMenu(const MenuModel::Facts& facts);
  void run(const MenuModel::Item& item);
  void showAbout();

  UiContext& context_;
  RootView* root_;
  std::vector<Bound> bound_;
  QMenu* trayMenu_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::vector<MenuModel::Item> trayItems_;
  // The facts the menus show (none: to be read again on the next store change).
  std::optional<MenuModel::Facts> menuFacts_;
};
