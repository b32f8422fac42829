/*
 * Works out the effective appearance and motion setting from desktop inputs and an optional forced
 * value. Raw portal values are kept as optionals, so a missing or unusable one stays distinct from
 * a real one, and the resolve functions turn them into a desktop value. Each change follows the
 * same order: note the effective value, store the new input, then compare and signal only if the
 * effective value moved. While a forced value is set, desktop changes are therefore still recorded
 * but stay silent.
 */
#include "ui/bridge/UiAppearance.hpp"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QWidget>

#include "ui/bridge/DesktopPortal.hpp"

namespace {

const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");
const QString kReducedMotion = QStringLiteral("reduced-motion");

// Converts where QVariant can, so the text "1" gives 1 while "dark" gives nullopt instead of the 0
// that toUInt returns on failure.
std::optional<unsigned> unsignedValue(const std::optional<QVariant>& v) {
  bool ok = false;
  if (!v) return std::nullopt;
  unsigned value = v->toUInt(&ok);
  return ok ? std::optional<unsigned>(value) : std::nullopt;
}

// Takes a real bool only. QVariant would turn many other types into true or false, and such a
// value counts as absent here.
std::optional<bool> boolValue(const std::optional<QVariant>& v) {
  if (!v || v->typeId() != QMetaType::Bool) return std::nullopt;
  return v->toBool();
}

// Lightness runs from 0 (black) to 255 (white). Without a GUI application there is no palette to
// ask, so the result is empty.
std::optional<int> paletteLightness() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  return QGuiApplication::palette().color(QPalette::Window).lightness();
}

}  // namespace

void repaintAllWidgets() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  for (QWidget* w : QApplication::allWidgets()) w->update();
}

UiAppearance::UiAppearance(DesktopPortal* portal, QObject* parent) : QObject(parent), portal_(portal) {
  if (portal_) {
    portalScheme_ = unsignedValue(portal_->read(kAppearanceGroup, kColorScheme));
    connect(portal_, &DesktopPortal::settingChanged, this,
            [this](const QString& group, const QString& key, const QVariant& value) {
              if (group != kAppearanceGroup || key != kColorScheme) return;
              // Must be read before portalScheme_ and desktop_ change, since update() compares
              // this value with the new one.
              Appearance before = current();
              portalScheme_ = unsignedValue(value);
              reread();
              update(before);
            });
  }
  reread();
  // A filter on the application object sees the events of every object in the GUI thread, which is
  // why eventFilter() first checks what is watched.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

void UiAppearance::reread() { desktop_ = resolveAppearance(portalScheme_, paletteLightness()); }

// Repaints are only queued by update() on each widget, so the slots of changed() run before the
// widgets paint with the new colours.
void UiAppearance::update(Appearance before) {
  if (current() == before) return;
  repaintAllWidgets();
  Q_EMIT changed(current());
}

void UiAppearance::setForced(std::optional<Appearance> appearance) {
  Appearance before = current();
  forced_ = appearance;
  update(before);
}

bool UiAppearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ThemeChange || event->type() == QEvent::ApplicationPaletteChange)) {
    Appearance before = current();
    reread();
    update(before);
  }
  // The event is only observed; returning true would keep it from the application itself.
  return false;
}

UiMotion::UiMotion(DesktopPortal* portal, QObject* parent) : QObject(parent) {
  if (!portal) return;
  enableAnimations_ = boolValue(portal->read(kInterfaceGroup, kEnableAnimations));
  reducedMotion_ = unsignedValue(portal->read(kAppearanceGroup, kReducedMotion));
  // Written directly and not through set(), because nothing can be connected to changed() during
  // construction.
  desktop_ = resolveReduceMotion(enableAnimations_, reducedMotion_);
  connect(portal, &DesktopPortal::settingChanged, this,
          [this](const QString& group, const QString& key, const QVariant& value) {
            if (group == kInterfaceGroup && key == kEnableAnimations) {
              enableAnimations_ = boolValue(value);
              follow();
            } else if (group == kAppearanceGroup && key == kReducedMotion) {
              reducedMotion_ = unsignedValue(value);
              follow();
            }
          });
}

// Both inputs are resolved together, so a change to one still takes account of the last known
// value of the other.
void UiMotion::follow() { set(resolveReduceMotion(enableAnimations_, reducedMotion_)); }

void UiMotion::set(bool desktop) {
  bool before = reduceMotion();
  desktop_ = desktop;
  if (reduceMotion() != before) Q_EMIT changed(reduceMotion());
}

void UiMotion::setForced(std::optional<bool> reduceMotion) {
  bool before = this->reduceMotion();
  forced_ = reduceMotion;
  if (this->reduceMotion() != before) Q_EMIT changed(this->reduceMotion());
}
