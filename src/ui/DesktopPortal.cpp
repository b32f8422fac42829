#include "ui/DesktopPortal.hpp"

#include <QDBusVariant>

#include <QDBusMessage>
#include <atomic>
#include <cstdlib>
#include <unistd.h>


namespace {

constexpr auto kService = "org.freedesktop.portal.Desktop";
constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kInterface = "org.freedesktop.portal.Settings";
// A portal that does not answer within this time is taken as absent.
constexpr int kReadTimeoutMs = 1000;

QVariant unwrap(QVariant v) {
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  return v;
}

// A unix socket path in a "unix:path=" address that does not exist cannot be a bus: say so
// without asking libdbus, which would log its failure.
bool plainlyAbsent(const QString& address) {
  const QString prefix = QStringLiteral("unix:path=");
  if (!address.startsWith(prefix)) return false;
  QString path = address.mid(prefix.size()).section(QLatin1Char(','), 0, 0);
  return ::access(path.toLocal8Bit().constData(), F_OK) != 0;
}

}  // namespace

QString DesktopPortal::sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address ? QString::fromLocal8Bit(address) : QString();
}

DesktopPortal::DesktopPortal(const QString& busAddress, QObject* parent) : QObject(parent) {
  static std::atomic<int> counter{0};
  if (busAddress.isEmpty() || plainlyAbsent(busAddress)) return;
  connectionName_ = QStringLiteral("quillary-portal-%1").arg(counter++);
  QDBusConnection bus = QDBusConnection::connectToBus(busAddress, connectionName_);
  if (!bus.isConnected()) {
    QDBusConnection::disconnectFromBus(connectionName_);
    return;
  }
  bus_ = bus;
  // The slot takes the whole message (the portal's signal is "ssv").
  bus_->connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                QStringLiteral("SettingChanged"), this, SLOT(onSettingChanged(QDBusMessage)));
}

DesktopPortal::~DesktopPortal() {
  if (bus_) {
    bus_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
  }
}

std::optional<QVariant> DesktopPortal::read(const QString& group, const QString& key) const {
  if (!bus_) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kInterface), QStringLiteral("Read"));
  call << group << key;
  QDBusMessage reply = bus_->call(call, QDBus::Block, kReadTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return unwrap(reply.arguments().first());
}

void DesktopPortal::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() != 3) return;
  Q_EMIT settingChanged(args[0].toString(), args[1].toString(), unwrap(args[2]));
}
