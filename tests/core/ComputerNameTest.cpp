/*
 * Tests where the computer's name comes from: first the hostname service on D-Bus, then the
 * machine-info file, then the system's host name. The file parser is tested alone on byte strings;
 * the order of sources is tested with a mock service, a temporary file and a connection that leads
 * nowhere.
 */
#include "platform/dbus/ComputerName.h"

#include "host/DBusMock.h"

#include <QDBusVariant>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ComputerName, PrettyHostnameFromMachineInfo) {
  struct Case {
    QByteArray contents;
    QString expected;
  };
  // Values follow shell quoting: either kind of quote may enclose the other, and a backslash
  // protects the next character. The last assignment wins, and the key must match from the start
  // of the line.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"PRETTY_HOSTNAME=\"Lena's Laptop\"\nCHASSIS=laptop\n", "Lena's Laptop"},
      {"PRETTY_HOSTNAME='Büro \"2\"'\n", "Büro \"2\""},
      {"PRETTY_HOSTNAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
      {"PRETTY_HOSTNAME=Two\\ words\n", "Two words"},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", ""},
      {"PRETTY_HOSTNAME=\n", ""},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"NOT_PRETTY_HOSTNAME=x\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dbus::prettyHostnameFromMachineInfo(c.contents), c.expected) << c.contents.toStdString();
  }
}

TEST(ComputerName, PrefersHostnamedThenMachineInfoThenTheHostName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString machineInfo = dir.filePath("machine-info");
  QFile file(machineInfo);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("PRETTY_HOSTNAME=\"From the file\"\n");
  // Closing flushes the text to disk, so the lookups below can read it.
  file.close();

  // A bus without hostnamed falls through to the file...
  EXPECT_EQ(dbus::computerName(QDBusConnection::sessionBus(), machineInfo), "From the file");
  // ...and one with it wins.
  auto mock = test::DBusMock::bare("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                   "org.freedesktop.hostname1");
  ASSERT_TRUE(mock->ok());
  auto add = QDBusMessage::createMethodCall("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                            "org.freedesktop.DBus.Mock", "AddProperty");
  // The value is wrapped in QDBusVariant because the mock's AddProperty expects a D-Bus variant; a
  // bare string would have a different signature.
  add << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname")
      << QVariant::fromValue(QDBusVariant(QStringLiteral("Pretty Box")));
  // The property has to exist before the lookup, so the call blocks and its reply is checked.
  ASSERT_EQ(mock->bus().call(add, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(dbus::computerName(mock->bus(), machineInfo), "Pretty Box");

  // Gets a connection name of its own, so the shared session bus connection is not disturbed.
  const QDBusConnection noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                              QStringLiteral("qm-no-bus"));
  ASSERT_FALSE(noBus.isConnected());
  EXPECT_EQ(dbus::computerName(noBus, machineInfo), "From the file");
  const QString hostName = QSysInfo::machineHostName();
  // With neither bus nor file the host name is used, and the fixed word only when that is empty.
  EXPECT_EQ(dbus::computerName(noBus, dir.filePath("missing")), hostName.isEmpty() ? "Computer" : hostName);
}

}  // namespace
}  // namespace qm
