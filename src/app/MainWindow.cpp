/*
 * Builds the main window with its menu bar, tray icon and About box, and keeps both menus in step
 * with the store. A store change reaches followStore(), which reads the menu facts and touches the
 * menus only if these differ from the last ones shown. Menu bar actions are made once and updated
 * in place through bound_, while the tray menu is cleared and filled again. Clicks from both menus
 * end in run(), which handles the application's own commands and passes the others to the menu
 * model.
 */
#include "app/MainWindow.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QSystemTrayIcon>

#include "appservices/UpdateController.hpp"
#include "model/Maker.hpp"
#include "platform/MainLoop.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/bridge/WindowPresence.hpp"

namespace {

QIcon trayIconImage() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  Symbols::draw(p, "hifispeaker.2.fill", QPointF(32, 32), 56, FontWeight::regular, QColor(Qt::white));
  // Painting must end before the pixmap is copied into the icon, because the painter still holds
  // it.
  p.end();
  return QIcon(pixmap);
}

// The menus' texts come from the model; scene names and notices are outside text.
QString actionTitle(const MenuModel::Item& item) { return menuTitle(q(item.title)); }

// Safe to repeat on a live action: setChecked() emits toggled but not triggered, so a refresh does
// not run the command.
void bindItem(QAction* action, const MenuModel::Item& item) {
  action->setText(actionTitle(item));
  action->setEnabled(item.enabled);
  action->setCheckable(item.checkable);
  if (item.checkable) action->setChecked(item.checked);
}

}  // namespace

MainWindow::MainWindow(UiContext& context, RootView::Services services, QWidget* parent)
    : QMainWindow(parent), context_(context) {
  setWindowTitle(QStringLiteral("Quillary"));
  root_ = new RootView(context_, std::move(services));
  root_->setMinimumSize(kMinContentWidth, kMinContentHeight);
  setCentralWidget(root_);
  resize(kDefaultWidth, kDefaultHeight);
  buildMenuBar();

  // Must exist before followStore() below, which clears and fills it even when there is no tray
  // host.
  trayMenu_ = new QMenu(this);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(trayIconImage(), this);
    tray_->setToolTip(QStringLiteral("Quillary"));
    tray_->setContextMenu(trayMenu_);
    tray_->show();
  }
  // menuFacts_ is still empty here, so this first call always fills the tray menu when there is a
  // store.
  followStore();
  // Hidden, minimised or covered, the window's frame clocks and meter redraws pause.
  WindowPresence::shared().follow(this);
  if (context_.storeSignal) {
    connect(context_.storeSignal, &StoreSignal::changed, this, [this] { followStore(); });
  }
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenuBar() {
  // Without a store there are no facts to build from, and the menu bar stays empty.
  if (!context_.store) return;
  const auto menus = MenuModel::menuBar(MenuModel::facts(*context_.store));
  for (size_t m = 0; m < menus.size(); ++m) {
    QMenu* menu = menuBar()->addMenu(q(menus[m].title));
    // i counts separators too. With an action, a separator and an action, the last is item 2, and
    // bound_ must keep that number to find it again in the model.
    for (size_t i = 0; i < menus[m].items.size(); ++i) {
      const auto& item = menus[m].items[i];
      if (item.kind == MenuModel::Item::Kind::separator) {
        menu->addSeparator();
        continue;
      }
      QAction* action = menu->addAction(actionTitle(item));
      if (!item.shortcut.empty()) {
        action->setShortcut(QKeySequence(q(item.shortcut)));
        action->setShortcutContext(Qt::ApplicationShortcut);
      }
      if (item.command == MenuModel::Command::quit) action->setMenuRole(QAction::QuitRole);
      if (item.command == MenuModel::Command::about) action->setMenuRole(QAction::AboutRole);
      bindItem(action, item);
      // Captures the position, not the item, and reads the model again on a click, so the command
      // runs with the current facts. This needs menuBar() to keep the same layout whatever the
      // facts are.
      connect(action, &QAction::triggered, this, [this, m, i] {
        if (!context_.store) return;
        const auto now = MenuModel::menuBar(MenuModel::facts(*context_.store));
        run(now[m].items[i]);
      });
      bound_.push_back({action, m, i});
    }
  }
}

void MainWindow::followStore() {
  if (!context_.store) return;
  // The store changes on every meter tick; the menus are a function of these facts alone.
  MenuModel::Facts facts = MenuModel::facts(*context_.store);
  // Skipping equal facts keeps the frequent store changes from rewriting the actions each time.
  if (menuFacts_ && *menuFacts_ == facts) return;
  refreshMenus(facts);
  rebuildTrayMenu(facts);
  // Moved only now, since both calls above read facts by reference.
  menuFacts_ = std::move(facts);
}

