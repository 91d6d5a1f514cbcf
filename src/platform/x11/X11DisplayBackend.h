#pragma once

#include "host/DisplayPort.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace qm::x11 {

class XConnection;
struct RandrMonitor;

// Displays on X11: every RandR 1.5 monitor is a display, its id the monitor's
// name atom. A virtual display is a monitor of our own, defined with
// XRRSetMonitor over part of the root window (the screen grows when the
// monitor does not fit, within the server's maximum). X11 cannot mirror one
// monitor onto another at a different scale, so mirroring is refused.
//
// Monitors we define outlive the process when it ends abruptly, so they carry
// a name prefix of this application; opening the backend removes any that an
// earlier run left, and shrinks the screen back to what it was before we grew
// it (recorded in a root-window property).
//
// Change notices come from RandR's screen, CRTC and output events, and from
// our own monitor changes; RandR sends nothing when another client defines or
// deletes a monitor, so such a change shows only at the next query.
class X11DisplayBackend final : public DisplayPort {
  Q_OBJECT
 public:
  // Connects to the display ($DISPLAY when empty). Change notices are emitted
  // on the calling thread, which must run a Qt event loop. Null when there is
  // no X server or it lacks RandR 1.5.
  static std::shared_ptr<X11DisplayBackend> open(const QByteArray& displayName = {});
  // Our monitors' names begin with this: "QM." + application id + ".".
  static QString monitorPrefix();

  ~X11DisplayBackend() override;

  std::vector<DisplayInfo> onlineDisplays() override;
  DisplayId mainDisplay() override;
  std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplaySpec& spec) override;
  bool configureMirror(DisplayId display, std::optional<DisplayId> master) override;
  bool canMirror() const override { return false; }

  // Monitors defined by this application now (also those of earlier runs).
  int ownMonitorCount();

  struct Impl;  // shared with the virtual displays it made

 private:
  explicit X11DisplayBackend(std::shared_ptr<Impl> impl);
  void drainEvents();

  std::shared_ptr<Impl> impl_;
  std::unique_ptr<XConnection> events_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace qm::x11
