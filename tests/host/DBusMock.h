#pragma once

// Private D-Bus services for tests: an extra bus daemon (to stand in for the
// system bus) and python3-dbusmock services on any bus address. Everything
// is started per test and stopped by the destructors; waits are bounded.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QUuid>

#include <memory>

namespace qm::test {

// A bus daemon of its own, with the session configuration.
class PrivateBus {
 public:
  PrivateBus() {
    process_.setProgram("dbus-daemon");
    process_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    (void)QTest::qWaitFor([&] { return process_.canReadLine(); }, 5000);
    address_ = QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
    // Asked to stop, the daemon removes its socket file; killed, it leaves it.
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const QString& address() const { return address_; }
  bool ok() const { return !address_.isEmpty(); }
  // A new connection of this process to the bus.
  QDBusConnection connect() {
    const QString name = "qm-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    connections_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QProcess process_;
  QString address_;
  std::vector<QString> connections_;
};

// One dbusmock service. `busAddress` empty: the session bus of the test.
class DBusMock {
 public:
  // From a template ("logind", "notification_daemon").
  static std::unique_ptr<DBusMock> fromTemplate(const QString& templ, const QString& busAddress,
                                                bool systemBus, const QString& serviceName,
                                                const QString& parametersJson = {}) {
    QStringList args{"-m", "dbusmock", systemBus ? "--system" : "--session", "-t", templ};
    if (!parametersJson.isEmpty()) args << "-p" << parametersJson;
    return std::unique_ptr<DBusMock>(new DBusMock(args, busAddress, systemBus, serviceName));
  }
  // A bare service with one object and interface; methods are added with addMethod().
  static std::unique_ptr<DBusMock> bare(const QString& serviceName, const QString& path,
                                        const QString& interface, const QString& busAddress = {}) {
    QStringList args{"-m", "dbusmock", "--session", serviceName, path, interface};
    auto mock = std::unique_ptr<DBusMock>(new DBusMock(args, busAddress, false, serviceName));
    mock->path_ = path;
    return mock;
  }

  ~DBusMock() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  DBusMock(const DBusMock&) = delete;
  DBusMock& operator=(const DBusMock&) = delete;

  // The service owns its name on the bus.
  bool ok() const { return ready_; }

  bool addMethod(const QString& interface, const QString& name, const QString& inSig, const QString& outSig,
                 const QString& code) {
    auto call = QDBusMessage::createMethodCall(service_, path_, "org.freedesktop.DBus.Mock", "AddMethod");
    call << interface << name << inSig << outSig << code;
    return bus_.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }

  struct Call {
    QString method;
    QVariantList args;
  };
  // The method calls the mock object at `path` received, in order.
  std::vector<Call> calls(const QString& path = {}) {
    auto call = QDBusMessage::createMethodCall(service_, path.isEmpty() ? path_ : path,
                                               "org.freedesktop.DBus.Mock", "GetCalls");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    std::vector<Call> out;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
    const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      Call c;
      quint64 timestamp = 0;
      arg.beginStructure();
      arg >> timestamp >> c.method;
      arg.beginArray();
      while (!arg.atEnd()) {
        QDBusVariant v;
        arg >> v;
        c.args.push_back(v.variant());
      }
      arg.endArray();
      arg.endStructure();
      out.push_back(std::move(c));
    }
    arg.endArray();
    return out;
  }
  // Waits (bounded) until at least `n` calls of `method` arrived.
  std::vector<Call> waitForCalls(const QString& method, size_t n = 1, const QString& path = {}) {
    std::vector<Call> matching;
    (void)QTest::qWaitFor(
        [&] {
          matching.clear();
          for (auto& c : calls(path))
            if (c.method == method) matching.push_back(c);
          return matching.size() >= n;
        },
        5000);
    return matching;
  }

  QDBusConnection& bus() { return bus_; }

 private:
  DBusMock(const QStringList& args, const QString& busAddress, bool systemBus, const QString& serviceName)
      : service_(serviceName),
        bus_(busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                  : QDBusConnection::connectToBus(busAddress, "qm-mock-" + serviceName)) {
    auto env = QProcessEnvironment::systemEnvironment();
    if (!busAddress.isEmpty())
      env.insert(systemBus ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", busAddress);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setProgram("/usr/bin/python3");
    process_.setArguments(args);
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    ready_ = QTest::qWaitFor(
        [&] { return bus_.interface() && bus_.interface()->isServiceRegistered(service_).value(); }, 10000);
  }

  QProcess process_;
  QString service_;
  QString path_;
  QDBusConnection bus_;
  bool ready_ = false;
};

}  // namespace qm::test
