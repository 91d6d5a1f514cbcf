#include "platform/x11/EwmhWindowPort.h"

#include "platform/x11/XConnection.h"

#include <algorithm>
#include <cmath>

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm::x11 {
namespace {

// A 32-bit-format property as a list (Xlib hands those out as longs);
// empty when missing or unreadable.
std::vector<long> longs(XConnection& c, Window w, const char* name, Atom type) {
  Display* d = c.display();
  XErrorTrap trap(c);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(d, name, False);
  std::vector<long> out;
  if (XGetWindowProperty(d, w, atom, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  if (!trap.ok()) return {};
  return out;
}

bool contains(const std::vector<long>& list, Atom a) {
  return std::find(list.begin(), list.end(), long(a)) != list.end();
}

}  // namespace

std::unique_ptr<EwmhWindowPort> EwmhWindowPort::create() {
  auto conn = XConnection::open();
  if (!conn) return nullptr;
  return std::unique_ptr<EwmhWindowPort>(new EwmhWindowPort(std::move(conn)));
}

EwmhWindowPort::EwmhWindowPort(std::unique_ptr<XConnection> conn) : conn_(std::move(conn)) {}
EwmhWindowPort::~EwmhWindowPort() = default;

bool EwmhWindowPort::managed() {
  const auto check = longs(*conn_, Window(conn_->root()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return false;
  // The check window names itself when the manager is alive; a stale one
  // left by a manager that died does not.
  const auto self = longs(*conn_, Window(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return !self.empty() && self[0] == check[0];
}

std::vector<WindowHandle> EwmhWindowPort::windows() {
  std::lock_guard lock(mutex_);
  Display* d = conn_->display();
  std::vector<WindowHandle> result;
  if (!managed()) return result;
  const Atom normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  const Atom skipTaskbar = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
  for (long id : longs(*conn_, Window(conn_->root()), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const Window w = Window(id);
    const auto types = longs(*conn_, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (types.empty()) {
      // Untyped windows are normal unless they belong to another window.
      XErrorTrap trap(*conn_);
      Window owner = None;
      const bool transient = XGetTransientForHint(d, w, &owner) && owner != None;
      if (!trap.ok() || transient) continue;
    } else if (Atom(types[0]) != normal) {
      continue;
    }
    if (contains(longs(*conn_, w, "_NET_WM_STATE", XA_ATOM), skipTaskbar)) continue;
    result.push_back(WindowHandle(w));
  }
  return result;
}

EwmhWindowPort::Extents EwmhWindowPort::extents(WindowHandle window) {
  const auto e = longs(*conn_, Window(window), "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (e.size() < 4) return {};
  return {e[0], e[1], e[2], e[3]};
}

std::optional<QRectF> EwmhWindowPort::frame(WindowHandle window) {
  std::lock_guard lock(mutex_);
  Display* d = conn_->display();
  XErrorTrap trap(*conn_);
  Window root = None, child = None;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, Window(window), &root, &x, &y, &w, &h, &border, &depth)) return std::nullopt;
  if (!XTranslateCoordinates(d, Window(window), Window(conn_->root()), 0, 0, &x, &y, &child))
    return std::nullopt;
  if (!trap.ok()) return std::nullopt;
  const Extents e = extents(window);
  return QRectF(x - e.left, y - e.top, w + e.left + e.right, h + e.top + e.bottom);
}

void EwmhWindowPort::setFrame(WindowHandle window, const QRectF& frame) {
  std::lock_guard lock(mutex_);
  Display* d = conn_->display();
  const Extents e = extents(window);
  const long x = std::lround(frame.x()), y = std::lround(frame.y());
  const long w = std::max(1L, std::lround(frame.width()) - e.left - e.right);
  const long h = std::max(1L, std::lround(frame.height()) - e.top - e.bottom);
  XErrorTrap trap(*conn_);
  if (managed()) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = Window(window);
    ev.xclient.message_type = XInternAtom(d, "_NET_MOVERESIZE_WINDOW", False);
    ev.xclient.format = 32;
    // North-west gravity, x, y, width and height given, sent as a pager
    // (source 2): the request of a tool acting for the user.
    ev.xclient.data.l[0] = NorthWestGravity | (0xF << 8) | (2 << 12);
    ev.xclient.data.l[1] = x;
    ev.xclient.data.l[2] = y;
    ev.xclient.data.l[3] = w;
    ev.xclient.data.l[4] = h;
    XSendEvent(d, Window(conn_->root()), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XMoveResizeWindow(d, Window(window), int(x), int(y), unsigned(w), unsigned(h));
  }
  trap.ok();  // waits until the server has it; a vanished window is no failure of ours
}

bool EwmhWindowPort::canSwitchDesktops() {
  std::lock_guard lock(mutex_);
  if (!managed()) return false;
  Display* d = conn_->display();
  const auto supported = longs(*conn_, Window(conn_->root()), "_NET_SUPPORTED", XA_ATOM);
  return contains(supported, XInternAtom(d, "_NET_CURRENT_DESKTOP", False)) &&
         contains(supported, XInternAtom(d, "_NET_NUMBER_OF_DESKTOPS", False));
}

void EwmhWindowPort::switchDesktop(int step) {
  std::lock_guard lock(mutex_);
  if (!managed()) return;
  Display* d = conn_->display();
  const Window root = Window(conn_->root());
  const auto count = longs(*conn_, root, "_NET_NUMBER_OF_DESKTOPS", XA_CARDINAL);
  const auto current = longs(*conn_, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  if (count.empty() || current.empty()) return;
  // A row of workspaces, as the key combinations move along on other hosts:
  // nothing comes before the first or after the last.
  const long target = current[0] + step;
  if (target < 0 || target >= count[0]) return;
  XErrorTrap trap(*conn_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = target;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  trap.ok();  // waits until the server has it
}

}  // namespace qm::x11
