// The data channels: incoming messages, and what starts when "ctl" opens
// (display list, cursor, clipboard and focused-text reports).
#include "core/Log.h"
#include "core/Overloaded.h"
#include "core/StageTrace.h"
#include "host/HostSession.h"
#include "host/HostSessionDetail.h"

#include <algorithm>

namespace qm {

QSizeF HostSession::clampViewport(qint64 width, qint64 height) {
  return QSizeF(double(std::clamp<qint64>(width, kMinViewportWidth, kMaxViewportSide)),
                double(std::clamp<qint64>(height, kMinViewportHeight, kMaxViewportSide)));
}

std::optional<QSizeF> HostSession::clampRetina(qint64 width, qint64 height) {
  if (width < 1 || height < 1) return std::nullopt;  // off
  return QSizeF(double(std::clamp<qint64>(width, kMinRetinaWidth, kMaxRetinaSide)),
                double(std::clamp<qint64>(height, kMinRetinaHeight, kMaxRetinaSide)));
}

void HostSession::handle(const ControlMessage& message) {
  if (closed_) return;
  std::visit(Overloaded{
                 [&](const ControlMessage::Input& m) {
                   if (std::holds_alternative<InputEvent::Key>(m.event.value) ||
                       std::holds_alternative<InputEvent::Button>(m.event.value))
                     stageTrace::mark(stageTrace::kHostInputReceived);
                   applyInput(m.event);
                 },
                 [&](const ControlMessage::SelectDisplay& m) {
                   onDisplayGate([id = m.id](HostSession& s) { s.select(id); });
                 },
                 [&](const ControlMessage::Viewport& m) { applyViewportRule(m); },
                 [&](const ControlMessage::Retina& m) { applyRetinaRule(m); },
                 [&](const ControlMessage::Clipboard& m) { writeClipboard(m.text); },
                 [&](const ControlMessage::RequestClipboard&) { readClipboardForViewer(); },
                 [&](const ControlMessage::Desktop& m) {
                   if (desktopActions_ && desktopActions_->available().contains(m.action))
                     desktopActions_->perform(m.action);
                 },
                 [](const auto&) {},  // what the host sends, never takes
             },
             message.value);
}

// ---- viewport: at most one capture reconfiguration a second

void HostSession::applyViewportRule(const ControlMessage::Viewport& viewport) {
  const QSizeF size = clampViewport(viewport.pixelWidth, viewport.pixelHeight);
  const Duration now = clock_.monotonic();
  if (lastViewportChange_) {
    const Duration remaining = kViewportEvery - (now - *lastViewportChange_);
    if (remaining > Duration::zero()) {
      const bool waiting = pendingViewport_.has_value();
      pendingViewport_ = size;  // the apply already scheduled takes the newest size
      if (!waiting) {
        std::weak_ptr<HostSession> weak = weak_from_this();
        viewportTimer_ = scheduler_.after(remaining, [weak] {
          if (auto self = weak.lock()) self->applyPendingViewport();
        });
      }
      return;
    }
  }
  lastViewportChange_ = now;
  capturer_->setViewportCap(size);
  capturer_->applyViewport();
}

void HostSession::applyPendingViewport() {
  if (closed_ || !pendingViewport_) return;
  const QSizeF size = *pendingViewport_;
  pendingViewport_.reset();
  lastViewportChange_ = clock_.monotonic();
  capturer_->setViewportCap(size);
  capturer_->applyViewport();
}

// ---- high-resolution desktop: acted on after a second without another request

void HostSession::applyRetinaRule(const ControlMessage::Retina& retina) {
  const std::optional<QSizeF> request = clampRetina(retina.pointWidth, retina.pointHeight);
  std::weak_ptr<HostSession> weak = weak_from_this();
  // Replacing the timer cancels the request waiting before.
  retinaDebounce_ = scheduler_.after(kRetinaQuiet, [weak, request] {
    if (auto self = weak.lock()) self->applyRetinaRequest(request);
  });
}

void HostSession::applyRetinaRequest(std::optional<QSizeF> request) {
  onDisplayGate([request](HostSession& s) { s.setRetina(request); });
}

// ---- clipboard: every look at it may wait for the program that owns it, so
// it happens on the clipboard gate, one at a time in arrival order. Each job
// keeps the session until it is done; the session is let go on the main
// thread.

void HostSession::onClipboardGate(std::function<void(HostSession&)> fn) {
  clipboardGate_.run([self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn(*self);
    postToMain([self = std::move(self)] {});
  });
}

void HostSession::applyInput(const InputEvent& event) {
  // Input that follows the viewer's text waits until the text is on the
  // clipboard (a Ctrl+V after it must paste it), in order, and without
  // holding the main thread; but not for longer than a person types.
  if (clipboardWrites_ > 0 && !inputWentOn_) {
    if (heldInput_.size() < kMaxHeldInput) {
      heldInput_.push_back(event);
      return;
    }
    log::host(
        QStringLiteral("input goes on without waiting for the viewer's clipboard text: %1 events waited")
            .arg(heldInput_.size()));
    inputWentOn_ = true;
    for (const InputEvent& held : std::exchange(heldInput_, {})) injector_.apply(held);
  }
  injector_.apply(event);  // drops implausible events
}

void HostSession::writeClipboard(const QString& text) {
  if (text.toUtf8().size() > kMaxClipboardBytes) return;  // the host's clipboard stays as it is
  {
    std::lock_guard lock(waitingClipboardMutex_);
    if (waitingClipboard_) {
      waitingClipboard_ = text;
      ++replacedClipboards_;
      return;
    }
    waitingClipboard_ = text;
  }
  ++clipboardWrites_;
  onClipboardGate([](HostSession& s) {
    QString text;
    int replaced;
    {
      std::lock_guard lock(s.waitingClipboardMutex_);
      text = *std::exchange(s.waitingClipboard_, std::nullopt);
      replaced = std::exchange(s.replacedClipboards_, 0);
    }
    if (replaced > 0)
      log::host(QStringLiteral("clipboard: %1 texts from the viewer were replaced by newer text before they "
                               "were written")
                    .arg(replaced));
    // Not sent back by the polls that follow, even when it lands late.
    s.clipboard_.write(text);
    s.postMain([](HostSession& s) { s.clipboardWritten(); });
  });
}

void HostSession::clipboardWritten() {
  if (--clipboardWrites_ > 0) return;
  inputWentOn_ = false;
  std::vector<InputEvent> held = std::exchange(heldInput_, {});
  if (closed_) return;  // input on its way when the teardown began goes nowhere
  for (const InputEvent& event : held) injector_.apply(event);
}

void HostSession::readClipboardForViewer() {
  // One read at a time (an owner may take seconds to answer); requests that
  // come meanwhile are answered by one more read afterwards.
  if (clipboardReading_) {
    clipboardReadAgain_ = true;
    return;
  }
  clipboardReading_ = true;
  onClipboardGate([](HostSession& s) {
    const ClipboardTracker::Snapshot snapshot = s.clipboard_.read();
    // Changes up to the read are dealt with here; one after it is still
    // sent by the next poll.
    s.clipboard_.markSeen(snapshot.changeCount);
    s.postMain([snapshot](HostSession& s) {
      s.clipboardReading_ = false;
      if (snapshot.text) s.sendClipboard(*snapshot.text);
      if (s.clipboardReadAgain_ && !s.closed_) {
        s.clipboardReadAgain_ = false;
        s.readClipboardForViewer();
      }
    });
  });
}

void HostSession::pollClipboard() {
  // A poll still waiting for a slow owner is not joined by more.
  if (closed_ || clipboardPolling_) return;
  clipboardPolling_ = true;
  onClipboardGate([](HostSession& s) {
    std::optional<QString> text = s.clipboard_.poll();
    s.postMain([text = std::move(text)](HostSession& s) {
      s.clipboardPolling_ = false;
      if (text && !s.closed_) s.sendClipboard(*text);
    });
  });
}

void HostSession::sendClipboard(const QString& text) {
  const qsizetype bytes = text.toUtf8().size();
  if (bytes == 0 || bytes > kMaxClipboardBytes) return;
  sendControl(ControlMessage::Clipboard{text});
}

// ---- "ctl" open

void HostSession::controlChannelOpened() {
  // Once per session, and never after the teardown began: a late report
  // would start timers that nothing stops any more.
  if (closed_ || controlOpened_) return;
  controlOpened_ = true;
  // After this returns, so a repeated "captureBlocked" goes out before the list.
  postMain([](HostSession& s) { s.sendDisplays(); });
  startCursorTimer();
  startClipboardTimer();
  startFocusWatcher();
  link_->startStatsLog([](const QString& line) { log::host(line); });
  startFrameRateTimer();
  if (captureBlocked_) sendControl(ControlMessage::CaptureBlocked{});
}

void HostSession::startCursorTimer() {
  std::weak_ptr<HostSession> weak = weak_from_this();
  cursorTimer_ = scheduler_.every(Duration::zero(), kCursorEvery, [weak] {
    if (auto self = weak.lock()) self->sendCursor();
  });
}

void HostSession::sendCursor() {
  if (!motion_->isOpen()) return;
  const std::optional<QPointF> at = input_.pointerLocation();
  if (!at) return;
  if (lastCursor_ && lastCursor_->x() == at->x() && lastCursor_->y() == at->y()) return;  // still
  lastCursor_ = at;
  const std::optional<DisplayInfo> display = displays_->find(injector_.displayID());
  if (!display || display->bounds.isEmpty()) return;
  const QRect b = display->bounds;
  // On another display: nothing, but the position is remembered.
  if (at->x() < b.x() || at->x() >= b.x() + b.width() || at->y() < b.y() || at->y() >= b.y() + b.height())
    return;
  sendOn(*motion_, ControlMessage::Cursor{(at->x() - b.x()) / b.width(), (at->y() - b.y()) / b.height()});
}

void HostSession::startClipboardTimer() {
  std::weak_ptr<HostSession> weak = weak_from_this();
  clipboardTimer_ = scheduler_.every(kClipboardEvery, kClipboardEvery, [weak] {
    if (auto self = weak.lock()) self->pollClipboard();
  });
}

void HostSession::startFocusWatcher() {
  auto watcher = std::make_unique<TextFocusWatcher>(*displays_, injector_.displayID(), focusSource_);
  std::weak_ptr<HostSession> weak = weak_from_this();
  watcher->onChange = [weak](const TextFocusWatcher::Focus& focus) {
    if (auto self = weak.lock()) self->sendTextFocus(focus);
  };
  watcher->start();
  focusWatcher_ = std::move(watcher);
}

void HostSession::sendTextFocus(const TextFocusWatcher::Focus& focus) {
  if (closed_) return;
  ControlMessage::TextFocus message;
  message.active = focus.active;
  if (focus.rect) {
    message.x = focus.rect->x();
    message.y = focus.rect->y();
    message.width = focus.rect->width();
    message.height = focus.rect->height();
  }
  sendControl(message);
}

}  // namespace qm
