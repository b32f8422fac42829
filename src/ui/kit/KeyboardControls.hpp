#pragma once
// What makes the painted controls usable without a mouse and by a screen reader.
//
// makePressable marks a widget that acts on a click as a control: Tab reaches it, Space, Return
// and Enter press it, and its accessible interface (PressableAccessible) has the role given and a
// press action (a toggle also a toggle action and its checked state). A press is the click
// itself: a ClickArea runs its action, any other control gets a left press and release at its
// centre, so the press takes the path a click takes.
//
// installKeyboardControls (once, at start-up, before any window is built) installs the accessible
// wrapper of every pressable widget and the focus ring: a 2-point ring in the palette's highlight
// around the control that has the keyboard focus, shown when the focus came from the keyboard
// (Tab, Shift+Tab, a shortcut or the program moving it) and never for a click. GUI thread.
#include <QAccessibleWidget>
#include <QObject>
#include <QWidget>
#include <functional>

enum class PressRole { button, toggle, tab };

// Marks widget as a control a press runs; `state` tells a toggle's checked or a tab's selected
// state.
void makePressable(QWidget* widget, PressRole role = PressRole::button, std::function<bool()> state = {});
bool isPressable(const QWidget* widget);
// The role a pressable widget was given (button for any other).
PressRole pressRole(const QWidget* widget);
// Presses the control as a click does.
void pressLikeClick(QWidget* widget);

// Moves the keyboard focus to the first control Tab reaches inside `area` (none: nothing moves),
// as the keyboard moves it (the ring shows). Whether it found one.
bool focusFirstControl(QWidget* area);

// A control's accessible interface: its role, the press (and toggle) action, its checked or
// selected state, and the text a screen reader speaks for its value. Qt 6.4's AT-SPI bridge
// publishes no QAccessible::Value text (only the Value interface's numbers), so a control whose
// value reads as words (a switch's "on", a readout's "40 percent") also carries them as its
// accessible description: the bridge publishes the description and Orca speaks it after the
// name and role, and again when it changes while the control has the focus.
class PressableAccessible : public QAccessibleWidget {
 public:
  explicit PressableAccessible(QWidget* widget, QAccessible::Role role = QAccessible::Button, const QString& name = {});

  QAccessible::State state() const override;
  QStringList actionNames() const override;
  void doAction(const QString& action) override;
  QStringList keyBindingsForAction(const QString& action) const override;
};

// Tells a screen reader a control's spoken value changed: the description (see
// PressableAccessible) is set to it, which the bridge announces.
void announceValueText(QWidget* widget, const QString& text);

void installKeyboardControls();
