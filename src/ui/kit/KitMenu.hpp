#pragma once
// Kit menus: Qt's menus with the kit's own marks. A checked item carries the kit's checkmark
// symbol in place of the platform's check box, and an item marked destructive is drawn in the
// alert red that alerts give their destructive buttons. GUI thread.
#include <QColor>

class QAction;
class QMenu;
class QPalette;

// Gives the menu the kit's look; a submenu needs its own call.
void setKitMenuLook(QMenu& menu);
void markDestructive(QAction& action);
bool isDestructive(const QAction& action);
// D.alert in the appearance the palette shows (dark when its window colour is dark).
QColor alertColour(const QPalette& palette);
