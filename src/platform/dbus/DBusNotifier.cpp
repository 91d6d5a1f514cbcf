#include "platform/dbus/DBusNotifier.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace qm::dbus {

DBusNotifier::DBusNotifier(QDBusConnection sessionBus, QString applicationName)
    : bus_(std::move(sessionBus)), applicationName_(std::move(applicationName)) {}

void DBusNotifier::notify(const QString& title, const QString& body) {
  if (!bus_.isConnected()) return;
  auto call =
      QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
  QVariantMap hints;
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  call << applicationName_ << quint32(0) << QString() << title << body << QStringList() << hints
       << qint32(-1);
  bus_.send(call);
}

}  // namespace qm::dbus
