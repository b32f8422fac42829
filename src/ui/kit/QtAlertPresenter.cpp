/*
 * Turns an alert into a modal message box, runs it and translates the clicked button back into its
 * index in the alert. makeBox() records the buttons in the alert's order because QMessageBox
 * arranges them by role and platform, so their place on screen says nothing about the index.
 */
#include "ui/kit/QtAlertPresenter.hpp"

#include <QApplication>
#include <QMainWindow>

#include "ui/kit/KitMenu.hpp"

namespace {

QMessageBox::ButtonRole boxRole(AlertButton::Role role) {
  switch (role) {
    case AlertButton::Role::defaultAction: return QMessageBox::AcceptRole;
    case AlertButton::Role::cancel: return QMessageBox::RejectRole;
    case AlertButton::Role::destructive: return QMessageBox::DestructiveRole;
    case AlertButton::Role::plain: break;
  }
  return QMessageBox::ActionRole;
}

}  // namespace

QtAlertPresenter::Box QtAlertPresenter::makeBox(const Alert& alert, QWidget* parent) {
  Box made{std::make_unique<QMessageBox>(parent), {}};
  QMessageBox& box = *made.box;
  box.setWindowModality(Qt::ApplicationModal);
  box.setIcon(QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(alert.message));
  // An empty text is skipped.
  if (!alert.informative.empty()) box.setInformativeText(QString::fromStdString(alert.informative));
  const QColor warning = alertColour(box.palette());
  const auto defaultIndex = alert.defaultButton();
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    const AlertButton& given = alert.buttons[i];
    QPushButton* button = box.addButton(QString::fromStdString(given.title), boxRole(given.role));
    // Only the default button may take Return, even while another one has the focus.
    button->setAutoDefault(defaultIndex == i);
    if (given.role == AlertButton::Role::destructive) {
      // Starts from the button's own palette, so only the text colour differs from its neighbours.
      QPalette palette = button->palette();
      palette.setColor(QPalette::ButtonText, warning);
      button->setPalette(palette);
    }
    made.buttons.push_back(button);
  }
  if (defaultIndex) {
    // The index belongs to the alert's list and fits made.buttons only once the loop has added
    // every button.
    box.setDefaultButton(made.buttons[*defaultIndex]);
    made.buttons[*defaultIndex]->setFocus();
  }
  if (const auto cancel = alert.cancelButton()) box.setEscapeButton(made.buttons[*cancel]);
  return made;
}

int QtAlertPresenter::present(const Alert& alert) {
  Box made = makeBox(alert);
  made.box->exec();
  for (std::size_t i = 0; i < made.buttons.size(); ++i) {
    // The clicked button is compared because exec() returns an opaque value for custom buttons.
    // Escape without an escape button leaves no clicked button, which gives kNoChoice.
    if (made.box->clickedButton() == made.buttons[i]) return int(i);
  }
  return kNoChoice;
}

void QtAlertPresenter::activateApplication() {
  // Stops at the first visible main window; without one, nothing is raised.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMainWindow*>(w) && w->isVisible()) {
      w->raise();
      w->activateWindow();
      return;
    }
  }
}
