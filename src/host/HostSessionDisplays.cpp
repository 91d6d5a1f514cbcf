// The display the viewer selects and the high-resolution desktop it asks
// for. Everything here runs on the display gate.
#include "core/Log.h"
#include "host/HostSession.h"

#include <algorithm>

namespace qm {

namespace {

// Two missing sizes count as equal, and one missing size differs from any real one. Sizes are
// compared exactly, whereas QSizeF's own == allows a small tolerance.
bool sameSize(const std::optional<QSizeF>& a, const std::optional<QSizeF>& b) {
  if (!a || !b) return !a && !b;
  return a->width() == b->width() && a->height() == b->height();
}

}  // namespace

// Lets the display gate ask for closed_ by waiting for the main thread. The answer starts as true,
// so a question that never got to run would count as closed.
bool HostSession::closedOnMain() {
  bool closed = true;
  onMainAndWait([&] { closed = closed_; });
  return closed;
}

// Captures a display and then moves input to the one capture() returned, which need not be the one
// asked for; callers store the returned id for that reason. An empty result means the failure has
// already been dealt with here.
std::optional<DisplayId> HostSession::switchCapture(DisplayId display) {
  std::exception_ptr error;
  try {
    const DisplayId captured = capture(display);
    onMainAndWait([&] { moveInput(captured); });
    return captured;
  } catch (...) {
    error = std::current_exception();
  }
  if (ScreenCapturer::isClosedError(error)) return std::nullopt;  // the session is closing
  log::host(QStringLiteral("display %1 could not be captured: %2")
                .arg(display)
                .arg(ScreenCapturer::describe(error)));
  const bool permission = capturer_->isPermissionError(error);
  // The teardown may have begun since the capture failed, so closed_ is looked at again on the
  // main thread before anything is reported.
  onMainAndWait([&] {
    if (closed_) return;
    if (permission)
      captureWasBlocked();
    else if (onCaptureFailed)
      onCaptureFailed();
  });
  return std::nullopt;
}

void HostSession::select(DisplayId display) {
  const std::optional<DisplayId> retina = hiDpi_.displayID();
  // Selecting the high-resolution desktop while it is up changes nothing.
  if (retina && *retina == display) return;
  std::vector<DisplayId> shareable;
  try {
    shareable = capturer_->shareableDisplays();
  } catch (...) {
    return;
  }
  if (std::find(shareable.begin(), shareable.end(), display) == shareable.end()) return;
  std::optional<DisplayId> captured;
  if (!retina) {
    captured = switchCapture(display);
  } else {
    // The order matters: mirroring ends and settles first, and the virtual display goes only after
    // capture has been switched away from it.
    hiDpi_.unmirror();
    sleeper_.sleep(kUnmirrorSettle);
    captured = switchCapture(display);
    hiDpi_.remove();  // the windows go back to the display they came from
  }
  // After a failed capture the requested display is still remembered, and the list is still sent.
  sharedDisplay_ = captured.value_or(display);
  // The desktop follows the viewer to the new display.
  if (captured && retinaRequest_) startHiDpiDesktop(*retinaRequest_);
  sendDisplays();
}

void HostSession::setRetina(std::optional<QSizeF> request) {
  // Remembered even when nothing changes now, because select() rebuilds the desktop from it on
  // another display.
  retinaRequest_ = request;
  if (sameSize(request, hiDpi_.points())) return;
  stopHiDpiDesktop();
  if (request) startHiDpiDesktop(*request);
  sendDisplays();
}

void HostSession::startHiDpiDesktop(QSizeF points) {
  if (closedOnMain()) return;
  // Where no display can mirror another, building the desktop would only
  // move the picture and input onto an empty display until the refusals
  // ran out.
  if (!displays_->canMirror()) {
    log::host(QStringLiteral("retina mirroring refused, sharing the display as it is"));
    return;
  }
  const DisplayId shared = sharedDisplay_;
  const std::optional<DisplayId> virtualDisplay = hiDpi_.create(points.width(), points.height(), shared);
  if (!virtualDisplay) {
    log::host(QStringLiteral("retina display could not be created"));
    return;
  }
  try {
    // Waits on the gate until capture runs; a failed start is thrown from here.
    capturer_->start(*virtualDisplay).waitForFinished();  // no fallback here
  } catch (...) {
    log::host("retina display could not be captured: " + ScreenCapturer::describe(std::current_exception()));
    hiDpi_.remove();
    return;
  }
  onMainAndWait([&] {
    moveInput(*virtualDisplay);
    retinaName_ = VirtualDisplayManager::describe(*displays_, shared, registry_).name;
  });
  // Mirroring comes last, once picture and input are already on the virtual display.
  // sharedDisplay_ keeps naming the mirrored display, which is where stopHiDpiDesktop() returns
  // to.
  if (hiDpi_.mirror(shared)) {
    log::host(QStringLiteral("retina desktop %1x%2 on display %3, mirrored by %4")
                  .arg(qint64(points.width()))
                  .arg(qint64(points.height()))
                  .arg(*virtualDisplay)
                  .arg(shared));
    return;
  }
  log::host(QStringLiteral("retina mirroring refused, sharing the display as it is"));
  // Capture goes back before the virtual display is removed; if that fails, sharedDisplay_ stays
  // as it was.
  if (std::optional<DisplayId> captured = switchCapture(shared)) sharedDisplay_ = *captured;
  hiDpi_.remove();
}

void HostSession::stopHiDpiDesktop() {
  if (!hiDpi_.displayID()) return;
  hiDpi_.unmirror();
  sleeper_.sleep(kUnmirrorSettle);
  if (std::optional<DisplayId> captured = switchCapture(sharedDisplay_)) sharedDisplay_ = *captured;
  hiDpi_.remove();
}

}  // namespace qm
