// The program's objects on the accessibility bus, called as a generic D-Bus
// browser or an assistive tool would: calls the toolkit's bridge cannot take
// get an error, and the program lives on and keeps answering.
#include "platform/dbus/AccessibilityBridgeGuard.h"

#include "support/Wait.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace qm {
namespace {

using dbus::AccessibilityBridgeGuard;
using test::waitUntil;

constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Another program on the accessibility bus. Its calls are answered by this
// process's main thread, so they are never waited for by blocking it.
class Client {
 public:
  Client() {
    // This blocking call is fine because another process answers it: the session's accessibility
    // service, which gives the address of the separate accessibility bus.
    const QDBusMessage address = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
        QStringLiteral("GetAddress")));
    // Without a usable address bus_ stays null, and ok() reports that to the test before any call
    // is made.
    if (address.type() == QDBusMessage::ReplyMessage && !address.arguments().isEmpty())
      bus_ = std::make_unique<QDBusConnection>(
          QDBusConnection::connectToBus(address.arguments().at(0).toString(), QStringLiteral("test client")));
  }
  // Qt keeps connections in a process-wide table by name, so the name has to be released here; it
  // also means that two clients can't exist side by side with separate connections.
  ~Client() { QDBusConnection::disconnectFromBus(QStringLiteral("test client")); }
  bool ok() const { return bus_ && bus_->isConnected(); }

  // Sends one call to the bridge and returns its reply, be it ordinary or an error; none means
  // that no outcome arrived in time. Needs ok() to be true.
  std::optional<QDBusMessage> call(const QString& path, const QString& interface, const QString& member,
                                   const QVariantList& arguments) {
    QDBusMessage m = QDBusMessage::createMethodCall(
        QDBusConnection(QString::fromLatin1(AccessibilityBridgeGuard::kConnectionName)).baseService(), path,
        interface, member);
    m.setArguments(arguments);
    QDBusPendingCall pending = bus_->asyncCall(m, 20000);
    // Waiting has to keep the event loop running, since the reply is produced on this same thread.
    // The 25 s limit exceeds the call's own 20 s, so a call left unanswered normally ends as a
    // D-Bus timeout error first.
    if (!waitUntil([&] { return pending.isFinished(); }, 25000)) return std::nullopt;
    return pending.reply();
  }

 private:
  std::unique_ptr<QDBusConnection> bus_;
};

// The paths of an object's children, from Accessible.GetChildren.
QStringList childPaths(const QDBusMessage& reply) {
  QStringList paths;
  if (reply.arguments().isEmpty()) return paths;
  const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
  list.beginArray();
  // Each entry is a structure of bus name and object path. The name must be read although it isn't
  // used, as the fields come out in order.
  while (!list.atEnd()) {
    QString service;
    QDBusObjectPath path;
    list.beginStructure();
    list >> service >> path;
    list.endStructure();
    paths << path.path();
  }
  list.endArray();
  return paths;
}

TEST(AccessibilityBridge, CallsTheBridgeCannotTakeGetAnErrorAndItAnswersTheRest) {
  // Installed before the first window is made and shown.
  AccessibilityBridgeGuard::install();
  QWidget window;
  window.setWindowTitle(QStringLiteral("Guarded"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLineEdit(&window));
  window.show();
  // The bridge starts up asynchronously, so the event loop has to run until it reports itself
  // active; calls made earlier would have nothing to answer them.
  ASSERT_TRUE(waitUntil([] { return AccessibilityBridgeGuard::active(); }, test::kWindowMs))
      << "the bridge never came up";
  Client client;
  ASSERT_TRUE(client.ok());

  const auto children = client.call(kRoot, kAccessible, QStringLiteral("GetChildren"), {});
  ASSERT_TRUE(children && children->type() == QDBusMessage::ReplyMessage);
  // A real window's path lets the cases below cover an object other than the root, and the number
  // of paths is compared again at the end.
  const QStringList windows = childPaths(*children);
  ASSERT_FALSE(windows.isEmpty());

  const QString accessible = QString::fromLatin1(kAccessible);
  const QString properties = QString::fromLatin1(kProperties);
  // The refused calls are of two kinds: well-formed GetAll calls, which are answered as not
  // supported, and calls short of an argument, answered as invalid. The last two are the complete
  // forms of the short ones and must succeed, which shows that the guard doesn't refuse those
  // methods altogether.
  const struct {
    const char* name;
    QString path;
    QString interface;
    QString member;
    QVariantList arguments;
    QString error;  // empty: an ordinary reply
  } cases[] = {
      {"every property of the application", kRoot, properties, "GetAll", {accessible},
       "org.freedesktop.DBus.Error.NotSupported"},
      {"every property of a window", windows.front(), properties, "GetAll", {accessible},
       "org.freedesktop.DBus.Error.NotSupported"},
      {"a property without its name", kRoot, properties, "Get", {accessible},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"a method without its argument", kRoot, accessible, "GetChildAtIndex", {},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"one property", kRoot, properties, "Get", {accessible, QStringLiteral("ChildCount")}, {}},
      {"a method with its argument", kRoot, accessible, "GetChildAtIndex", {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = client.call(c.path, c.interface, c.member, c.arguments);
    // Fatal, unlike the checks below: without a reply there is nothing to inspect, and the
    // remaining cases would each wait out the time limit.
    ASSERT_TRUE(reply) << "no answer";
    if (c.error.isEmpty()) {
      EXPECT_EQ(reply->type(), QDBusMessage::ReplyMessage) << reply->errorMessage().toStdString();
    } else {
      EXPECT_EQ(reply->type(), QDBusMessage::ErrorMessage);
      // The exact name matters: a timeout is an error message too, and would pass the type check
      // alone.
      EXPECT_EQ(reply->errorName(), c.error);
    }
  }
  // Still there, and the bridge still serves its objects.
  const auto count = client.call(kRoot, properties, QStringLiteral("Get"),
                                 {accessible, QStringLiteral("ChildCount")});
  ASSERT_TRUE(count && count->type() == QDBusMessage::ReplyMessage);
  // Properties.Get wraps its result in a variant, hence the two steps to the number. It must match
  // the children listed before the refused calls.
  EXPECT_EQ(count->arguments().at(0).value<QDBusVariant>().variant().toInt(), windows.size());
}

}  // namespace
}  // namespace qm
