#pragma once

// Who gets what is typed on the test's X server (DISPLAY), as the server
// itself reports it. A test types into a window, a menu or a prompt only once
// that holds the keyboard: keys sent while it is merely shown go wherever the
// keyboard still was, and are lost to it. A popup (a window the window
// manager leaves alone, such as a menu) holds the keyboard by an active grab;
// a managed window, by the input focus.
//
//   XKeyboard keyboard;
//   ASSERT_TRUE(keyboard.waitHeldBy(menu));
//   QProcess::execute("xdotool", {"key", "Up", "Return"});
//
// Xlib stays inside XKeyboard.cpp: its macros clash with names elsewhere.

#include "platform/x11/XConnection.h"
#include "support/Wait.h"

#include <QPoint>
#include <QString>

#include <memory>

namespace qm::test {

class XKeyboard {
 public:
  // A connection of its own; errors about windows that go away while they
  // are looked at are recorded on it, never fatal.
  XKeyboard();
  ~XKeyboard();
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;
  bool ok() const { return connection_ != nullptr; }

  // Some client holds an active grab of the keyboard, as an open popup menu
  // does: every key goes to it, wherever the focus is. Asked without ever
  // taking the keyboard. Which client holds it the server does not say: on
  // the tests' desktops only the program's popups grab it.
  bool grabbed();
  // The window that has the input focus; 0 when none does (or the focus
  // follows the pointer).
  unsigned long focus();
  // The top-level window at `p` on the screen, the topmost there (a window
  // manager's frame, or a popup); 0 when none.
  unsigned long windowAt(QPoint p);

  // `window` (or the top-level window that holds it) gets what is typed
  // now: it is shown and, for a popup, a grab is held, for a managed window,
  // the focus is on it or inside it.
  bool heldBy(unsigned long window);
  // Waits until it does, at most `ms`.
  bool waitHeldBy(unsigned long window, int ms = kWindowMs) {
    return waitUntil([&] { return heldBy(window); }, ms);
  }

  // The server types a key held down again by itself after a while
  // (autorepeat). A test's key is pressed and released by a tool that a
  // loaded machine can stall in between: then it would be typed twice.
  bool repeatsHeldKeys();

  // Where the keyboard is, for a failure's account: "focus 0x… in 0x…,
  // grabbed".
  QString describe();

 private:
  // The server's time now, from the event of a change on a window of this
  // connection; 0 when it did not come.
  unsigned long serverTime();
  unsigned long topLevelOf(unsigned long window);

  std::unique_ptr<x11::XConnection> connection_;
  unsigned long clock_ = 0;  // the window whose changes tell the time
};

}  // namespace qm::test
