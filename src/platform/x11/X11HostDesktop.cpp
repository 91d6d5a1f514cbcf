/*
 * Opens the X11 ports a host session needs and hands them out together as one environment. It is
 * all or nothing: if any of the five ports cannot be opened, open() returns null and those already
 * made are released.
 */
#include "platform/x11/X11HostDesktop.h"

#include "platform/atspi/AtspiFocusSource.h"
#include "platform/x11/EwmhWindowPort.h"
#include "platform/x11/X11CaptureBackend.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11DesktopActions.h"
#include "platform/x11/X11DisplayBackend.h"
#include "platform/x11/X11InputSink.h"

namespace qm::x11 {

std::unique_ptr<X11HostDesktop> X11HostDesktop::open() {
  std::unique_ptr<X11HostDesktop> desktop(new X11HostDesktop);
  desktop->displays_ = X11DisplayBackend::open();
  desktop->capture_ = X11CaptureBackend::open();
  desktop->input_ = X11InputSink::create();
  desktop->clipboard_ = X11Clipboard::create();
  desktop->windows_ = EwmhWindowPort::create();
  if (!desktop->displays_ || !desktop->capture_ || !desktop->input_ || !desktop->clipboard_ ||
      !desktop->windows_)
    return nullptr;
  // Made after the null check because it keeps a reference to the window port.
  desktop->desktopActions_ =
      std::make_unique<X11DesktopActions>(*desktop->windows_, QDBusConnection::sessionBus());
  return desktop;
}

X11HostDesktop::~X11HostDesktop() = default;

// Input, clipboard, windows and desktop actions are lent as plain pointers, as is `links`, so this
// desktop and `links` must outlive whatever uses the result.
HostSessionEnv X11HostDesktop::sessionEnv(PeerLinkFactory& links) const {
  HostSessionEnv env;
  env.links = &links;
  env.displays = displays_;
  env.capture = capture_;
  env.input = input_.get();
  env.clipboard = clipboard_.get();
  env.windows = windows_.get();
  env.desktopActions = desktopActions_.get();
  // Without an accessibility bus the watcher gets no source and reports nothing.
  env.focusSource = []() -> std::unique_ptr<FocusSource> { return atspi::AtspiFocusSource::create(); };
  return env;
}

}  // namespace qm::x11
