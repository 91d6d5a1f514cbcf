// The Linux power and notification ports against dbusmock services: logind on
// a private bus standing in for the system bus, the screen saver and the
// notification daemon on the test's own session bus.
#include "platform/dbus/DBusNotifier.h"
#include "platform/dbus/DBusPowerPort.h"

#include "host/PowerAssertion.h"

#include "DBusMock.h"
#include "support/Wait.h"

#include <QDBusUnixFileDescriptor>

#include <gtest/gtest.h>

namespace qm {
namespace {

const QString kReason = "Quillomere keeps this computer reachable for remote access";

struct Inhibitor {
  QString what, who, why, mode;
};

// Asks over the bus passed in and unpacks the reply by hand. An error reply gives an empty list,
// just as when no lock is held, so a test that needs a lock to be there checks for a size of 1.
std::vector<Inhibitor> listInhibitors(QDBusConnection& bus) {
  auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                             "org.freedesktop.login1.Manager", "ListInhibitors");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  std::vector<Inhibitor> out;
  if (reply.type() != QDBusMessage::ReplyMessage) return out;
  // QtDBus leaves an array of structures it has no registered type for as a QDBusArgument, so it
  // is walked element by element, and the reads must follow the order of the fields on the wire.
  const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    Inhibitor i;
    // Read only to get past the last two fields of each structure; they are not kept.
    quint32 uid = 0, pid = 0;
    arg.beginStructure();
    arg >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
    arg.endStructure();
    out.push_back(i);
  }
  arg.endArray();
  return out;
}

class LogindInhibit : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a bus.
  void SetUp() override { ASSERT_TRUE(systemBus.ok()); }
  // Not part of SetUp, so that a test can choose when logind appears. The caller must keep the
  // returned pointer, as the mock's destructor kills the service.
  std::unique_ptr<test::DBusMock> startLogind() {
    auto mock = test::DBusMock::fromTemplate("logind", systemBus.address(), true, "org.freedesktop.login1");
    EXPECT_TRUE(mock->ok());
    return mock;
  }

  // A fixture member, so the daemon outlives the mock, the port and the connections that are
  // locals of the test body.
  test::PrivateBus systemBus;
};

TEST_F(LogindInhibit, KeepAwakeHoldsAnIdleBlockLockUntilReleased) {
  auto logind = startLogind();
  dbus::DBusPowerPort port(systemBus.connect(), QDBusConnection::sessionBus(), "Quillomere");
  // A second client of the bus, so the locks are read from outside the connection that takes them.
  auto probe = systemBus.connect();
  {
    // The inner scope ends while the lock is held again, which leaves the last release to the
    // destructor.
    PowerAssertion keepAwake(port, kPreventUserIdleSystemSleep, kReason);
    keepAwake.acquire();
    ASSERT_TRUE(keepAwake.isHeld());
    auto list = listInhibitors(probe);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].what, "idle");
    EXPECT_EQ(list[0].who, "Quillomere");
    EXPECT_EQ(list[0].why, kReason);
    EXPECT_EQ(list[0].mode, "block");

    keepAwake.release();
    // logind drops the lock when our end of the descriptor closes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listInhibitors(probe).empty(); }, 5000));

    // The same object must be able to take a new lock after a release.
    keepAwake.acquire();
    EXPECT_TRUE(QTest::qWaitFor([&] { return listInhibitors(probe).size() == 1; }, 5000));
  }
  // Destroying the assertion gives the lock back too.
  EXPECT_TRUE(QTest::qWaitFor([&] { return listInhibitors(probe).empty(); }, 5000));
}

TEST_F(LogindInhibit, AbsentLogindRefusesAndALaterAcquireSucceeds) {
  // The bus is up, but nobody owns the logind name yet, so the call has no one to answer it.
  dbus::DBusPowerPort port(systemBus.connect(), QDBusConnection::sessionBus(), "Quillomere");
  PowerAssertion keepAwake(port, kPreventUserIdleSystemSleep, kReason);
  keepAwake.acquire();
  EXPECT_FALSE(keepAwake.isHeld());

  auto logind = startLogind();
  // Same port and same assertion as before: an earlier refusal must not be remembered.
  keepAwake.acquire();
  EXPECT_TRUE(keepAwake.isHeld());
}

TEST(DisconnectedBus, EveryAssertionIsRefused) {
  // A connection made from a name that was never registered is simply disconnected; both buses are
  // in that state here.
  dbus::DBusPowerPort port(QDBusConnection("not-connected"), QDBusConnection("not-connected"), "Quillomere");
  EXPECT_FALSE(port.createAssertion(kPreventUserIdleSystemSleep, kReason));
  EXPECT_FALSE(port.createAssertion(kPreventUserIdleDisplaySleep, kReason));
  // A type that is neither of the two constants is refused as well.
  EXPECT_FALSE(port.createAssertion("SomethingElse", kReason));
  port.declareUserActivity("x");  // fire and forget, no crash
}

