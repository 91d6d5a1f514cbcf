#pragma once

// What a click on the test's X server (DISPLAY) reaches, as the server itself
// reports it. A test clicks a window only once a click there would reach it:
// a window that is not mapped yet, or still sits elsewhere (an icon before
// the tray has put it in its place), lets the click land on whatever is
// there, and it is lost to the window.
//
//   XPointer pointer;
//   ASSERT_TRUE(pointer.clickOn(icon));
//
// Xlib stays inside XPointer.cpp: its macros clash with names elsewhere.

#include "platform/x11/XConnection.h"
#include "support/Wait.h"

#include <QPoint>
#include <QRect>

#include <memory>
#include <optional>

namespace qm::test {

class XPointer {
 public:
  // A connection of its own; errors about windows that go away while they
  // are looked at are recorded on it, never fatal.
  XPointer();
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  bool ok() const { return connection_ != nullptr; }

  // Where `window` is on the screen; empty unless it is viewable (mapped,
  // and so are all the windows above it).
  QRect viewable(unsigned long window);
  // A click at `p` reaches `window`: the deepest window the server finds
  // there is `window` or one inside it.
  bool reaches(unsigned long window, QPoint p);
  // Where a click reaches `window` now: the centre of where it is, once it
  // is viewable there and nothing else takes the click; none otherwise.
  std::optional<QPoint> takesClick(unsigned long window);
  // Waits until it does, at most `ms`, and says where. The place must have
  // held for two readings in a row: a window still being put in place (as a
  // tray lays out its icons) is clicked only where it stays.
  std::optional<QPoint> waitTakesClick(unsigned long window, int ms = kWindowMs);

  // One click of `button` at `p`, through the server's test input.
  static void click(QPoint p, int button = 1);
  // One click of `button` on `window` once it takes the click, at most `ms`
  // from now; false when it never did.
  bool clickOn(unsigned long window, int button = 1, int ms = kWindowMs);

 private:
  std::unique_ptr<x11::XConnection> connection_;
};

}  // namespace qm::test
