#pragma once

#include "host/CaptureBackend.h"

#include <QByteArray>

#include <memory>
#include <mutex>

namespace qm::x11 {

class XConnection;

// Screen capture on X11. A stream reads its monitor's rectangle of the root
// window through shared memory (XShm) when XDamage reports a change there or
// the pointer moved: at once when the last picture is a frame interval old,
// else when the interval is up (CapturePacer), never on a tick of its own;
// it draws the pointer in (XFixes), and converts the picture to I420 at the
// configured size. It stops by itself when its monitor goes away or changes size, or when
// the server connection is lost.
//
// Streams run on the thread that starts them, which must run a Qt event loop
// (the capture queue); each has its own X connection.
class X11CaptureBackend final : public CaptureBackend {
 public:
  // Null when there is no X server or it lacks RandR 1.5 (monitors).
  static std::shared_ptr<X11CaptureBackend> open(const QByteArray& displayName = {});
  ~X11CaptureBackend() override;

  // Active monitors that lie inside the screen.
  std::vector<DisplayId> shareableDisplays() override;
  std::unique_ptr<CaptureStream> start(const StreamConfig& config, StreamCallbacks callbacks) override;
  // X11 has no capture permission: any client may read the screen.
  bool hasAccess() override { return true; }

 private:
  X11CaptureBackend(QByteArray displayName, std::unique_ptr<XConnection> conn);
  QByteArray displayName_;
  std::mutex mutex_;
  std::unique_ptr<XConnection> conn_;  // for listing, any thread
};

}  // namespace qm::x11
