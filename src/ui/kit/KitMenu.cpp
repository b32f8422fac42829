/*
 * Draws menu items through a proxy style that edits a copy of each item's option, lets the
 * platform style paint it, then adds the kit's checkmark on top. Destructive items are known by a
 * dynamic property on their action, which markDestructive sets and the style reads while painting.
 */
#include "ui/kit/KitMenu.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

#include "ui/kit/Symbols.hpp"
#include "ui/bridge/UiColours.hpp"

namespace {

const char* const kDestructive = "kitDestructive";
constexpr double kCheckSize = 12;
constexpr double kCheckCentre = 15;  // from the item's leading edge, in the platform's check column

class KitMenuStyle final : public QProxyStyle {
 public:
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || !item) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    QStyleOptionMenuItem own(*item);
    const bool checked = own.checkType != QStyleOptionMenuItem::NotCheckable && own.checked;
    own.checked = false;  // no platform check box, checked or empty: the kit draws its mark
    own.checkType = QStyleOptionMenuItem::NotCheckable;
    const auto* menu = qobject_cast<const QMenu*>(widget);
    // The option does not carry its action, so it is looked up by the item's position in the menu.
    const QAction* action = menu ? menu->actionAt(option->rect.center()) : nullptr;
    if (action && isDestructive(*action)) {
      const QColor red = alertColour(own.palette);
      // Styles differ in which of these roles they take item text from, so all three turn red.
      for (QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText}) {
        own.palette.setColor(role, red);
      }
    }
    QProxyStyle::drawControl(element, &own, painter, widget);
    if (checked) {
      const bool selected = own.state & State_Selected;
      // HighlightedText was not recoloured, so a selected item's mark keeps the highlight's ink,
      // while an unselected destructive item's mark is red like its text.
      const QColor ink = own.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
      const QPointF centre(option->rect.left() + kCheckCentre, option->rect.center().y() + 0.5);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing, true);
      Symbols::draw(*painter, "checkmark", centre, kCheckSize, FontWeight::semibold, ink);
      painter->restore();
    }
  }
};

QStyle* kitMenuStyle() {
  // One shared style, owned by the application (a widget does not own the style it is given).
  static QPointer<KitMenuStyle> style;
  // The QPointer turns null when the application deletes the style, so a later application object
  // gets a fresh one instead of a dangling pointer.
  if (!style) {
    style = new KitMenuStyle;
    style->setParent(qApp);
  }
  return style;
}

}  // namespace

void setKitMenuLook(QMenu& menu) { menu.setStyle(kitMenuStyle()); }

void markDestructive(QAction& action) { action.setProperty(kDestructive, true); }

// An action never marked has no such property; the invalid variant reads as false.
bool isDestructive(const QAction& action) { return action.property(kDestructive).toBool(); }

QColor alertColour(const QPalette& palette) {
  // Lightness runs from 0 to 255, so 128 splits it in the middle.
  const bool dark = palette.color(QPalette::Window).lightness() < 128;
  return tokenColour(D::alert, dark ? Appearance::dark : Appearance::light);
}
