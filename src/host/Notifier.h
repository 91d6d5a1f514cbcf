#pragma once

#include <QString>

namespace qm {

// Local notifications for the user at this computer. Linux:
// platform/dbus/DBusNotifier (org.freedesktop.Notifications); tests: a fake.
// Main thread only.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Posts one notification at once, with the default sound. Failures are not
  // reported.
  virtual void notify(const QString& title, const QString& body) = 0;
};

}  // namespace qm
