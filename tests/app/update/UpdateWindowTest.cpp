/*
 * Drives UpdateWindow with hand-made updater states and no updater behind it. One test shows each
 * state in turn and compares texts, buttons, progress bar and accessibility data; the other
 * presses buttons and keys and counts the signals they send. present() brings the window up and
 * show() fills it with a state, so visibility checks need present() first.
 */
#include "app/update/UpdateWindow.h"

#include "support/AppScreens.h"
#include "support/QtPrinters.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

using Kind = Updater::State::Kind;

// The defaults let a case name only what its state displays, such as a version alone for an
// available update or a reason alone for a failure.
Updater::State stateOf(Kind kind, QString version = {}, qint64 received = 0, qint64 total = 0,
                       QString reason = {}) {
  Updater::State s;
  s.kind = kind;
  s.version = std::move(version);
  s.received = received;
  s.total = total;
  s.reason = std::move(reason);
  return s;
}

// What the user should see for one state. The name labels both a failing check and the picture
// taken of the window.
struct Look {
  const char* name;
  Updater::State state;
  QString title;
  QString detail;
  QString primary;
  QString secondary;  // "" = hidden
  bool progress;
};

TEST(UpdateWindow, EveryStateHasItsTextsButtonsAndPicture) {
  QApplication::setWindowIcon(QIcon(":/app/org.quillomere.Quillomere.svg"));
  // Sizes are shown in decimal megabytes: 12 * 1024 * 1024 is 12,582,912 bytes, hence 12.6 MB, and
  // 40 * 1024 * 1024 is 41,943,040 bytes, hence 41.9 MB.
  const Look looks[] = {
      {"checking", stateOf(Kind::checking), "Checking for updates…", "", "Hide", "", true},
      {"up-to-date", stateOf(Kind::upToDate, "0.1.0"), "Quillomere is up to date.",
       "Version 0.1.0 is the newest version available.", "OK", "", false},
      {"available", stateOf(Kind::available, "0.2.0"), "A new version of Quillomere is available.",
       "Quillomere 0.2.0 is available. You have " + appVersion() + ".", "Install Update", "Not Now", false},
      {"downloading", stateOf(Kind::downloading, "0.2.0", 12 * 1024 * 1024, 40 * 1024 * 1024),
       "Downloading Quillomere 0.2.0…", "12.6 MB of 41.9 MB", "Hide", "", true},
      {"ready", stateOf(Kind::ready, "0.2.0"), "Quillomere 0.2.0 is ready to install.",
       "Quillomere installs it and restarts as soon as no device is controlling this computer, this computer "
       "is not "
       "connected to another one, and no pairing is open.",
       "OK", "", false},
      {"failed",
       stateOf(Kind::failed, {}, 0, 0, "The downloaded update is not signed with Quillomere's key."),
       "Quillomere could not be updated.", "The downloaded update is not signed with Quillomere's key.",
       "Try Again", "Close", false},
      {"system-install", stateOf(Kind::systemInstall), "Updates come from the system's package manager.",
       "This copy of Quillomere was installed where it cannot change itself. Your system's software updates "
       "keep "
       "it up to date.",
       "OK", "", false},
  };
  // One window goes through all the states, so each must also undo the one before: the second
  // button shown for a failure has to vanish again for the system installation, and the bar after
  // the download.
  UpdateWindow window;
  window.present();
  // Titled like every window of the program: a screen reader hears which it is.
  EXPECT_EQ(window.windowTitle(), "Quillomere");
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(&window);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->role(), QAccessible::Window);
  EXPECT_EQ(reader->text(QAccessible::Description), "Software update");
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    window.show(look.state);
    test::settle();
    EXPECT_EQ(window.title()->text(), look.title);
    EXPECT_EQ(window.detail()->text(), look.detail);
    EXPECT_EQ(window.primary()->text(), look.primary);
    // isVisible() is true only while the window itself is shown, so this relies on the present()
    // above. The text of a hidden button is not compared.
    EXPECT_EQ(window.secondary()->isVisible(), !look.secondary.isEmpty());
    if (!look.secondary.isEmpty()) {
      EXPECT_EQ(window.secondary()->text(), look.secondary);
    }
    EXPECT_EQ(window.progress()->isVisible(), look.progress);
    // A widget has focus only in the active window, so the check is waived where the platform did
    // not activate this one.
    EXPECT_TRUE(window.primary()->hasFocus() || !window.isActiveWindow());
    // Nothing is cut off: the window grows with its texts.
    EXPECT_GE(window.detail()->height(), window.detail()->heightForWidth(window.detail()->width()));
    EXPECT_FALSE(test::shoot(&window, QStringLiteral("update-") + look.name).isEmpty());
  }
  const auto* bar = window.progress();
  window.show(stateOf(Kind::downloading, "0.2.0", 12 * 1024 * 1024, 40 * 1024 * 1024));
  // Multiplying crosswise compares value / maximum with 12 / 40 without rounding or fixing the
  // bar's range: a maximum of 1000 would need a value of 300, as 300 * 40 = 1000 * 12.
  EXPECT_EQ(bar->value() * 40, bar->maximum() * 12);
}

TEST(UpdateWindow, ButtonsAndKeysAskTheUpdaterOrClose) {
  UpdateWindow window;
  // Both spies are in place before the first key press and are never cleared, so their counts are
  // totals for the whole test.
  QSignalSpy downloads(&window, &UpdateWindow::downloadRequested);
  QSignalSpy checks(&window, &UpdateWindow::checkRequested);
  window.present();

  window.show(stateOf(Kind::available, "0.2.0"));
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(downloads.count(), 1);
  QTest::mouseClick(window.secondary(), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible()) << "Not Now hides the window";

  // Not Now has hidden the window, so it has to be brought up again before the next state is
  // tried.
  window.present();
  window.show(stateOf(Kind::failed, {}, 0, 0, "x"));
  // The first button depends on the state: it asks for a check after a failure, for the download
  // when a version is available, and merely closes when the program is up to date.
  QTest::mouseClick(window.primary(), Qt::LeftButton);
  EXPECT_EQ(checks.count(), 1);
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_FALSE(window.isVisible());

  // Closing only hides: the same window comes back.
  window.present();
  window.show(stateOf(Kind::upToDate, "0.1.0"));
  QTest::mouseClick(window.primary(), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible());
  window.present();
  EXPECT_TRUE(window.isVisible());
  // The totals have not moved since their first increase, so neither Escape, OK nor showing the
  // window again asked the updater for anything.
  EXPECT_EQ(downloads.count(), 1);
  EXPECT_EQ(checks.count(), 1);
}

}  // namespace
}  // namespace qm::app
