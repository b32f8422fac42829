#pragma once
// DesktopPortal: reads and follows settings of the desktop portal
// (org.freedesktop.portal.Settings on the session bus): the colour scheme and whether
// animations are enabled. With no bus or no portal every read answers nothing at once.
// GUI thread.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

class DesktopPortal final : public QObject {
  Q_OBJECT
 public:
  // The session bus named by DBUS_SESSION_BUS_ADDRESS; an empty address reads nothing.
  explicit DesktopPortal(const QString& busAddress = sessionBusAddress(), QObject* parent = nullptr);
  ~DesktopPortal() override;

  // The value of one setting, unwrapped from the portal's variants; nothing on any failure.
  std::optional<QVariant> read(const QString& group, const QString& key) const;

  static QString sessionBusAddress();

 Q_SIGNALS:
  void settingChanged(const QString& group, const QString& key, const QVariant& value);

 private Q_SLOTS:
  void onSettingChanged(const QDBusMessage& message);

 private:
  QString connectionName_;
  std::optional<QDBusConnection> bus_;
};
