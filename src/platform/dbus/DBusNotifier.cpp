#include "platform/dbus/DBusNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace qm::dbus {

namespace {

QDBusMessage callOf(const char* method) {
  return QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", method);
}

}  // namespace

DBusNotifier::DBusNotifier(QDBusConnection sessionBus, QString applicationName)
    : bus_(std::move(sessionBus)), applicationName_(std::move(applicationName)) {
  if (!bus_.isConnected()) return;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(callOf("GetCapabilities"), 5000), &context_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_, [this, watcher] {
    const QDBusPendingReply<QStringList> reply = *watcher;
    // A server that does not say reads as one that takes markup: a body
    // escaped for nothing shows "&amp;" where a name had "&", while one not
    // escaped for a markup server would let a name style or link the text.
    bodyMarkup_ = !reply.isValid() || reply.value().contains(QStringLiteral("body-markup"));
    watcher->deleteLater();
  });
}

void DBusNotifier::notify(const QString& title, const QString& body) {
  if (!bus_.isConnected()) return;
  auto call = callOf("Notify");
  QVariantMap hints;
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  // The summary is plain text for every server; the body only where the
  // server says it takes no markup.
  const QString text = bodyMarkup_.value_or(true) ? body.toHtmlEscaped() : body;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  call << applicationName_ << quint32(0) << QString() << title << text << QStringList() << hints
       << qint32(-1);
  bus_.send(call);
}

}  // namespace qm::dbus
