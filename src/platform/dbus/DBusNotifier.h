#pragma once

#include "host/Notifier.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <optional>

namespace qm::dbus {

// Notifications through org.freedesktop.Notifications on the given session
// bus. Each call posts a new notification (never replaces one) with the
// desktop's default message sound; the call is asynchronous and its outcome
// is not looked at. Bodies are plain text (they carry names from other
// devices): for a server that reads markup in them, they are escaped.
class DBusNotifier final : public Notifier {
 public:
  DBusNotifier(QDBusConnection sessionBus, QString applicationName);
  void notify(const QString& title, const QString& body) override;

  // Whether the server reads markup in bodies; none until it has said.
  std::optional<bool> bodyMarkup() const { return bodyMarkup_; }

 private:
  QDBusConnection bus_;
  QString applicationName_;
  std::optional<bool> bodyMarkup_;
  QObject context_;  // ends the capabilities answer's connection with this object
};

}  // namespace qm::dbus
