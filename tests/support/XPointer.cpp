/*
 * Finds out over its own X connection whether a click at a window's centre would land in it, and
 * has xdotool make the click. clickOn waits through waitTakesClick, which polls takesClick; that
 * joins viewable, for the place, with reaches, for what the server finds there.
 */
#include "support/XPointer.h"

#include <QProcess>

#include <X11/Xlib.h>

namespace qm::test {

XPointer::XPointer() : connection_(x11::XConnection::open()) {}

XPointer::~XPointer() = default;

QRect XPointer::viewable(unsigned long window) {
  if (!connection_ || !window) return {};
  Display* dpy = connection_->display();
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy, Window(window), &attributes) || attributes.map_state != IsViewable) return {};
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy, Window(window), Window(connection_->root()), 0, 0, &x, &y, &child)) return {};
  return {x, y, attributes.width, attributes.height};
}

bool XPointer::reaches(unsigned long window, QPoint p) {
  if (!connection_ || !window) return false;
  Display* dpy = connection_->display();
  // Down from the root, one mapped child at a time, as the server picks the
  // window an event at `p` goes to; (x, y) is `p` in w's coordinates.
  Window w = Window(connection_->root());
  int x = p.x(), y = p.y();
  while (w != Window(window)) {
    int cx = 0, cy = 0;
    Window child = 0, ignored = 0;
    if (!XTranslateCoordinates(dpy, w, w, x, y, &cx, &cy, &child) || !child) return false;
    // x and y become the child's own coordinates for the next step down: with `p` at (110, 60) and
    // a borderless child at (100, 50), they turn into (10, 10).
    if (!XTranslateCoordinates(dpy, w, child, x, y, &x, &y, &ignored)) return false;
    w = child;
  }
  return true;
}

std::optional<QPoint> XPointer::takesClick(unsigned long window) {
  const QRect where = viewable(window);
  if (where.isEmpty() || !reaches(window, where.center())) return std::nullopt;
  return where.center();
}

std::optional<QPoint> XPointer::waitTakesClick(unsigned long window, int ms) {
  std::optional<QPoint> last, at;
  waitUntil(
      [&] {
        const auto now = takesClick(window);
        // An empty reading breaks the run as a move does: none, (10, 10), (12, 10), (12, 10)
        // succeeds at the fourth reading.
        at = now && now == last ? now : std::nullopt;
        last = now;
        return at.has_value();
      },
      ms);
  return at;
}

void XPointer::click(QPoint p, int button) {
  QProcess::execute("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y()), "click",
                                QString::number(button)});
}

bool XPointer::clickOn(unsigned long window, int button, int ms) {
  const auto at = waitTakesClick(window, ms);
  if (at) click(*at, button);
  return at.has_value();
}

}  // namespace qm::test
