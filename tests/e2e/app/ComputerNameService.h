#pragma once

// The computer's name as a desktop publishes it (org.freedesktop.hostname1's
// PrettyHostname), served on a bus of its own that stands in for the system
// bus: each test desktop is then a computer with a name of its own. It answers
// on a thread of its own: the program asks once at its start and takes its
// host name when no answer comes within a second, and the desk's own thread
// can be inside a long call (the accessibility bus, under load) just then.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QString>
#include <QThread>

#include <memory>

namespace qm::e2e {

class ComputerNameService : public QDBusVirtualObject {
 public:
  explicit ComputerNameService(QString name);
  ~ComputerNameService() override;

  // Starts the bus and claims the name on it; false when it could not.
  bool start();
  // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS.
  QString address() const { return address_; }

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  QString name_;
  QProcess daemon_;
  QString address_;
  std::unique_ptr<QDBusConnection> bus_;
  QThread answering_;
};

}  // namespace qm::e2e
