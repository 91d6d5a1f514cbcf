#pragma once

#include "host/PowerPort.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <functional>
#include <map>

namespace qm::dbus {

// Power assertions on Linux:
// - "PreventUserIdleSystemSleep": a logind inhibitor lock of kind "idle" in
//   "block" mode on the system bus, held as long as its file descriptor is
//   open. "idle" rather than "sleep": only idle suspend is to be prevented, a
//   suspend the user asks for must still happen.
// - "PreventUserIdleDisplaySleep": org.freedesktop.ScreenSaver.Inhibit on the
//   session bus, given back with UnInhibit(cookie).
// - User activity: org.freedesktop.ScreenSaver.SimulateUserActivity, plus an
//   optional extra action (an X11 screen-saver reset, platform/x11).
// The buses are passed in so that tests can use private ones. Calls block for
// at most kCallTimeoutMs; a service that is absent fails at once.
class DBusPowerPort final : public PowerPort {
 public:
  static constexpr int kCallTimeoutMs = 2000;

  DBusPowerPort(QDBusConnection systemBus, QDBusConnection sessionBus, QString applicationName,
                std::function<void()> extraActivity = {});
  ~DBusPowerPort() override;

  std::optional<quint32> createAssertion(const QString& type, const QString& reason) override;
  void releaseAssertion(quint32 id) override;
  void declareUserActivity(const QString& name) override;

 private:
  struct Held {
    QDBusUnixFileDescriptor lock;  // logind: open while held
    QString screenSaverPath;       // screen saver: the object that gave the cookie
    quint32 cookie = 0;
  };

  std::optional<Held> inhibitIdle(const QString& reason);
  std::optional<Held> inhibitScreenSaver(const QString& reason);

  QDBusConnection systemBus_;
  QDBusConnection sessionBus_;
  QString applicationName_;
  std::function<void()> extraActivity_;
  std::map<quint32, Held> held_;
  quint32 nextId_ = 1;
};

}  // namespace qm::dbus
