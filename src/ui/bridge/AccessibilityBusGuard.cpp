#include "ui/bridge/AccessibilityBusGuard.hpp"

#include <QDBusMessage>
#include <QString>
#include <QVariant>
#include <algorithm>

// QtDBus's message spy (exported by the library, declared in its private headers only): each hook
// sees an incoming method call before the connection hands it to the object it is for.
Q_DBUS_EXPORT void qDBusAddSpyHook(void (*hook)(const QDBusMessage&));

namespace {

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAccessiblePaths = QStringLiteral("/org/a11y/atspi/");
// The adaptor reads the interface name and the property name of every Properties call.
constexpr int kReadArguments = 2;

void padShortPropertyCalls(const QDBusMessage& message) {
  const int missing = AccessibilityBusGuard::missingArguments(message);
  if (missing == 0) return;
  // A QDBusMessage's copies share one body: the arguments added here are the ones the adaptor
  // reads when the call is handled.
  QDBusMessage shared = message;
  for (int i = 0; i < missing; ++i) shared << QString();
}

}  // namespace

namespace AccessibilityBusGuard {

int missingArguments(const QDBusMessage& message) {
  if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != kPropertiesInterface ||
      !message.path().startsWith(kAccessiblePaths)) {
    return 0;
  }
  return std::max(0, kReadArguments - int(message.arguments().size()));
}

void install() {
  static const bool installed = (qDBusAddSpyHook(padShortPropertyCalls), true);
  (void)installed;
}

}  // namespace AccessibilityBusGuard
