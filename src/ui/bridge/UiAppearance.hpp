#pragma once
// UiAppearance: whether the window looks dark or light, and UiMotion: whether the user asked
// for reduced motion. Both follow the desktop: the portal's "color-scheme" (1 dark, 2 light)
// and, without it, the palette's window colour (Qt 6.4 has no colour-scheme API); the portal's
// "enable-animations" (false: reduce) and its standard "reduced-motion" (1: reduce), either one
// asking for less motion reducing it. A forced value (tests, the snapshot mode) wins over the
// desktop. On every change each widget of the application repaints, so views follow the
// appearance through the colour tokens without code of their own. GUI thread.
#include <QObject>
#include <optional>

#include "uilogic/Appearance.hpp"

class DesktopPortal;

class UiAppearance final : public QObject {
  Q_OBJECT
 public:
  // Reads the portal given (none: the palette alone) and follows its changes and the
  // application's theme changes.
  explicit UiAppearance(DesktopPortal* portal = nullptr, QObject* parent = nullptr);

  Appearance current() const { return forced_.value_or(desktop_); }
  // Forces an appearance; nothing returns to following the desktop.
  void setForced(std::optional<Appearance> appearance);

 Q_SIGNALS:
  void changed(Appearance appearance);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reread();
  void update(Appearance before);

  DesktopPortal* portal_;
  std::optional<unsigned> portalScheme_;
  Appearance desktop_ = Appearance::light;
  std::optional<Appearance> forced_;
};

class UiMotion final : public QObject {
  Q_OBJECT
 public:
  explicit UiMotion(DesktopPortal* portal = nullptr, QObject* parent = nullptr);

  bool reduceMotion() const { return forced_.value_or(desktop_); }
  void setForced(std::optional<bool> reduceMotion);

 Q_SIGNALS:
  void changed(bool reduceMotion);

 private:
  void set(bool desktop);
  void follow();

  std::optional<bool> enableAnimations_;
  std::optional<unsigned> reducedMotion_;
  bool desktop_ = false;
  std::optional<bool> forced_;
};

// Repaints every widget of the application (an appearance change).
void repaintAllWidgets();
