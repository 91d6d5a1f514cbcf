/*
 * Asks the X server for its monitors, its root window's size and the text of atoms, and picks the
 * main monitor from a list already fetched. The functions keep no state between calls, and a
 * failed request comes back as an empty or false result.
 */
#include "platform/x11/RandrMonitors.h"

#include "platform/x11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qm::x11 {

std::vector<RandrMonitor> listMonitors(XConnection& conn, bool activeOnly) {
  std::vector<RandrMonitor> out;
  XErrorTrap trap(conn);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(conn.display(), conn.root(), activeOnly ? True : False, &n);
  // Xlib allocates the array, so the error path has to free it too.
  if (!trap.ok() || !monitors) {
    if (monitors) XRRFreeMonitors(monitors);
    return out;
  }
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    out.push_back({m.name, QRect(m.x, m.y, m.width, m.height), m.primary != 0, m.noutput});
  }
  XRRFreeMonitors(monitors);
  return out;
}

std::optional<RandrMonitor> mainMonitor(const std::vector<RandrMonitor>& monitors) {
  for (auto& m : monitors)
    if (m.primary) return m;
  // With no primary, a monitor at 0,0 wins over one at 1920,0; of two mirrored there, the first
  // listed.
  for (auto& m : monitors)
    if (m.rect.contains(0, 0)) return m;
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

bool hasMonitors(XConnection& conn) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(conn.display(), &eventBase, &errorBase)) return false;
  XErrorTrap trap(conn);
  const Status ok = XRRQueryVersion(conn.display(), &major, &minor);
  // Version 2.0 passes on its major number alone, while 1.4 fails.
  return trap.ok() && ok && (major > 1 || (major == 1 && minor >= 5));
}

QRect screenRect(XConnection& conn) {
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  // A request that fails (or a broken connection) returns 0.
  if (!XGetGeometry(conn.display(), conn.root(), &root, &x, &y, &w, &h, &border, &depth)) return {};
  return QRect(0, 0, int(w), int(h));
}

QString atomName(XConnection& conn, unsigned long atom) {
  XErrorTrap trap(conn);
  char* text = XGetAtomName(conn.display(), atom);
  QString name = text ? QString::fromUtf8(text) : QString();
  if (text) XFree(text);
  if (!trap.ok()) return {};
  return name;
}

}  // namespace qm::x11
