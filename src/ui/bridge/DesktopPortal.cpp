#include "ui/bridge/DesktopPortal.hpp"

#include <mutex>
#include <vector>

#include "platform/system/BusAddress.hpp"
#include "platform/system/PortalSettings.hpp"

namespace {

QVariant toVariant(const PortalSettings::Value& value) {
  return std::visit(
      [](const auto& v) -> QVariant {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return QString::fromStdString(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) return QVariant(qlonglong(v));
        else if constexpr (std::is_same_v<T, std::uint64_t>) return QVariant(qulonglong(v));
        else return QVariant(v);
      },
      value);
}

}  // namespace

// Changes the bus thread has seen and the GUI thread has not told yet. The bus thread asks the
// GUI thread to deliver only when the inbox was empty, so a burst of changes costs one event.
struct DesktopPortal::Inbox {
  struct Change {
    std::string group, key;
    PortalSettings::Value value;
  };
  std::mutex lock;
  std::vector<Change> changes;
};

QString DesktopPortal::sessionBusAddress() { return QString::fromStdString(BusAddress::session()); }

DesktopPortal::DesktopPortal(const QString& busAddress, QObject* parent)
    : QObject(parent), inbox_(std::make_shared<Inbox>()) {
  settings_ = PortalSettings::connect(
      busAddress.toStdString(),
      [inbox = inbox_, receiver = this](const std::string& group, const std::string& key,
                                        const PortalSettings::Value& value) {
        bool first = false;
        {
          std::lock_guard guard(inbox->lock);
          first = inbox->changes.empty();
          inbox->changes.push_back({group, key, value});
        }
        // The receiver outlives every call: its destructor stops the bus thread first. Queued by
        // name, so nothing made on this thread travels through the event but the inbox's lock.
        if (first) QMetaObject::invokeMethod(receiver, "deliverChanges", Qt::QueuedConnection);
      });
}

DesktopPortal::~DesktopPortal() {
  settings_.reset();  // joins the bus thread: no change arrives after this
}

void DesktopPortal::deliverChanges() {
  std::vector<Inbox::Change> changes;
  {
    std::lock_guard guard(inbox_->lock);
    changes.swap(inbox_->changes);
  }
  for (const auto& c : changes) {
    Q_EMIT settingChanged(QString::fromStdString(c.group), QString::fromStdString(c.key), toVariant(c.value));
  }
}

std::optional<QVariant> DesktopPortal::read(const QString& group, const QString& key) const {
  if (!settings_) return std::nullopt;
  auto value = settings_->read(group.toStdString(), key.toStdString());
  if (!value) return std::nullopt;
  return toVariant(*value);
}
