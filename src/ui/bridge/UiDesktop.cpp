/*
 * Carries the store's copy and announce requests to the Qt clipboard and accessibility layer, and
 * turns the application state into an activation signal. The hooks hold a QPointer, so the store
 * may keep them longer than this object lives.
 */
#include "ui/bridge/UiDesktop.hpp"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>

StoreDesktop UiDesktop::hooks() {
  StoreDesktop desktop;
  QPointer<UiDesktop> self(this);
  desktop.copyText = [self](const std::string& text) {
    if (self) self->copyText(text);
  };
  desktop.announce = [self](const std::string& text, bool urgent) {
    if (self) self->announce(text, urgent);
  };
  return desktop;
}

void UiDesktop::copyText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

void UiDesktop::announce(const std::string& text, bool /*urgent: an alert either way*/) {
  if (!announcer_) return;
  // The name is set before the alert goes out, because an assistive client reads the text from the
  // widget when the alert arrives.
  announcer_->setAccessibleName(QString::fromStdString(text));
  QAccessibleEvent event(announcer_.data(), QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

AppActivation::AppActivation(QObject* parent) : QObject(parent) {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) Q_EMIT becameActive();
  });
}
