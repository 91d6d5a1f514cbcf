#include "support/XKeyboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm::test {

namespace {

// The window above `w`, or 0 when there is none (or `w` is gone).
Window parentOf(Display* dpy, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  return parent;
}

}  // namespace

XKeyboard::XKeyboard() : connection_(x11::XConnection::open()) {}

XKeyboard::~XKeyboard() {
  if (connection_ && clock_) XDestroyWindow(connection_->display(), Window(clock_));
}

unsigned long XKeyboard::serverTime() {
  Display* dpy = connection_->display();
  if (!clock_) {
    clock_ = XCreateSimpleWindow(dpy, Window(connection_->root()), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy, Window(clock_), PropertyChangeMask);
  }
  // Appending nothing to a property still reports a change, with the
  // server's time. The server sends the event before its answer to the
  // round trip, so it is queued once XSync returns.
  const Atom atom = XInternAtom(dpy, "QM_TEST_CLOCK", False);
  XChangeProperty(dpy, Window(clock_), atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(dpy, False);
  XEvent event;
  if (!XCheckTypedWindowEvent(dpy, Window(clock_), PropertyNotify, &event)) return 0;
  return event.xproperty.time;
}

bool XKeyboard::grabbed() {
  if (!connection_) return false;
  const unsigned long now = serverTime();
  if (!now) return false;
  // A grab for a time later than the server's own can never succeed, and the
  // server looks for another client's grab before it looks at the time: the
  // answer is AlreadyGrabbed while one is held, GrabInvalidTime while none
  // is, and the keyboard is never taken from anyone. A quarter of the
  // 32-bit clock ahead is "later" to the server.
  const Time later = Time((now + (1UL << 30)) & 0xffffffffUL) | 1;
  Display* dpy = connection_->display();
  const int status =
      XGrabKeyboard(dpy, Window(connection_->root()), False, GrabModeAsync, GrabModeAsync, later);
  if (status == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);  // never expected; given back at once
  return status == AlreadyGrabbed;
}

unsigned long XKeyboard::focus() {
  if (!connection_) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(connection_->display(), &focus, &revert);
  return focus == PointerRoot ? 0 : focus;
}

unsigned long XKeyboard::windowAt(QPoint p) {
  if (!connection_) return 0;
  const Window root = Window(connection_->root());
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(connection_->display(), root, root, p.x(), p.y(), &x, &y, &child)) return 0;
  return child;
}

unsigned long XKeyboard::topLevelOf(unsigned long window) {
  Display* dpy = connection_->display();
  const Window root = Window(connection_->root());
  Window w = Window(window);
  while (w && w != root) {
    const Window parent = parentOf(dpy, w);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

bool XKeyboard::heldBy(unsigned long window) {
  if (!connection_ || !window) return false;
  Display* dpy = connection_->display();
  const Window top = Window(topLevelOf(window));
  XWindowAttributes attributes{};
  if (!top || !XGetWindowAttributes(dpy, top, &attributes) || attributes.map_state != IsViewable)
    return false;
  if (attributes.override_redirect) return grabbed();
  const Window root = Window(connection_->root());
  for (Window w = Window(focus()); w && w != root; w = parentOf(dpy, w))
    if (w == top) return true;
  return false;
}

bool XKeyboard::repeatsHeldKeys() {
  if (!connection_) return false;
  XKeyboardState state{};
  XGetKeyboardControl(connection_->display(), &state);
  return state.global_auto_repeat == AutoRepeatModeOn;
}

QString XKeyboard::describe() {
  if (!connection_) return QStringLiteral("no X display");
  const unsigned long f = focus();
  return QStringLiteral("focus 0x%1 in 0x%2%3")
      .arg(f, 0, 16)
      .arg(f ? topLevelOf(f) : 0, 0, 16)
      .arg(grabbed() ? QStringLiteral(", grabbed") : QString());
}

}  // namespace qm::test
