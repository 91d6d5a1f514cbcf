#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QString>

namespace qm::dbus {

// The name people know this computer by, which both signaling roles sign in
// with: hostnamed's pretty host name (org.freedesktop.hostname1 on
// `systemBus`, asked with a short timeout), else PRETTY_HOSTNAME from
// `machineInfoPath`, else the host name, else "Computer". Not clipped: the
// signaling client clips it to 64 UTF-16 units.
QString computerName(const QDBusConnection& systemBus = QDBusConnection::systemBus(),
                     const QString& machineInfoPath = QStringLiteral("/etc/machine-info"));

// PRETTY_HOSTNAME of a machine-info file (shell-style KEY=VALUE lines, the
// value bare or in single or double quotes, "\" escaping in double quotes
// and bare values), or "" when it holds none.
QString prettyHostnameFromMachineInfo(const QByteArray& contents);

}  // namespace qm::dbus
