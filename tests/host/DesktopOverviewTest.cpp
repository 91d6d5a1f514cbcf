// The desktop shell's overview, against stand-ins for the shells on the
// test's session bus.
#include "platform/dbus/DesktopOverview.h"

#include "DBusMock.h"
#include "support/Wait.h"

#include <QDBusVariant>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qm {
namespace {

using dbus::DesktopOverview;
using test::DBusMock;
using test::waitUntil;

// Asks the bus directly rather than the object under test, so a toggle is judged by what the
// shell's property holds. An error reply gives nullopt, which equals neither true nor false, so a
// failed read can't satisfy either wait below.
std::optional<bool> overviewActive(QDBusConnection& bus) {
  auto get = QDBusMessage::createMethodCall("org.gnome.Shell", "/org/gnome/Shell",
                                            "org.freedesktop.DBus.Properties", "Get");
  get << QStringLiteral("org.gnome.Shell") << QStringLiteral("OverviewActive");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  // Get answers with a single variant: the QDBusVariant wrapper comes off first, then the QVariant
  // inside it gives the bool.
  return reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

TEST(DesktopOverview, NoShellNoOverview) {
  DesktopOverview overview(QDBusConnection::sessionBus());
  QSignalSpy checked(&overview, &DesktopOverview::checked);
  // Without this wait, a false from available() could merely mean that the bus has not been looked
  // at yet.
  ASSERT_TRUE(waitUntil([&] { return checked.count() > 0; }));
  EXPECT_FALSE(overview.available());
}

TEST(DesktopOverview, GnomeShellShowsAndHidesItsOverview) {
  auto shell = DBusMock::bare("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell");
  ASSERT_TRUE(shell && shell->ok());
  auto add = QDBusMessage::createMethodCall("org.gnome.Shell", "/org/gnome/Shell",
                                            "org.freedesktop.DBus.Mock", "AddProperty");
  // Starts at false, so the first toggle has to write true and the second false. The property is
  // in place before the overview is built, so its first look can find it.
  add << QStringLiteral("org.gnome.Shell") << QStringLiteral("OverviewActive")
      << QVariant::fromValue(QDBusVariant(false));
  ASSERT_EQ(shell->bus().call(add, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  DesktopOverview overview(QDBusConnection::sessionBus());
  ASSERT_TRUE(waitUntil([&] { return overview.available(); }));

  overview.toggle();
  EXPECT_TRUE(waitUntil([&] { return overviewActive(shell->bus()) == true; }));
  overview.toggle();
  EXPECT_TRUE(waitUntil([&] { return overviewActive(shell->bus()) == false; }));

  // Attached only now, so the change to available at the start is not counted and the one signal
  // expected below is the loss of the shell.
  QSignalSpy changed(&overview, &DesktopOverview::availabilityChanged);
  shell.reset();
  EXPECT_TRUE(waitUntil([&] { return !overview.available(); }));
  EXPECT_EQ(changed.count(), 1);
}

TEST(DesktopOverview, KWinTakesItsOverviewShortcutOnlyWhereItHasOne) {
  const struct {
    const char* name;
    const char* shortcuts;
    bool available;
  } cases[] = {
      {"with the overview", "ret = ['Window Close', 'Overview']", true},
      {"an older one without it", "ret = ['Window Close', 'Expose']", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round and destroyed at its end, after the overview, so the shortcut list
    // of one case doesn't reach the next.
    auto shortcuts =
        DBusMock::bare("org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component");
    ASSERT_TRUE(shortcuts && shortcuts->ok());
    // The last argument is Python that the mock runs for each call; what it assigns to ret is the
    // reply, here an array of strings ("as").
    ASSERT_TRUE(shortcuts->addMethod("org.kde.kglobalaccel.Component", "shortcutNames", "", "as",
                                     QString::fromLatin1(c.shortcuts)));
    ASSERT_TRUE(shortcuts->addMethod("org.kde.kglobalaccel.Component", "invokeShortcut", "s", "", ""));
    DesktopOverview overview(QDBusConnection::sessionBus());
    QSignalSpy checked(&overview, &DesktopOverview::checked);
    // Waits for the check and not for available(), which stays false in the second case.
    ASSERT_TRUE(waitUntil([&] { return checked.count() > 0; }));
    EXPECT_EQ(overview.available(), c.available);
    if (!c.available) continue;
    overview.toggle();
    const auto invoked = shortcuts->waitForCalls("invokeShortcut");
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0].args, QVariantList{QStringLiteral("Overview")});
  }
}

}  // namespace
}  // namespace qm
