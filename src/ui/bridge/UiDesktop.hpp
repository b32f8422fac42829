#pragma once
// UiDesktop: the store's desktop hooks in the window, and the application's activation.
//
// copyText clears the clipboard and puts the text on it as plain text. announce posts an
// accessibility alert on the widget registered for announcements (the toast pill), with the
// text as that widget's accessible name (Qt 6.4 has no announcement API); with no widget
// registered it does nothing. GUI thread.
//
// AppActivation: one signal, "the application became active", fed by the application state
// turning active. Tests call becomeActive().
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "store/AppStore.hpp"

class UiDesktop final : public QObject {
  Q_OBJECT
 public:
  explicit UiDesktop(QObject* parent = nullptr) : QObject(parent) {}

  // The store's hooks, bound to this object (they do nothing once it is gone).
  StoreDesktop hooks();
  void setAnnouncer(QWidget* widget) { announcer_ = widget; }

  void copyText(const std::string& text);
  void announce(const std::string& text, bool urgent);

 private:
  QPointer<QWidget> announcer_;
};

class AppActivation final : public QObject {
  Q_OBJECT
 public:
  explicit AppActivation(QObject* parent = nullptr);
  void becomeActive() { Q_EMIT becameActive(); }

 Q_SIGNALS:
  void becameActive();
};
