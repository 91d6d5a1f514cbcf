#pragma once

#include <QRectF>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace qm {

// The platform's name for a top-level window (an X window id on X11).
using WindowHandle = quint64;

// The windows of other applications, as the window layout moves them.
// Linux: platform/x11/EwmhWindowPort; tests: a fake. Frames are the whole
// window, decorations included, in global display coordinates. Calls may
// come from any thread and may block briefly.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // The standard windows of ordinary applications (no dialogs, panels,
  // docks or windows kept off the task bar), in the platform's order.
  virtual std::vector<WindowHandle> windows() = 0;
  // None when the window cannot be read (it is gone).
  virtual std::optional<QRectF> frame(WindowHandle window) = 0;
  // Asks for a new frame; the window manager may adjust or refuse it.
  virtual void setFrame(WindowHandle window, const QRectF& frame) = 0;
};

}  // namespace qm
