#pragma once
// DesktopPortal: reads and follows settings of the desktop portal
// (org.freedesktop.portal.Settings on the session bus): the colour scheme and whether
// animations are enabled. With no bus or no portal every read answers nothing at once.
// GUI thread: changes arrive on the bus's thread and are handed over through a locked inbox,
// then told here by settingChanged.
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

class PortalSettings;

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
  // Tells what the inbox holds; queued by name from the bus thread.
  void deliverChanges();

 private:
  struct Inbox;

  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<PortalSettings> settings_;
};
