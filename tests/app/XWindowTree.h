#pragma once

// What the X server shows, read straight from it: the windows a process owns
// (by _NET_WM_PID), whether they are mapped, their role, where they sit and
// which process owns the windows above them (the tray that embeds an icon).
// Xlib stays inside XWindowTree.cpp: its macros clash with names elsewhere.

#include "platform/x11/XConnection.h"

#include <QRect>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qm::test {

struct XWindowInfo {
  unsigned long id = 0;
  qint64 pid = 0;                    // _NET_WM_PID, 0 when absent
  QString role;                      // WM_WINDOW_ROLE
  bool viewable = false;             // mapped, and so are all its ancestors
  QRect geometry;                    // in root coordinates
  std::vector<qint64> ancestorPids;  // of the windows above it, nearest first
};

class XWindowTree {
 public:
  // Windows that go away while the tree is read are errors on this
  // connection, which it records and skips.
  XWindowTree() : connection_(x11::XConnection::open()) {}
  bool ok() const { return connection_ != nullptr; }

  // Every window on the server, read now.
  std::vector<XWindowInfo> all();
  std::vector<XWindowInfo> ofProcess(qint64 pid);
  // A viewable window of `pid` with this role.
  bool shows(qint64 pid, const QString& role);
  // That window; 0 when none is shown.
  unsigned long windowOf(qint64 pid, const QString& role);
  // The viewable window of `pid` that a window of `hostPid` holds (an icon
  // embedded in a tray), or an empty rectangle.
  QRect embeddedIn(qint64 pid, qint64 hostPid);
  // That window; 0 when none is shown.
  unsigned long embeddedWindowIn(qint64 pid, qint64 hostPid);
  // Some client owns the tray's selection on screen 0.
  bool trayManaged();
  // The window's _NET_WM_STATE holds `state` (such as "_NET_WM_STATE_ABOVE").
  bool hasState(unsigned long window, const char* state);
  // The top-level window (the frame) that holds `a` is stacked above the one
  // that holds `b`.
  bool stackedAbove(unsigned long a, unsigned long b);
  // The frame of the viewable window of `pid` with this role; empty when none.
  QRect frameOf(qint64 pid, const QString& role);
  // The window of `pid` with this role is the active one.
  bool isActive(qint64 pid, const QString& role);
  // The window manager's active window (_NET_ACTIVE_WINDOW), 0 when none.
  unsigned long activeWindow();
  // Where the server has the window itself.
  QRect geometry(unsigned long window);
  // Where the server has the top-level window (the frame) that holds it.
  QRect frameGeometry(unsigned long window);

 private:
  std::optional<XWindowInfo> embedded(qint64 pid, qint64 hostPid);
  unsigned long topLevelOf(unsigned long window);
  void walk(unsigned long window, const std::vector<qint64>& ancestors, bool parentViewable,
            std::vector<XWindowInfo>& out);

  std::unique_ptr<x11::XConnection> connection_;
};

}  // namespace qm::test
