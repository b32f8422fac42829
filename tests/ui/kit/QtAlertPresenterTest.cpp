// The window's alert presenter: Return, Escape and the destructive look, by the buttons' roles.
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "support/ui/UiFixture.hpp"
#include "ui/kit/QtAlertPresenter.hpp"
#include "ui/bridge/UiColours.hpp"

namespace {


// Shows the alert's box (not modally) and presses a key where the keyboard focus is, as a
// user would; the index of the button the box closed with, or -1.
int press(const Alert& alert, Qt::Key key) {
  // Each call builds a fresh box, so the clicked button of one key press cannot leak into the
  // next.
  auto made = QtAlertPresenter::makeBox(alert);
  made.box->show();
  // A box without a focused child gets the key itself, so the helper also works for alerts in
  // which no button holds the focus.
  QWidget* target = made.box->focusWidget() ? made.box->focusWidget() : made.box.get();
  QTest::keyClick(target, key);
  QCoreApplication::processEvents();
  for (std::size_t i = 0; i < made.buttons.size(); ++i) {
    if (made.box->clickedButton() == made.buttons[i]) return int(i);
  }
  // Reached when the key chose no button; clickedButton() is then null and matches none of the
  // list.
  return -1;
}

}  // namespace

class QtAlertPresenterTest : public UiFixture {};

// Return picks the default action, or Cancel where there is none, so it does not confirm a
// destructive choice. Escape picks Cancel. A lone OK answers both keys, and a destructive button
// beside a plain one leaves both keys without an answer.
TEST_F(QtAlertPresenterTest, ReturnAndEscapeFollowTheRoles) {
  struct Case {
    const char* name;
    std::vector<AlertButton> buttons;
    // Indexes into the buttons above, in the order given; -1 means the key must close nothing.
    int onReturn;
    int onEscape;
  };
  const std::vector<Case> cases = {
      {"forget", {{"Forget this speaker", AlertButton::Role::destructive}, {"Cancel", AlertButton::Role::cancel}}, 1, 1},
      {"remove the tap", {{"Remove", AlertButton::Role::destructive}, {"Cancel", AlertButton::Role::cancel}}, 1, 1},
      {"update offer", {{"Download", AlertButton::Role::defaultAction}, {"Not Now", AlertButton::Role::cancel}}, 0, 1},
      {"notice", {AlertButton::ok()}, 0, 0},
      {"destructive without cancel", {{"Remove", AlertButton::Role::destructive}, {"Later", AlertButton::Role::plain}}, -1, -1},
  };
  for (const auto& c : cases) {
    const Alert alert{"Question?", "Details.", c.buttons};
    EXPECT_EQ(press(alert, Qt::Key_Return), c.onReturn) << c.name;
    // The keypad's Enter is a separate key code in Qt and has to behave like Return.
    EXPECT_EQ(press(alert, Qt::Key_Enter), c.onReturn) << c.name;
    EXPECT_EQ(press(alert, Qt::Key_Escape), c.onEscape) << c.name;
  }
}

TEST_F(QtAlertPresenterTest, DestructiveButtonLooksLikeAWarningAndIsNeverDefault) {
  const Alert forget{"Forget Den node?", "It leaves the array now.",
                     {{"Forget this speaker", AlertButton::Role::destructive}, {"Cancel", AlertButton::Role::cancel}}};
  auto made = QtAlertPresenter::makeBox(forget);
  made.box->show();
  ASSERT_EQ(made.buttons.size(), 2u);
  QPushButton* destructive = made.buttons[0];
  QPushButton* cancel = made.buttons[1];
  EXPECT_EQ(destructive->text(), "Forget this speaker");
  EXPECT_EQ(made.box->defaultButton(), cancel);
  EXPECT_EQ(made.box->escapeButton(), cancel);
  EXPECT_FALSE(destructive->isDefault());
  // In a QDialog a focused auto-default button becomes the default one, so clearing isDefault
  // alone would not keep Return away from it.
  EXPECT_FALSE(destructive->autoDefault());
  // The expected red depends on the appearance, which is read from the box's own window colour:
  // lightness below 128 counts as dark.
  const bool dark = made.box->palette().color(QPalette::Window).lightness() < 128;
  EXPECT_EQ(destructive->palette().color(QPalette::ButtonText),
            tokenColour(D::alert, dark ? Appearance::dark : Appearance::light));
  EXPECT_NE(cancel->palette().color(QPalette::ButtonText), destructive->palette().color(QPalette::ButtonText));

  // Even with the keyboard focus on the destructive button, Return answers Cancel.
  destructive->setFocus();
  QTest::keyClick(destructive, Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(made.box->clickedButton(), cancel);
}

TEST_F(QtAlertPresenterTest, PresentReturnsTheChosenButtonsIndex) {
  QtAlertPresenter presenter;
  const Alert alert{"Move Quillary to Applications?", "",
                    {{"Move to Applications", AlertButton::Role::defaultAction}, {"Not Now", AlertButton::Role::cancel}}};
  for (const auto& [key, expected] : std::vector<std::pair<Qt::Key, int>>{{Qt::Key_Return, 0}, {Qt::Key_Escape, 1}}) {
    // present() does not return until the box is answered, so the key press is queued beforehand
    // and fires once the box's own event loop runs.
    QTimer::singleShot(0, [key] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key);
      }
    });
    // The same presenter serves both rounds, so a first answer must not affect the second.
    EXPECT_EQ(presenter.present(alert), expected);
  }
}
