/*
 * Settles on a name by trying sources in turn, where an empty string from one means go on to the
 * next. The bus query and the file parser turn failures, missing values and blank text into that
 * empty string, and a fixed last word keeps the result from being empty.
 */
#include "platform/dbus/ComputerName.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QSysInfo>

namespace qm::dbus {

namespace {

constexpr int kCallTimeoutMs = 1000;  // hostnamed starts on demand; never hang start-up on it

QString prettyHostnameFromBus(const QDBusConnection& bus) {
  if (!bus.isConnected()) return {};
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
  return value.typeId() == QMetaType::QString ? value.toString().trimmed() : QString();
}

QString unquote(const QByteArray& raw) {
  QByteArray value = raw.trimmed();
  // Single quotes keep backslashes as they are, so this case returns before the escape loop.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return QString::fromUtf8(value.mid(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.mid(1, value.size() - 2);
  QByteArray out;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.append(value[i]);
  }
  return QString::fromUtf8(out);
}

}  // namespace

QString prettyHostnameFromMachineInfo(const QByteArray& contents) {
  QString found;
  for (const QByteArray& line : contents.split('\n')) {
    const QByteArray trimmed = line.trimmed();
    if (trimmed.startsWith('#')) continue;
    const qsizetype eq = trimmed.indexOf('=');
    // eq is -1 without an equals sign and 0 without a key.
    if (eq <= 0 || trimmed.left(eq).trimmed() != "PRETTY_HOSTNAME") continue;
    // An empty later assignment also wins, and clears a name found earlier.
    found = unquote(trimmed.mid(eq + 1)).trimmed();  // the last assignment wins, as in a shell
  }
  return found;
}

QString computerName(const QDBusConnection& systemBus, const QString& machineInfoPath) {
  QString name = prettyHostnameFromBus(systemBus);
  if (name.isEmpty()) {
    QFile file(machineInfoPath);
    // Reads at most 65536 bytes, however long the file is.
    if (file.open(QIODevice::ReadOnly)) name = prettyHostnameFromMachineInfo(file.read(64 * 1024));
  }
  if (name.isEmpty()) name = QSysInfo::machineHostName().trimmed();
  if (name.isEmpty()) name = QStringLiteral("Computer");
  return name;
}

}  // namespace qm::dbus
