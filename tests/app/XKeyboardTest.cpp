// What the desktop tests wait for before they type (support/XKeyboard.h), on
// a real X server with a window manager: a managed window holds the keyboard
// by the focus, a popup by its grab, and asking never takes the keyboard.
#include "support/Wait.h"
#include "support/XKeyboard.h"

#include <QMenu>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

TEST(XKeyboardDesktop, AWindowHoldsTheKeyboardByTheFocusAPopupByItsGrab) {
  XKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  QWidget first, second;
  first.setGeometry(100, 100, 300, 200);
  second.setGeometry(600, 100, 300, 200);

  // A window shown takes the focus from the one before; a click gives it
  // back. Each holds the keyboard only while it has the focus.
  first.show();
  ASSERT_TRUE(keyboard.waitHeldBy(first.winId())) << keyboard.describe().toStdString();
  second.show();
  ASSERT_TRUE(keyboard.waitHeldBy(second.winId())) << keyboard.describe().toStdString();
  EXPECT_FALSE(keyboard.heldBy(first.winId()));
  const QPoint inFirst = first.geometry().center();
  QProcess::execute("xdotool",
                    {"mousemove", QString::number(inFirst.x()), QString::number(inFirst.y()), "click", "1"});
  ASSERT_TRUE(keyboard.waitHeldBy(first.winId())) << keyboard.describe().toStdString();
  EXPECT_FALSE(keyboard.heldBy(second.winId()));
  EXPECT_FALSE(keyboard.grabbed());
  EXPECT_FALSE(keyboard.heldBy(0));

  // A menu never has the focus: it holds the keyboard by its grab, and with
  // it gone, nobody holds one.
  QMenu menu;
  menu.addAction("One");
  menu.addAction("Two");
  menu.popup(QPoint(150, 150));
  ASSERT_TRUE(keyboard.waitHeldBy(menu.winId())) << keyboard.describe().toStdString();
  EXPECT_TRUE(keyboard.grabbed());
  EXPECT_EQ(keyboard.windowAt(menu.geometry().center()), menu.winId());
  menu.close();
  EXPECT_TRUE(waitUntil([&] { return !keyboard.grabbed(); }));
  EXPECT_FALSE(keyboard.heldBy(menu.winId()));
}

// The tests' display types each key once, however late its release comes:
// xdotool presses and releases a key in two steps, and on a loaded machine
// it can stall in between for longer than the repeat delay (a password
// typed into two fields then no longer matched).
TEST(XKeyboardDesktop, AKeyHeldDownIsNotRepeatedByTheServer) {
  XKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  EXPECT_FALSE(keyboard.repeatsHeldKeys());
}

// Asking leaves the keyboard to whoever takes it next: each grab of the
// program's succeeds right after a question, and is seen.
TEST(XKeyboardDesktop, AskingNeverTakesTheKeyboard) {
  XKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  QWidget window;
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(keyboard.waitHeldBy(window.winId())) << keyboard.describe().toStdString();
  QWindow* handle = window.windowHandle();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // The program's release goes out with its next round of events.
    ASSERT_TRUE(waitUntil([&] { return !keyboard.grabbed(); }));
    ASSERT_TRUE(handle->setKeyboardGrabEnabled(true));
    EXPECT_TRUE(keyboard.grabbed());
    handle->setKeyboardGrabEnabled(false);
  }
}

}  // namespace
}  // namespace qm::test
