#pragma once

#include "host/Notifier.h"

#include <QDBusConnection>
#include <QString>

namespace qm::dbus {

// Notifications through org.freedesktop.Notifications on the given session
// bus. Each call posts a new notification (never replaces one) with the
// desktop's default message sound; the call is asynchronous and its outcome
// is not looked at.
class DBusNotifier final : public Notifier {
 public:
  DBusNotifier(QDBusConnection sessionBus, QString applicationName);
  void notify(const QString& title, const QString& body) override;

 private:
  QDBusConnection bus_;
  QString applicationName_;
};

}  // namespace qm::dbus
