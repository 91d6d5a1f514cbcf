/*
 * Runs a private dbus-daemon and answers property reads for the computer's name on it. start()
 * takes the bus address from the daemon's first output line, connects, moves this object to the
 * answering thread and only then claims the service and registers the path. The destructor leaves
 * the bus first and ends the daemon last.
 */
#include "ComputerNameService.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QVariantMap>

namespace qm::e2e {

namespace {
constexpr char kService[] = "org.freedesktop.hostname1";
constexpr char kPath[] = "/org/freedesktop/hostname1";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr int kStartMs = 15000;
}  // namespace

ComputerNameService::ComputerNameService(QString name) : name_(std::move(name)) {}

ComputerNameService::~ComputerNameService() {
  if (bus_) {
    bus_->unregisterObject(QString::fromLatin1(kPath));
    QDBusConnection::disconnectFromBus(bus_->name());
  }
  if (answering_.isRunning()) {
    // Back to this thread, where it is destroyed.
    QThread* here = QThread::currentThread();
    // An object can only be moved away by the thread it lives on, so the move runs there, and
    // blocking makes it finish before quit() ends that event loop.
    QMetaObject::invokeMethod(this, [this, here] { moveToThread(here); }, Qt::BlockingQueuedConnection);
    answering_.quit();
    answering_.wait();
  }
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.terminate();
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
    daemon_.waitForFinished(3000);
  }
}

bool ComputerNameService::start() {
  daemon_.setProgram(QStringLiteral("dbus-daemon"));
  // Without forking, the daemon stays the process that daemon_ can terminate; descriptor 1 is the
  // standard output read below.
  daemon_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
  daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  daemon_.start();
  if (!daemon_.waitForStarted(kStartMs)) return false;
  const QDeadlineTimer deadline(kStartMs);
  while (!daemon_.canReadLine() && !deadline.hasExpired())
    if (!daemon_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) break;
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) return false;
  bus_ = std::make_unique<QDBusConnection>(
      QDBusConnection::connectToBus(address_, QStringLiteral("computer-name")));
  if (!bus_->isConnected()) return false;
  // Calls to an object are delivered on its thread.
  answering_.setObjectName(QStringLiteral("computer name"));
  answering_.start();
  // Only this object moves: daemon_ is a member without a parent, so it stays with the creating
  // thread.
  moveToThread(&answering_);
  return bus_->registerService(QString::fromLatin1(kService)) &&
         bus_->registerVirtualObject(QString::fromLatin1(kPath), this);
}

QString ComputerNameService::introspect(const QString&) const {
  return QStringLiteral(
      "<interface name=\"org.freedesktop.hostname1\">"
      "<property name=\"PrettyHostname\" type=\"s\" access=\"read\"/></interface>");
}

bool ComputerNameService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.interface() != QLatin1String(kProperties)) return false;
  const QVariantList args = message.arguments();
  // Get carries the interface, then the property; a missing second argument reads as empty and
  // ends in the error reply.
  if (message.member() == QLatin1String("Get") &&
      args.value(1).toString() == QLatin1String("PrettyHostname")) {
    // Get must return a D-Bus variant, so the string is wrapped; GetAll's map wraps its values
    // itself.
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(name_))));
    return true;
  }
  if (message.member() == QLatin1String("GetAll")) {
    connection.send(message.createReply(QVariantMap{{"PrettyHostname", name_}}));
    return true;
  }
  connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                           QStringLiteral("no such property")));
  return true;
}

}  // namespace qm::e2e
