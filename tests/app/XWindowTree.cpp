/*
 * Answers questions about the windows on an X display: which process owns them, where they lie,
 * which is active and which lies above another. Most lookups filter a fresh depth-first walk from
 * the root window, so nothing is cached and two calls can see different trees. The walk records
 * process id, role, visibility and ancestors' process ids for each window, and the lookups by
 * process, role or embedding rest on these. Window states, the active window, the tray and
 * stacking are asked of the server directly, over the same connection.
 */
#include "XWindowTree.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::test {

namespace {

// Reads at most 64 atoms; a longer list is cut. A missing property gives an empty list.
std::vector<Atom> atoms(Display* dpy, Window w, const char* property) {
  std::vector<Atom> out;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, property, False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands format 32 data over as C longs, whatever their size, which is why it can be read
    // as Atom.
    auto* list = reinterpret_cast<Atom*>(data);
    out.assign(list, list + count);
  }
  if (data) XFree(data);
  return out;
}

// Gives 0 for a window without the property, which walk() takes as no known process.
qint64 pidOf(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  qint64 pid = 0;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    pid = qint64(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

QString roleOf(Display* dpy, Window w) {
  // Zeroed so that a failed read leaves `value` null and the role empty.
  XTextProperty text{};
  QString role;
  if (XGetTextProperty(dpy, w, &text, XInternAtom(dpy, "WM_WINDOW_ROLE", False)) && text.value)
    role = QString::fromUtf8(reinterpret_cast<const char*>(text.value), int(text.nitems));
  if (text.value) XFree(text.value);
  return role;
}

}  // namespace

std::vector<XWindowInfo> XWindowTree::all() {
  std::vector<XWindowInfo> out;
  walk(connection_->root(), {}, true, out);
  return out;
}

std::vector<XWindowInfo> XWindowTree::ofProcess(qint64 pid) {
  std::vector<XWindowInfo> out;
  for (XWindowInfo& w : all())
    if (w.pid == pid) out.push_back(std::move(w));
  return out;
}

bool XWindowTree::shows(qint64 pid, const QString& role) {
  return windowOf(pid, role) != 0;
}

// The first match in tree order wins, parents before their children; hidden windows are passed
// over, and 0 means none.
unsigned long XWindowTree::windowOf(qint64 pid, const QString& role) {
  for (const XWindowInfo& w : ofProcess(pid))
    if (w.viewable && w.role == role) return w.id;
  return 0;
}

QRect XWindowTree::embeddedIn(qint64 pid, qint64 hostPid) {
  const auto w = embedded(pid, hostPid);
  return w ? w->geometry : QRect();
}

unsigned long XWindowTree::embeddedWindowIn(qint64 pid, qint64 hostPid) {
  const auto w = embedded(pid, hostPid);
  return w ? w->id : 0;
}

// The host may be any number of levels up, since windows of other processes or with no process id
// can lie between.
std::optional<XWindowInfo> XWindowTree::embedded(qint64 pid, qint64 hostPid) {
  for (XWindowInfo& w : ofProcess(pid)) {
    if (!w.viewable) continue;
    for (qint64 p : w.ancestorPids)
      if (p == hostPid) return std::move(w);
  }
  return std::nullopt;
}

bool XWindowTree::trayManaged() {
  Display* dpy = connection_->display();
  // A system tray owns this selection for its screen, here screen 0; with no owner there is no
  // tray.
  return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

bool XWindowTree::hasState(unsigned long window, const char* state) {
  Display* dpy = connection_->display();
  const Atom wanted = XInternAtom(dpy, state, False);
  for (Atom a : atoms(dpy, window, "_NET_WM_STATE"))
    if (a == wanted) return true;
  return false;
}

// Climbs until the parent is the root. Under a window manager that reparents, this ends at the
// frame, not at the program's own window. A failed query gives 0.
unsigned long XWindowTree::topLevelOf(unsigned long window) {
  Display* dpy = connection_->display();
  Window w = window;
  for (;;) {
    Window root, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

QRect XWindowTree::frameOf(qint64 pid, const QString& role) {
  for (const XWindowInfo& w : ofProcess(pid))
    if (w.viewable && w.role == role) return frameGeometry(w.id);
  return {};
}

bool XWindowTree::isActive(qint64 pid, const QString& role) {
  // Is 0 when no active window is known, which matches no listed window.
  const unsigned long active = activeWindow();
  for (const XWindowInfo& w : ofProcess(pid))
    if (w.role == role && w.id == active) return true;
  return false;
}

unsigned long XWindowTree::activeWindow() {
  Display* dpy = connection_->display();
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long active = 0;
  if (XGetWindowProperty(dpy, connection_->root(), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    active = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return active;
}

QRect XWindowTree::geometry(unsigned long window) {
  for (const XWindowInfo& w : all())
    if (w.id == window) return w.geometry;
  return {};
}

QRect XWindowTree::frameGeometry(unsigned long window) {
  // When the climb gives 0, no window matches and the rectangle is empty.
  return geometry(topLevelOf(window));
}

bool XWindowTree::stackedAbove(unsigned long a, unsigned long b) {
  Display* dpy = connection_->display();
  const Window topA = topLevelOf(a), topB = topLevelOf(b);
  Window root, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!topA || !topB || !XQueryTree(dpy, connection_->root(), &root, &parent, &children, &n)) return false;
  // Children come bottom first.
  int indexA = -1, indexB = -1;
  for (unsigned int i = 0; i < n; ++i) {
    if (children[i] == topA) indexA = int(i);
    if (children[i] == topB) indexB = int(i);
  }
  if (children) XFree(children);
  // Two windows under one top level share an index, so neither counts as above the other. With
  // children {A, B}, B at 1 is above A at 0.
  return indexA >= 0 && indexB >= 0 && indexA > indexB;
}

void XWindowTree::walk(unsigned long w, const std::vector<qint64>& ancestors, bool parentViewable,
                       std::vector<XWindowInfo>& out) {
  Display* dpy = connection_->display();
  XWindowAttributes attributes{};
  // A window may go while we walk: skip it.
  if (!XGetWindowAttributes(dpy, w, &attributes)) return;
  XWindowInfo info;
  info.id = w;
  info.pid = pidOf(dpy, w);
  info.role = roleOf(dpy, w);
  info.viewable = parentViewable && attributes.map_state == IsViewable;
  int x = 0, y = 0;
  Window child;
  // The attributes give a position relative to the parent, so the window's own origin is
  // translated to root coordinates.
  XTranslateCoordinates(dpy, w, connection_->root(), 0, 0, &x, &y, &child);
  info.geometry = QRect(x, y, attributes.width, attributes.height);
  info.ancestorPids = ancestors;
  out.push_back(info);

  Window root, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
  std::vector<qint64> below = ancestors;
  // Nearest process first: a window of process 20 inside one of process 10 passes {20, 10} to its
  // children. Its own entry was stored before this and lists only {10}.
  if (info.pid) below.insert(below.begin(), info.pid);
  for (unsigned int i = 0; i < n; ++i) walk(children[i], below, info.viewable, out);
  if (children) XFree(children);
}

}  // namespace qm::test
