#pragma once

#include "host/HostSession.h"

#include <memory>

namespace qm::x11 {

class EwmhWindowPort;
class X11CaptureBackend;
class X11Clipboard;
class X11DesktopActions;
class X11DisplayBackend;
class X11InputSink;

// The host's desktop on X11, opened once for the process and shared by every
// session: displays (RandR monitors), capture (XShm), input (XTest), the
// CLIPBOARD selection, windows and workspaces (EWMH), the shell's overview
// (session bus) and the focused text (AT-SPI, made per session on its focus
// watcher's thread). Open it on the main thread, which
// must run a Qt event loop; it must outlive every session made over it.
class X11HostDesktop {
 public:
  // On $DISPLAY; null when any part cannot be opened (no X server, or one
  // without RandR 1.5, XTest or XFixes).
  static std::unique_ptr<X11HostDesktop> open();
  ~X11HostDesktop();

  // The sessions' environment over these ports and `links` (which must
  // outlive the sessions too); clock, scheduler and waits are the real ones.
  HostSessionEnv sessionEnv(PeerLinkFactory& links) const;

  const std::shared_ptr<X11DisplayBackend>& displays() const { return displays_; }
  const std::shared_ptr<X11CaptureBackend>& capture() const { return capture_; }
  X11InputSink& input() const { return *input_; }
  X11Clipboard& clipboard() const { return *clipboard_; }

 private:
  X11HostDesktop() = default;
  std::shared_ptr<X11DisplayBackend> displays_;
  std::shared_ptr<X11CaptureBackend> capture_;
  std::unique_ptr<X11InputSink> input_;
  std::unique_ptr<X11Clipboard> clipboard_;
  std::unique_ptr<EwmhWindowPort> windows_;
  std::unique_ptr<X11DesktopActions> desktopActions_;
};

}  // namespace qm::x11
