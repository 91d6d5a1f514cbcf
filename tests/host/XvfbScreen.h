#pragma once

// Shapes the test's private Xvfb (3840x2160, one output "screen"): the output's
// mode, the screen size, the output switched off; reads the workspace shown.
// Keep the connection open while the test runs: modes made by a client may go
// with it. And paints solid rectangles on it.

#include "platform/x11/XConnection.h"

#include <QRect>
#include <QSize>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace qm::test {

class XvfbScreen {
 public:
  XvfbScreen() : conn_(x11::XConnection::open()) {}
  bool ok() const { return conn_ != nullptr; }
  x11::XConnection& conn() { return *conn_; }
  Display* dpy() { return conn_->display(); }

  // Shows the output at w by h from the origin; the screen keeps its size.
  bool setOutputMode(int w, int h) {
    x11::XErrorTrap trap(*conn_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy(), conn_->root());
    if (!res || res->noutput < 1 || res->ncrtc < 1) return false;
    // Mode names are server-wide and a mode in use outlives its client.
    static int serial = 0;
    std::string name = std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(getpid()) + "_" +
                       std::to_string(serial++);
    XRRModeInfo mi{};
    mi.width = unsigned(w);
    mi.height = unsigned(h);
    mi.hTotal = unsigned(w) + 160;
    mi.vTotal = unsigned(h) + 30;
    mi.dotClock = (unsigned long)mi.hTotal * mi.vTotal * 60;
    mi.name = name.data();
    mi.nameLength = unsigned(name.size());
    RRMode mode = XRRCreateMode(dpy(), conn_->root(), &mi);
    RROutput output = res->outputs[0];
    XRRAddOutputMode(dpy(), output, mode);
    XRRSetCrtcConfig(dpy(), res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XRRFreeScreenResources(res);
    return trap.ok();
  }

  bool outputOff() {
    x11::XErrorTrap trap(*conn_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy(), conn_->root());
    if (!res || res->ncrtc < 1) return false;
    XRRSetCrtcConfig(dpy(), res, res->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(res);
    return trap.ok();
  }

  bool setScreenSize(int w, int h) {
    x11::XErrorTrap trap(*conn_);
    XRRSetScreenSize(dpy(), conn_->root(), w, h, w * 254 / 960, h * 254 / 960);
    return trap.ok();
  }

  // The workspace the window manager shows (_NET_CURRENT_DESKTOP); none
  // without a window manager that says.
  std::optional<long> currentDesktop() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;
    if (XGetWindowProperty(dpy(), conn_->root(), XInternAtom(dpy(), "_NET_CURRENT_DESKTOP", False), 0, 1,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
      value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
  }

  QSize screenSize() {
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    XGetGeometry(dpy(), conn_->root(), &root, &x, &y, &w, &h, &border, &depth);
    return QSize(int(w), int(h));
  }

 private:
  std::unique_ptr<x11::XConnection> conn_;
};

// Solid rectangles on the screen, as windows the server paints itself, over
// a black root window. The windows go with the painter.
class Painter {
 public:
  explicit Painter(Display* dpy) : dpy_(dpy) {
    const Window root = DefaultRootWindow(dpy_);
    XSetWindowBackground(dpy_, root, BlackPixel(dpy_, DefaultScreen(dpy_)));
    XClearWindow(dpy_, root);
    XSync(dpy_, False);
  }
  ~Painter() {
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  Window fill(QRect r, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window w =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()),
                      0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, w);
    XSync(dpy_, False);
    windows_.push_back(w);
    return w;
  }
  void recolor(Window w, unsigned long rgb) {
    XSetWindowBackground(dpy_, w, rgb);
    XClearWindow(dpy_, w);
    XSync(dpy_, False);
  }
  void pointerTo(int x, int y) {
    XWarpPointer(dpy_, 0, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  std::vector<Window> windows_;
};

}  // namespace qm::test
