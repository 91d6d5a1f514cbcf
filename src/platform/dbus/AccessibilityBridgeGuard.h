#pragma once

#include <QAccessible>
#include <QDBusVirtualObject>
#include <QHash>
#include <QPointer>
#include <QString>

#include <optional>

namespace qm::dbus {

// Qt's accessibility bridge (its AT-SPI objects on the accessibility bus)
// reads the arguments of incoming calls without looking whether they are
// there: org.freedesktop.DBus.Properties.GetAll, which carries one argument
// where Get carries two, or any of its methods called with fewer arguments
// than it declares, ends the process. Generic D-Bus browsers and some
// assistive tools send such calls.
//
// The guard stands in front of the bridge's objects once the bridge has put
// them on the bus: it answers those calls with a D-Bus error and hands every
// other call to the bridge unchanged.
class AccessibilityBridgeGuard final : public QDBusVirtualObject, public QAccessible::ActivationObserver {
  Q_OBJECT
 public:
  // The bridge's objects and its connection, as Qt names them.
  static constexpr const char* kConnectionName = "a11y";
  static constexpr const char* kObjectPath = "/org/a11y/atspi/accessible";

  // Once, after the application object exists. Takes effect when the bridge
  // is up, at once or whenever accessibility is switched on later.
  static void install();
  // Standing in front of the bridge now.
  static bool active();

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
  QString introspect(const QString& path) const override;
  void accessibilityActiveChanged(bool active) override;

 private:
  explicit AccessibilityBridgeGuard(QObject* parent);
  // Replaces the bridge's registration with this guard, when the bridge is
  // registered and the guard is not yet.
  void takeOver();
  // How many arguments `member` of `interface` declares at `path`; none when
  // the bridge does not declare it.
  std::optional<int> declaredArguments(const QString& path, const QString& interface, const QString& member);

  QPointer<QDBusVirtualObject> bridge_;
  // Interface → method → count of its arguments, as the bridge declares them.
  QHash<QString, QHash<QString, int>> declared_;
};

}  // namespace qm::dbus
