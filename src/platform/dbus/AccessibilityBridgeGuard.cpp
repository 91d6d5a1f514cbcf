/*
 * Puts a virtual object in the place of the bridge's own and filters the calls that arrive there.
 * Installing creates the one guard and tries the swap at once; a later change of accessibility
 * state tries it again from the event loop. handleMessage then checks a call's argument count,
 * against fixed numbers for property calls or counts parsed from the bridge's introspection XML,
 * and answers with an error or forwards it.
 */
#include "platform/dbus/AccessibilityBridgeGuard.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QXmlStreamReader>

namespace qm::dbus {
namespace {

AccessibilityBridgeGuard* gGuard = nullptr;

const QLatin1StringView kProperties("org.freedesktop.DBus.Properties");

}  // namespace

void AccessibilityBridgeGuard::install() {
  if (gGuard || !QCoreApplication::instance()) return;
  gGuard = new AccessibilityBridgeGuard(QCoreApplication::instance());
  QAccessible::installActivationObserver(gGuard);
  gGuard->takeOver();
}

bool AccessibilityBridgeGuard::active() {
  return gGuard && gGuard->bridge_;
}

AccessibilityBridgeGuard::AccessibilityBridgeGuard(QObject* parent) : QDBusVirtualObject(parent) {}

void AccessibilityBridgeGuard::accessibilityActiveChanged(bool) {
  // The bridge puts its objects on the bus right after it says so.
  QMetaObject::invokeMethod(this, &AccessibilityBridgeGuard::takeOver, Qt::QueuedConnection);
}

void AccessibilityBridgeGuard::takeOver() {
  QDBusConnection bus(QString::fromLatin1(kConnectionName));
  if (!bus.isConnected()) return;
  const QString path = QString::fromLatin1(kObjectPath);
  QObject* registered = bus.objectRegisteredAt(path);
  // Holding itself as the bridge would make handleMessage call itself without end, so a guard
  // already in place stops here.
  if (!registered || registered == this) return;
  auto* bridge = qobject_cast<QDBusVirtualObject*>(registered);
  if (!bridge) return;
  bus.unregisterObject(path);
  if (!bus.registerVirtualObject(path, this, QDBusConnection::SubPath)) {
    bus.registerVirtualObject(path, bridge, QDBusConnection::SubPath);  // as it was
    return;
  }
  bridge_ = bridge;
  // The counts were read from whichever bridge stood here before.
  declared_.clear();
}

bool AccessibilityBridgeGuard::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  // bridge_ turns null when the bridge is destroyed; false leaves QtDBus to answer with an error.
  if (!bridge_) return false;
  const QString interface = message.interface();
  const QString member = message.member();
  std::optional<int> needed;
  if (interface == kProperties) {
    // The bridge takes every property call for a Get or a Set, with the
    // property's name as the second argument.
    if (member == QLatin1StringView("GetAll")) {
      connection.send(message.createErrorReply(
          QDBusError::NotSupported,
          QStringLiteral("GetAll is not supported here; read each property with Get")));
      return true;
    }
    if (member == QLatin1StringView("Get")) needed = 2;
    if (member == QLatin1StringView("Set")) needed = 3;
  } else {
    needed = declaredArguments(message.path(), interface, member);
  }
  // Extra arguments pass, and so does a call with no known count. A Get with one argument has
  // needed at 2, and 1 < 2 sends InvalidArgs.
  if (needed && message.arguments().size() < *needed) {
    connection.send(message.createErrorReply(
        QDBusError::InvalidArgs, QStringLiteral("%1 takes %2 arguments").arg(member).arg(*needed)));
    return true;
  }
  return bridge_->handleMessage(message, connection);
}

QString AccessibilityBridgeGuard::introspect(const QString& path) const {
  return bridge_ ? bridge_->introspect(path) : QString();
}

std::optional<int> AccessibilityBridgeGuard::declaredArguments(const QString& path, const QString& interface,
                                                               const QString& member) {
  if (!declared_.contains(interface)) {
    // The bridge declares the interfaces of each object; an interface's
    // methods are the same on every object that has it.
    QXmlStreamReader xml(QStringLiteral("<node>") + bridge_->introspect(path) + QStringLiteral("</node>"));
    QString inInterface, inMethod;
    while (!xml.atEnd()) {
      const auto token = xml.readNext();
      if (token == QXmlStreamReader::StartElement) {
        const auto name = xml.name();
        if (name == QLatin1StringView("interface")) {
          inInterface = xml.attributes().value(QLatin1StringView("name")).toString();
          // Even an interface without methods gets an entry, so it isn't parsed again.
          declared_[inInterface];
        } else if (name == QLatin1StringView("method") && !inInterface.isEmpty()) {
          inMethod = xml.attributes().value(QLatin1StringView("name")).toString();
          // Starting from 0 keeps a later parse, run for another interface, from doubling counts
          // already held.
          declared_[inInterface][inMethod] = 0;
        } else if (name == QLatin1StringView("arg") && !inMethod.isEmpty() &&
                   xml.attributes().value(QLatin1StringView("direction")) != QLatin1StringView("out")) {
          ++declared_[inInterface][inMethod];
        }
      } else if (token == QXmlStreamReader::EndElement) {
        if (xml.name() == QLatin1StringView("method")) inMethod.clear();
        if (xml.name() == QLatin1StringView("interface")) inInterface.clear();
      }
    }
  }
  const auto found = declared_.constFind(interface);
  if (found == declared_.constEnd()) return std::nullopt;
  const auto method = found->constFind(member);
  if (method == found->constEnd()) return std::nullopt;
  return *method;
}

}  // namespace qm::dbus
