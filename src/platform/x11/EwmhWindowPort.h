#pragma once

#include "host/WindowPort.h"

#include <memory>
#include <mutex>

namespace qm::x11 {

class XConnection;

// Windows through the window manager's EWMH interface: the list is
// _NET_CLIENT_LIST, kept to normal windows (no dialogs, docks, utilities or
// windows that skip the task bar); a frame is the client window grown by its
// _NET_FRAME_EXTENTS, and a new frame is asked for with _NET_MOVERESIZE_WINDOW
// (north-west gravity, so x and y place the frame's corner). Reading and
// writing the same rectangle keeps windows from creeping by the size of
// their decorations on every round trip.
//
// Without a window manager there is no client list, so nothing is listed;
// windows named directly are moved with a plain configure request. A window
// that vanished reads as none and ignores moves.
//
// Workspaces ("desktops" in EWMH) are switched with _NET_CURRENT_DESKTOP,
// where the window manager supports it.
class EwmhWindowPort final : public WindowPort {
 public:
  // Null when there is no X server.
  static std::unique_ptr<EwmhWindowPort> create();
  ~EwmhWindowPort() override;

  std::vector<WindowHandle> windows() override;
  std::optional<QRectF> frame(WindowHandle window) override;
  void setFrame(WindowHandle window, const QRectF& frame) override;

  // A window manager runs that switches workspaces on request.
  bool canSwitchDesktops();
  // Asks for the workspace `step` places after (or, negative, before) the
  // current one; nothing past the first or the last.
  void switchDesktop(int step);

 private:
  explicit EwmhWindowPort(std::unique_ptr<XConnection> conn);
  struct Extents {
    long left = 0, right = 0, top = 0, bottom = 0;
  };
  Extents extents(WindowHandle window);
  bool managed();

  std::mutex mutex_;  // one thread at a time on the connection
  std::unique_ptr<XConnection> conn_;
};

}  // namespace qm::x11