class ScreenSaver : public ::testing::Test {
 protected:
  void SetUp() override {
    mock = test::DBusMock::bare("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(mock->ok());
    const QString iface = "org.freedesktop.ScreenSaver";
    // The last argument is Python that the mock runs on each call, so every Inhibit answers with
    // the cookie 4711, which the release has to hand back.
    ASSERT_TRUE(mock->addMethod(iface, "Inhibit", "ss", "u", "ret = 4711"));
    ASSERT_TRUE(mock->addMethod(iface, "UnInhibit", "u", "", ""));
    ASSERT_TRUE(mock->addMethod(iface, "SimulateUserActivity", "", "", ""));
  }
  std::unique_ptr<test::DBusMock> mock;
};

TEST_F(ScreenSaver, DisplayOnInhibitsAndUnInhibitsWithTheCookie) {
  // With no system bus, the lock can come only from the screen saver on the session bus.
  dbus::DBusPowerPort port(QDBusConnection("not-connected"), QDBusConnection::sessionBus(), "Quillomere");
  const QString reason = "Quillomere keeps the screen on while a device is connected";
  PowerAssertion displayOn(port, kPreventUserIdleDisplaySleep, reason);
  displayOn.acquire();
  ASSERT_TRUE(displayOn.isHeld());
  auto inhibits = mock->waitForCalls("Inhibit");
  ASSERT_EQ(inhibits.size(), 1u);
  EXPECT_EQ(inhibits[0].args, (QVariantList{"Quillomere", reason}));

  displayOn.release();
  auto uninhibits = mock->waitForCalls("UnInhibit");
  ASSERT_EQ(uninhibits.size(), 1u);
  // value(0) yields an invalid variant when the argument is missing, which reads as 0 and fails
  // the comparison instead of indexing past the end.
  EXPECT_EQ(uninhibits[0].args.value(0).toUInt(), 4711u);
}

TEST_F(ScreenSaver, UserActivityIsSimulatedAndTheExtraActionRuns) {
  int extra = 0;
  dbus::DBusPowerPort port(QDBusConnection("not-connected"), QDBusConnection::sessionBus(), "Quillomere",
                           [&] { ++extra; });
  port.declareUserActivity("Quillomere viewer connected");
  EXPECT_EQ(mock->waitForCalls("SimulateUserActivity").size(), 1u);
  EXPECT_EQ(extra, 1);
}

TEST(Notifications, EachNotifyPostsANewNotificationWithSound) {
  auto daemon =
      test::DBusMock::fromTemplate("notification_daemon", {}, false, "org.freedesktop.Notifications");
  ASSERT_TRUE(daemon->ok());
  dbus::DBusNotifier notifier(QDBusConnection::sessionBus(), "Quillomere");
  notifier.notify("New device paired", "Phone can now control this computer.");
  notifier.notify("Phone connected", "This computer is being controlled remotely.");
  // The path has to be given, because a mock made from a template has no default path of its own.
  auto calls = daemon->waitForCalls("Notify", 2, "/org/freedesktop/Notifications");
  ASSERT_EQ(calls.size(), 2u);
  const auto& a = calls[0].args;
  ASSERT_EQ(a.size(), 8);
  EXPECT_EQ(a[0].toString(), "Quillomere");
  EXPECT_EQ(a[1].toUInt(), 0u);  // never replaces an earlier one
  EXPECT_EQ(a[3].toString(), "New device paired");
  EXPECT_EQ(a[4].toString(), "Phone can now control this computer.");
  // The hints are a dictionary nested in a variant, which arrives still marshalled and needs the
  // cast before a key can be looked up.
  const auto hints = qdbus_cast<QVariantMap>(a[6].value<QDBusArgument>());
  EXPECT_EQ(hints.value("sound-name").toString(), "message-new-instant");
  EXPECT_EQ(calls[1].args[3].toString(), "Phone connected");
}

// A device's name goes into the body as the text it is: a server that reads
// markup there gets it escaped, so a name cannot style the text, link it or
// load an image; one that does not gets it as it stands.
TEST(Notifications, ANameInTheBodyIsTextForEveryServer) {
  const QString body = R"(<b>Eve</b> & <a href="x">co</a> can now control this computer.)";
  struct Case {
    const char* capabilities;  // empty: the mock's own, which include body-markup
    QString sent;
  };
  // In the first case angle brackets, the ampersand and double quotes all arrive as entities. In
  // the second the list lacks body-markup, so the body arrives unchanged.
  const Case cases[] = {
      {"",
       R"(&lt;b&gt;Eve&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;co&lt;/a&gt; can now control this computer.)"},
      {"body actions", body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities);
    // "body actions" becomes {"capabilities": "body actions"}; an empty entry gives an empty
    // string, for which fromTemplate leaves out the -p option.
    const QString parameters =
        *c.capabilities ? QStringLiteral(R"({"capabilities": "%1"})").arg(c.capabilities) : QString();
    // Each case starts its own daemon, since the capabilities are fixed by its start parameters;
    // the old one is killed at the end of the loop body.
    auto daemon = test::DBusMock::fromTemplate("notification_daemon", {}, false,
                                               "org.freedesktop.Notifications", parameters);
    ASSERT_TRUE(daemon->ok());
    dbus::DBusNotifier notifier(QDBusConnection::sessionBus(), "Quillomere");
    // Waits for the answer to be known, whether it is yes or no, because the form of the body
    // depends on it.
    ASSERT_TRUE(test::waitUntil([&] { return notifier.bodyMarkup().has_value(); }));
    notifier.notify("New device paired", body);
    const auto calls = daemon->waitForCalls("Notify", 1, "/org/freedesktop/Notifications");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.value(4).toString(), c.sent);
  }
}

}  // namespace
}  // namespace qm