void MainWindow::refreshMenus(const MenuModel::Facts& facts) {
  const auto menus = MenuModel::menuBar(facts);
  // Positions are used unchecked, so the model must still have each menu and item that was there
  // when the bar was built.
  for (const Bound& b : bound_) bindItem(b.action, menus[b.menu].items[b.item]);
}

void MainWindow::rebuildTrayMenu(const MenuModel::Facts& facts) {
  auto items = MenuModel::trayMenu(facts);
  // Facts can change without altering the tray's items; the menu is then left alone.
  if (items == trayItems_) return;
  trayItems_ = std::move(items);
  // Also deletes the old actions the menu owns, and their connections with them.
  trayMenu_->clear();
  for (size_t i = 0; i < trayItems_.size(); ++i) {
    const auto& item = trayItems_[i];
    if (item.kind == MenuModel::Item::Kind::separator) {
      trayMenu_->addSeparator();
      continue;
    }
    QAction* action = trayMenu_->addAction(actionTitle(item));
    bindItem(action, item);
    if (item.kind == MenuModel::Item::Kind::action) {
      // Captures a copy of the item, because trayItems_ is replaced on the next rebuild.
      connect(action, &QAction::triggered, this, [this, item] { run(item); });
    }
  }
}

// Looks only at menu bar actions and returns the first match. The title must equal the text now
// shown, which can change with the facts.
QAction* MainWindow::action(const QString& title) const {
  for (const Bound& b : bound_) {
    if (b.action->text() == title) return b.action;
  }
  return nullptr;
}

// About, the update check and quit work without a store; the other commands do nothing when there
// is none.
void MainWindow::run(const MenuModel::Item& item) {
  using C = MenuModel::Command;
  switch (item.command) {
    case C::about: return showAbout();
    case C::checkForUpdates:
      // A check with alerts, as its own task on the main loop: the menu returns at once.
      MainLoop::main().post([] { UpdateController::shared()->menuCheck(); });
      return;
    case C::quit: QCoreApplication::quit(); return;
    default: break;
  }
  if (!context_.store) return;
  MenuModel::StoreMenuTarget target(*context_.store);
  MenuModel::perform(item, MenuModel::facts(*context_.store), target);
}

QString MainWindow::aboutCredits(const QPalette& palette) {
  const QColor secondary = palette.color(QPalette::PlaceholderText);
  const QStringList paragraphs = q(Maker::aboutCredits).split(QStringLiteral("\n\n"));
  QString html;
  for (const QString& paragraph : paragraphs) {
    // Escaping shows "<" and "&" in the credits as plain characters. Both values go into one arg()
    // call, so a "%1" inside a paragraph is not replaced.
    html += QStringLiteral("<p style=\"font-size:11pt; color:%1;\">%2</p>")
                .arg(secondary.name(), paragraph.toHtmlEscaped());
  }
  return html;
}

std::unique_ptr<QMessageBox> MainWindow::makeAboutBox(QWidget* parent) {
  // As the standard About box: the window's icon, the text as rich text, one OK button.
  auto box = std::make_unique<QMessageBox>(parent);
  box->setWindowTitle(QStringLiteral("About Quillary"));
  box->setTextFormat(Qt::RichText);
  box->setText(aboutCredits(parent ? parent->palette() : QApplication::palette()));
  const QIcon icon = parent ? parent->windowIcon() : QApplication::windowIcon();
  // With no icon set, the box is left without a picture.
  if (!icon.isNull()) box->setIconPixmap(icon.pixmap(QSize(64, 64)));
  box->setDefaultButton(box->addButton(QMessageBox::Ok));
  return box;
}

// exec() runs its own event loop until the box is closed; the temporary pointer keeps the box
// alive until then and deletes it afterwards.
void MainWindow::showAbout() { makeAboutBox(this)->exec(); }

void MainWindow::bringForward() {
  // Clears only the minimised flag, so a maximised window comes back maximised.
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

std::function<void()> MainWindow::activationHook() {
  // The guarded pointer turns null when the window is destroyed, so a hook called after that does
  // nothing.
  QPointer<MainWindow> self(this);
  return [self] {
    if (self) self->bringForward();
  };
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The base class goes first, as it may refuse the close; the application quits only if the event
  // is still accepted.
  QMainWindow::closeEvent(event);
  // The same quit as "Quit Quillary": the tray icon does not keep the process alive.
  if (event->isAccepted()) QCoreApplication::quit();
}
